/*
 * Builds each vendor control transfer as a URB in nonpaged pool and submits it synchronously
 * through the USB I/O target. The unlock handshake and the bulk-mode get and set are built on that
 * one call. bulkMode and unlockReceived are shared LONGs that are read and written only with
 * interlocked operations. modeMutex serialises GetBulkMode and SetBulkMode, so both require an
 * IRQL below DISPATCH_LEVEL.
 */
#include "kx7bulk/transport/vendor_requests.h"

#include <cstring>

#include "driverutils/kernel_mutex_hold.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool_api.h"
#include "platform/usb/urb.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/memory.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kBulkModeSettleMs = 50;

// Checked only for 4-byte access width. Request 0x35 tests wValue and 0x47 tests wIndex: wValue
// 0x102 gives 0x102 % 4 = 2, so it is rejected.
bool misaligned(const TRANSPORT_CAPABILITIES& caps, UCHAR bRequest, USHORT wValue, USHORT wIndex) {
    if (caps.vendorAccessWidth != 4) return false;
    if (bRequest == kVendorReadMemory) return wValue % 4 != 0;
    if (bRequest == kVendorStreamTrigger) return wIndex % 4 != 0;
    return false;
}

// The display module's busy word lives in its record, where the module
// service sets it and applications read it (0x222094): one word, so a mode
// switch never sees another answer than they do.
bool moduleBusy(PFDO_DATA fdo) {
    // No module record counts as not busy. The compare-exchange with 0 and 0 reads the word
    // without changing it.
    const BT_MODULE_CAPS* module = fdo->caps.btModuleCaps;
    return module != nullptr &&
           InterlockedCompareExchange(const_cast<volatile LONG*>(&module->moduleConnected), 0, 0) != 0;
}

}  // namespace

NTSTATUS FirmwareSendVendorRequest(WDFDEVICE device, ULONG direction, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                   ULONG timeoutMs, PVOID buffer, ULONG length) {
    PFDO_DATA fdo = FdoGetData(device);
    const TRANSPORT_CAPABILITIES& caps = fdo->capabilities;
    // Both checks come before the allocation, so a rejected request allocates nothing.
    if (misaligned(caps, bRequest, wValue, wIndex)) return STATUS_INVALID_PARAMETER;
    if (fdo->usbIoTarget == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // Freed once the synchronous send returns, whatever its status.
    auto* urb = static_cast<PURB>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(URB), kUrbTag));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const bool in = direction == kVendorDirectionIn;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& block = urb->UrbControlVendorClassRequest;
    block.Hdr.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    block.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    // IN transfers accept a short answer; flags 0 makes the transfer host to device.
    block.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
    block.TransferBufferLength = length;
    block.TransferBuffer = buffer;
    block.TransferBufferMDL = nullptr;
    block.RequestTypeReservedBits = 0;
    block.Request = bRequest;
    block.Value = wValue;
    block.Index = wIndex;

    WDF_MEMORY_DESCRIPTOR argument;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&argument, urb, sizeof(URB));
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(timeoutMs));
    const NTSTATUS status = WdfIoTargetSendInternalIoctlOthersSynchronously(
        fdo->usbIoTarget, nullptr, IOCTL_INTERNAL_USB_SUBMIT_URB, &argument, nullptr, nullptr, &options, nullptr);
    // The swap happens only for a successful 2-byte IN answer when the extended record is present
    // and the word order is 0: bytes 0x12, 0x34 become 0x34, 0x12.
    if (NT_SUCCESS(status) && in && buffer != nullptr && length == 2 && caps.hasExtendedRecord &&
        !caps.vendorWordOrder) {
        auto* bytes = static_cast<PUCHAR>(buffer);
        const UCHAR first = bytes[0];
        bytes[0] = bytes[1];
        bytes[1] = first;
    }
    ExFreePoolWithTag(urb, kUrbTag);
    return status;
}

BOOLEAN DidReceiveDeviceUnlockCode(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    // A product without the handshake always reports that the unlock arrived.
    if (!fdo->capabilities.unlockHandshake) return TRUE;
    return InterlockedCompareExchange(&fdo->unlockReceived, 0, 0) != 0;
}

void SendDeviceUnlockRequest(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!fdo->handshakeEnabled || !fdo->capabilities.unlockHandshake) return;
    UCHAR answer[2] = {};
    const NTSTATUS status = FirmwareSendVendorRequest(device, kVendorDirectionIn, kVendorUnlock, 0, 0,
                                                      kVendorTimeoutMs, answer, sizeof(answer));
    // The answer is read little-endian, after any swap done inside FirmwareSendVendorRequest. Only
    // 0xDBDB sets the flag, and nothing here clears it.
    if (NT_SUCCESS(status) && USHORT(answer[0] | answer[1] << 8) == kUnlockAnswer) {
        InterlockedExchange(&fdo->unlockReceived, 1);
    }
}

NTSTATUS GetBulkMode(WDFDEVICE device, BOOLEAN query, PULONG mode) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!fdo->capabilities.bulkModeSupported) {
        *mode = 0;
        return STATUS_SUCCESS;
    }
    // Never handed back unset: the last known mode unless the device says better.
    *mode = ULONG(InterlockedCompareExchange(&fdo->bulkMode, 0, 0));
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_INVALID_DEVICE_REQUEST;
    driverutils::KernelMutexHold hold(&fdo->modeMutex);
    if (!query) {
        *mode = ULONG(InterlockedCompareExchange(&fdo->bulkMode, 0, 0));
        return STATUS_SUCCESS;
    }
    UCHAR answer[2] = {};
    const NTSTATUS status = FirmwareSendVendorRequest(device, kVendorDirectionIn, kVendorGetBulkMode, 0, 0,
                                                      kVendorTimeoutMs, answer, sizeof(answer));
    if (!NT_SUCCESS(status)) return status;
    const ULONG reported = ULONG(answer[0] | answer[1] << 8);
    // An answer of 2 or more leaves both the stored mode and *mode at the last known value, and
    // the call still succeeds.
    if (reported < 2) {
        InterlockedExchange(&fdo->bulkMode, LONG(reported));
        *mode = reported;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetBulkMode(WDFDEVICE device, ULONG mode) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!fdo->capabilities.bulkModeSupported) return STATUS_INVALID_DEVICE_REQUEST;
    if (mode > 1) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_INVALID_DEVICE_REQUEST;
    driverutils::KernelMutexHold hold(&fdo->modeMutex);
    // Checked under modeMutex, just before the request is sent; a nonzero firmware-operation count
    // or a busy module refuses the switch.
    if (moduleBusy(fdo) || InterlockedCompareExchange(&fdo->firmwareOperations, 0, 0) != 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const NTSTATUS status = FirmwareSendVendorRequest(device, 0, kVendorSetBulkMode, USHORT(mode), 0,
                                                      kVendorTimeoutMs, nullptr, 0);
    if (!NT_SUCCESS(status)) return status;
    LARGE_INTEGER settle;
    // -10,000 × 50 = -500,000 units of 100 ns, which is a relative 50 ms.
    settle.QuadPart = -10'000LL * kBulkModeSettleMs;
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    // Stored only after the device accepted the switch and the delay ran; a GetBulkMode waiting on
    // modeMutex then sees the new mode.
    InterlockedExchange(&fdo->bulkMode, LONG(mode));
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
