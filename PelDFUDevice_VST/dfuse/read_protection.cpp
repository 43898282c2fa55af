/*
 * Decides whether the chip is read-protected and prepares the driver accordingly. The test selects
 * setting 1 and waits a second. It makes the device idle, sends a set-pointer command directly,
 * and idles the device again so the command is aborted. It then reads 16 bytes at block 2 and
 * takes a following dfuERROR state as protection. The preparation step clears and sets bit 0 of
 * readProtectedMode, which switches the command engine to its read-protected variant. It can log
 * and unprotect the chip, and finally refreshes the FDO's option-byte copy.
 */
#include "PelDFUDevice_VST/dfuse/read_protection.h"

#include <fmt/format.h>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/alternate_setting.h"
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/dfuse/option_bytes.h"
#include "PelDFUDevice_VST/dfuse/poll_wait.h"
#include "PelDFUDevice_VST/dfuse/segments.h"
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"
#include "PelDFUDevice_VST/protocol/dfu_requests.h"
#include "driverutils/device_context.h"
#include "driverutils/event_log.h"
#include "driverutils/options.h"

namespace peldfu {
namespace {

using core::trace::TRACE_LEVEL_INFORMATION;
using core::trace::TRACE_LEVEL_WARNING;

// Bits of bmAttributes (byte 2 of the functional descriptor); the test needs both of them set.
constexpr UCHAR kCanDownload = 0x01;
constexpr UCHAR kCanUpload = 0x02;
// The descriptor must cover bytes 0 to 6 before its bytes are handed out.
constexpr ULONG kFunctionalBytesRead = 7;
constexpr ULONG kFlashBase = 0x08000000;

// Back to alternate setting 0; a failure is only traced.
void restoreFlashSetting(WDFDEVICE device, ULONG tag) {
    NTSTATUS status = SetAlternateSetting(device, kAlternateInternalFlash);
    if (!NT_SUCCESS(status)) {
        DFU_TRACE(TRACE_LEVEL_WARNING, kTraceProtection, "protection test {}: alternate 0 not selected: 0x{:08X}",
                  tag, ULONG(status));
    }
}

}  // namespace

const UCHAR* DfuFunctionalDescriptorBytes(WDFDEVICE device) {
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    if (context == nullptr || context->dfuFunctionalDescriptor == nullptr) return nullptr;
    // Descriptors shorter than 7 bytes are reported as absent, just like missing ones.
    if (context->dfuFunctionalDescriptor->bLength < kFunctionalBytesRead) return nullptr;
    return reinterpret_cast<const UCHAR*>(context->dfuFunctionalDescriptor);
}

NTSTATUS IsST32DeviceReadProtected(WDFDEVICE device, ULONG tag, BOOLEAN* isProtected) {
    BOOLEAN ignored;
    // The result pointer is optional, and its result stays FALSE on every failure path.
    if (isProtected == nullptr) isProtected = &ignored;
    *isProtected = FALSE;
    const UCHAR* functional = DfuFunctionalDescriptorBytes(device);
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    // A non-null functional pointer implies the context was found, so reading context here is
    // guarded by that check.
    if (functional == nullptr || context->dfuInterfaceDescriptor == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if ((functional[2] & (kCanDownload | kCanUpload)) != (kCanDownload | kCanUpload)) {
        return STATUS_INVALID_DEVICE_STATE;
    }

    NTSTATUS status = SetAlternateSetting(device, kAlternateOptionBytes);
    if (!NT_SUCCESS(status)) return status;
    // A 1000 ms delay on every test run, so the preparation step waits about two seconds when the
    // extra test is enabled.
    DfuSleepMs(kProtectionTestSettleMs);

    // Restores setting 0 and traces before returning the failure, so every error after the switch
    // leaves setting 0 selected.
    auto failed = [&](NTSTATUS failure) {
        restoreFlashSetting(device, tag);
        DFU_TRACE(TRACE_LEVEL_WARNING, kTraceProtection, "protection test {} failed: 0x{:08X}", tag, ULONG(failure));
        return failure;
    };
    status = EnsureDfuIDLE(device);
    if (!NT_SUCCESS(status)) return failed(status);
    // Sent directly, not through the engine: the EnsureDfuIDLE that follows
    // aborts it before it runs, so the read goes to the previous pointer.
    const UCHAR setPointer[5] = {kDfuSeSetAddressPointer, UCHAR(kFlashBase), UCHAR(kFlashBase >> 8),
                                 UCHAR(kFlashBase >> 16), UCHAR(kFlashBase >> 24)};
    status = DfuDnload(device, setPointer, sizeof(setPointer), 0);
    if (!NT_SUCCESS(status)) return failed(status);
    status = EnsureDfuIDLE(device);
    if (!NT_SUCCESS(status)) return failed(status);
    UCHAR bytes[kProtectionTestReadBytes] = {};
    ULONG received = 0;
    (void)DfuUpload(device, bytes, sizeof(bytes), kDfuSeFirstMemoryBlock, &received);
    DFU_STATUS_ANSWER answer;
    // Only a successful GETSTATUS yields a verdict; dfuERROR means protected.
    status = DfuGetStatus(device, &answer, nullptr);
    if (!NT_SUCCESS(status)) return failed(status);
    *isProtected = answer.bState == dfuERROR ? TRUE : FALSE;

    restoreFlashSetting(device, tag);
    (void)EnsureDfuIDLE(device);
    DFU_TRACE(TRACE_LEVEL_INFORMATION, kTraceProtection, "protection test {}: {}", tag,
              *isProtected ? "read-protected" : "not protected");
    return STATUS_SUCCESS;
}

void ST32DfuPrepareReadProtection(WDFDEVICE device) {
    PFDO_DATA data = DfuDataOf(device);
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    if (data == nullptr || context == nullptr) return;
    // Cleared first, so the mode reflects only this run's tests.
    data->readProtectedMode = 0;
    BOOLEAN isProtected = FALSE;
    if (data->testReadProtectWithFlashAlso != 0) {
        // The extra test (tag 0) runs only when TestReadProtectWithFlashAlso is set; a finding
        // from either test sets bit 0.
        if (NT_SUCCESS(IsST32DeviceReadProtected(device, 0, &isProtected)) && isProtected) {
            data->readProtectedMode |= 1;
        }
    }
    // The regular test resets isProtected to FALSE before running, so only its own finding drives
    // the unprotect below.
    NTSTATUS status = IsST32DeviceReadProtected(device, 1, &isProtected);
    if (NT_SUCCESS(status) && isProtected) data->readProtectedMode |= 1;

    if (NT_SUCCESS(status) && isProtected && data->readUnProtectIfReadProtected != 0) {
        // LogEvent may cut the text in place: it is ours to spoil.
        std::u16string text = core::toUtf16(fmt::format("READPROTECTED: pcode:{}", context->productCode));
        driverutils::LogEvent(context->ownDeviceObject, driverutils::kEventErrorCode, text.data());
        // The engine is in its read-protected variant now.
        NTSTATUS unprotect = ST32DfuReadUnprotect(device);
        BOOLEAN stillProtected = FALSE;
        // The retest result is only traced; readProtectedMode stays set afterwards.
        NTSTATUS retest = IsST32DeviceReadProtected(device, 1, &stillProtected);
        DFU_TRACE(TRACE_LEVEL_INFORMATION, kTraceProtection,
                  "read unprotect 0x{:08X}; test again 0x{:08X}, protected {}", ULONG(unprotect), ULONG(retest),
                  stillProtected != 0);
    }

    (void)DfuSetIdle(device);
    // Without an option-byte segment the copy stays invalid.
    data->optionBytesValid = FALSE;
    // The read's count is discarded; optionBytesValid records only whether the read succeeded.
    if (data->segmentBase[kSegmentOptionBytes - 1] != 0) {
        ULONG count = 0;
        data->optionBytesValid =
            NT_SUCCESS(ST32DFUReadOptionBytesInDeviceMemorySpace(device, data->optionBytes, kOptionByteCount, &count))
                ? TRUE
                : FALSE;
    }
}

}  // namespace peldfu
