/*
 * Reads and writes the chip's option bytes. Both operations select alternate setting 1, then point
 * the address at the option-byte segment's base with an idle reset before and after, and transfer
 * at block 2. Alternate setting 0 is selected again on every path once setting 1 was selected.
 * Reads land in a local 16-byte buffer before being copied out. Writes require
 * optionByteWritesAllowed and check only the GETSTATUS that executes them.
 */
#include "PelDFUDevice_VST/dfuse/option_bytes.h"

#include <algorithm>
#include <cstring>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/alternate_setting.h"
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/dfuse/read_protection.h"
#include "PelDFUDevice_VST/dfuse/segments.h"
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"
#include "PelDFUDevice_VST/protocol/dfu_requests.h"
#include "driverutils/device_context.h"

namespace peldfu {
namespace {

// segmentBase is indexed by segment number minus one; 0 means there is no option-byte segment,
// which both operations reject.
ULONG optionBytesBase(PFDO_DATA data) { return data != nullptr ? data->segmentBase[kSegmentOptionBytes - 1] : 0; }

bool descriptorsPresent(WDFDEVICE device) {
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    // DfuFunctionalDescriptorBytes also returns null when the descriptor is shorter than 7 bytes.
    return context != nullptr && context->dfuInterfaceDescriptor != nullptr &&
           DfuFunctionalDescriptorBytes(device) != nullptr;
}

// DfuSetIdle, the pointer to `base`, DfuSetIdle: the first failure's status.
NTSTATUS pointAt(WDFDEVICE device, ULONG base) {
    // Each step runs only if the one before it succeeded.
    NTSTATUS status = DfuSetIdle(device);
    if (NT_SUCCESS(status)) status = ST32DfuSetAddressPointer(device, base);
    if (NT_SUCCESS(status)) status = DfuSetIdle(device);
    return status;
}

}  // namespace

NTSTATUS ST32DFUReadOptionBytesInDeviceMemorySpace(WDFDEVICE device, PUCHAR buffer, ULONG length, PULONG count) {
    ULONG ignored;
    // The count is optional; a local variable absorbs it.
    if (count == nullptr) count = &ignored;
    *count = 0;
    PFDO_DATA data = DfuDataOf(device);
    // All rejections happen before the alternate setting is switched.
    if (buffer == nullptr || length < kOptionByteCount || optionBytesBase(data) == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!descriptorsPresent(device)) return STATUS_INVALID_DEVICE_STATE;

    NTSTATUS status = SetAlternateSetting(device, kAlternateOptionBytes);
    // The switch failed, so setting 0 is still selected and there is nothing to restore.
    if (!NT_SUCCESS(status)) return status;
    status = pointAt(device, optionBytesBase(data));
    UCHAR bytes[kOptionByteCount] = {};
    ULONG received = 0;
    // From block 2 onward, the upload reads memory at the pointer just set.
    if (NT_SUCCESS(status)) status = DfuUpload(device, bytes, sizeof(bytes), kDfuSeFirstMemoryBlock, &received);
    if (NT_SUCCESS(status)) {
        *count = std::min(length, received);
        std::memcpy(buffer, bytes, sizeof(bytes));
    }
    NTSTATUS restored = SetAlternateSetting(device, kAlternateInternalFlash);
    // A restore failure is reported only when the read itself succeeded; otherwise the read's
    // error wins.
    if (NT_SUCCESS(status) && !NT_SUCCESS(restored)) status = restored;
    return status;
}

NTSTATUS ST32DFUWriteOptionBytesInDeviceMemorySpace(WDFDEVICE device, const UCHAR* bytes, ULONG count) {
    PFDO_DATA data = DfuDataOf(device);
    // An empty DFU_DNLOAD would not write anything: it ends a download,
    // which the chip takes as the request to leave.
    if (data == nullptr || data->optionByteWritesAllowed == 0 || bytes == nullptr || count == 0 ||
        count > kOptionByteCount || optionBytesBase(data) == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!descriptorsPresent(device)) return STATUS_INVALID_DEVICE_STATE;

    NTSTATUS status = SetAlternateSetting(device, kAlternateOptionBytes);
    if (!NT_SUCCESS(status)) return status;
    status = pointAt(device, optionBytesBase(data));
    if (NT_SUCCESS(status)) {
        // Block 2 writes the bytes at the pointer.
        status = DfuDnload(device, bytes, count, kDfuSeFirstMemoryBlock);
        if (!NT_SUCCESS(status)) {
            // The failed write is what the caller learns, not the recovery's
            // success.
            (void)DfuSetIdle(device);
        } else {
            DFU_STATUS_ANSWER answer;
            // This GETSTATUS executes the write; an OK status with dfuDNBUSY is the only answer
            // that keeps success.
            NTSTATUS executed = DfuGetStatus(device, &answer, nullptr);
            if (!NT_SUCCESS(executed) || answer.bStatus != DFU_STATUS_OK || answer.bState != dfuDNBUSY) {
                status = STATUS_UNSUCCESSFUL;
            }
        }
    }
    NTSTATUS restored = SetAlternateSetting(device, kAlternateInternalFlash);
    // Restore failures are only traced and never replace the returned status.
    if (!NT_SUCCESS(restored)) {
        // Expected after a successful write: the chip resets once it has
        // answered the request that executes it.
        DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceProtection,
                  "option-byte write: alternate 0 not selected: 0x{:08X}", ULONG(restored));
    }
    return status;
}

}  // namespace peldfu
