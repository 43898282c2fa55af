// The application identity in the one-time-programmable area.
#include <algorithm>
#include <cstring>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/alternate_setting.h"
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/dfuse/poll_wait.h"
#include "PelDFUDevice_VST/dfuse/segments.h"
#include "PelDFUDevice_VST/memory/memory_access.h"
#include "PelDFUDevice_VST/memory/memory_readers.h"
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"
#include "PelDFUDevice_VST/protocol/dfu_requests.h"
#include "driverutils/kernel_mutex_hold.h"

namespace peldfu {
namespace {

// Reads the application's USB identity from the one-time-programmable area while holding the
// device-operation mutex. It selects the OTP alternate setting, sets the address pointer to the
// OTP base, uploads the identity records and takes the last written one. It then caches the raw
// block in the device data and finally reselects the internal-flash setting. The outputs stay 0
// when no record is found or a step fails.
constexpr ULONG kIdentityRecordBytes = 8;
constexpr USHORT kRecordNotWritten = 0xFFFF;
// Records asked for per attempt: 5 × 8 = 40 bytes first, then 4 × 8 = 32 on the retry.
constexpr ULONG kAttemptRecords[] = {5, 4};

// Little-endian: the bytes 0x34, 0x12 give 0x1234.
USHORT le16(const UCHAR* bytes) { return static_cast<USHORT>(bytes[0] | (bytes[1] << 8)); }

}  // namespace

NTSTATUS ST32DFUReadAppPIDVIDInDeviceMemorySpace(WDFDEVICE device, USHORT* productId, USHORT* vendorId,
                                                 USHORT* revision) {
    *productId = 0;
    *vendorId = 0;
    *revision = 0;
    PFDO_DATA data = DfuDataOf(device);
    if (data == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (data->caps.otpPresent == 0) return STATUS_INVALID_DEVICE_REQUEST;
    if (!HasDfuDescriptors(device) || data->caps.otpBase == 0) return STATUS_INVALID_DEVICE_STATE;

    driverutils::KernelMutexHold hold(&data->deviceOperationMutex);
    const ULONGLONG started = DfuNowMs();
    const UCHAR otpSetting = data->caps.alternateSettings[kSegmentOneTimeProgrammable - 1];
    bool selected = false;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // A failure of the setting, the address pointer or the upload moves on to the second attempt;
    // a failed DfuSetIdle ends the loop.
    for (ULONG attempt = 0; attempt < 2; ++attempt) {
        // The retry starts with a DfuSetIdle whose result is ignored, and it keeps a setting
        // already selected.
        if (attempt > 0) (void)DfuSetIdle(device);
        if (!selected) {
            status = SetAlternateSetting(device, otpSetting);
            if (!NT_SUCCESS(status)) continue;
            selected = true;
        }
        status = DfuSetIdle(device);
        if (!NT_SUCCESS(status)) break;
        status = ST32DfuSetAddressPointer(device, data->caps.otpBase);
        if (!NT_SUCCESS(status)) continue;
        status = DfuSetIdle(device);
        if (!NT_SUCCESS(status)) break;

        UCHAR buffer[kOneTimeProgrammableBlockBytes] = {};
        const ULONG wanted = kAttemptRecords[attempt] * kIdentityRecordBytes;
        ULONG received = 0;
        status = DfuUpload(device, buffer, wanted, kDfuSeFirstMemoryBlock, &received);
        if (!NT_SUCCESS(status)) continue;
        // Only records that arrived whole count; the last written one is in
        // force.
        for (ULONG index = std::min(received, wanted) / kIdentityRecordBytes; index-- > 0;) {
            // The walk runs from the last whole record back to the first: 37 bytes received of 40
            // give records 3 down to 0.
            const UCHAR* record = buffer + index * kIdentityRecordBytes;
            if (le16(record) == kRecordNotWritten) continue;
            *productId = le16(record);
            *vendorId = le16(record + 2);
            *revision = le16(record + 4);
            break;
        }
        // The whole buffer is kept, including the zeros past what was received.
        std::memcpy(data->otpBlock, buffer, sizeof(buffer));
        data->otpBlockValid = TRUE;
        break;
    }
    // The setting is restored only when the OTP one was selected; a failure here is only traced
    // and never replaces status.
    if (selected) {
        NTSTATUS back = SetAlternateSetting(device, data->caps.alternateSettings[kSegmentInternalFlash - 1]);
        if (!NT_SUCCESS(back)) {
            DFU_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceMemoryReads, "flash setting not restored: 0x{:08X}",
                      static_cast<ULONG>(back));
        }
    }
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceMemoryReads,
              "identity read 0x{:08X}: PID 0x{:04X} VID 0x{:04X} rev 0x{:04X} in {} ms", static_cast<ULONG>(status),
              *productId, *vendorId, *revision, DfuNowMs() - started);
    return status;
}

}  // namespace peldfu
