/*
 * Wraps each DFU operation so that it runs holding the device-operation mutex. The option-byte
 * read and write and read-unprotect also take the option-byte mutex, always after the operation
 * one, so the two are acquired in one fixed order. The holds are released at scope exit in reverse
 * order. Without device data nothing runs and STATUS_INVALID_DEVICE_STATE is returned, except
 * where the wrapper's result is discarded.
 */
#include "PelDFUDevice_VST/operations/device_operations.h"

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/dfuse/alternate_setting.h"
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/dfuse/option_bytes.h"
#include "PelDFUDevice_VST/dfuse/read_protection.h"
#include "PelDFUDevice_VST/dfuse/segments.h"
#include "driverutils/kernel_mutex_hold.h"
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"
#include "PelDFUDevice_VST/protocol/dfu_requests.h"

namespace peldfu {
namespace {

// Runs `body` holding the device-operation mutex (and the option-byte mutex
// after it when asked).
template <typename Body>
NTSTATUS underOperationMutex(WDFDEVICE device, bool optionBytes, Body body) {
    PFDO_DATA data = DfuDataOf(device);
    if (data == nullptr) return STATUS_INVALID_DEVICE_STATE;
    driverutils::KernelMutexHold operation(&data->deviceOperationMutex);
    // Returns before the option-byte hold exists, so only the operation mutex is held.
    if (!optionBytes) return body();
    driverutils::KernelMutexHold optionByteHold(&data->optionByteMutex);
    return body();
}

}  // namespace

NTSTATUS DfuOperationDetach(WDFDEVICE device, USHORT timeoutMs) {
    return underOperationMutex(device, false, [&] { return DfuDetach(device, timeoutMs); });
}

NTSTATUS DfuOperationSetIdle(WDFDEVICE device) {
    return underOperationMutex(device, false, [&] { return DfuSetIdle(device); });
}

// Leave always reports success; the sequence's own status and a missing-data failure are both
// dropped.
NTSTATUS DfuOperationLeave(WDFDEVICE device) {
    (void)underOperationMutex(device, false, [&] {
        NTSTATUS status = DfuSetIdle(device);
        if (NT_SUCCESS(status)) {
            // DfuDataOf is non-null here because the wrapper checked it before running the body.
            status = ST32DfuSetAddressPointer(device, DfuDataOf(device)->segmentBase[kSegmentInternalFlash - 1]);
        }
        // The zero-length download at block 0 follows the address pointer set to the
        // internal-flash segment base.
        if (NT_SUCCESS(status)) status = DfuDnload(device, nullptr, 0, 0);
        return status;
    });
    return STATUS_SUCCESS;
}

NTSTATUS DfuOperationSelectAlternateSetting(WDFDEVICE device, UCHAR setting) {
    return underOperationMutex(device, false, [&] { return SetAlternateSetting(device, setting); });
}

NTSTATUS DfuOperationMassErase(WDFDEVICE device) {
    return underOperationMutex(device, false, [&] { return ST32DfuMassEraseDevice(device); });
}

NTSTATUS DfuOperationErasePage(WDFDEVICE device, ULONG address) {
    return underOperationMutex(device, false, [&] {
        NTSTATUS status = DfuSetIdle(device);
        if (!NT_SUCCESS(status)) return status;
        (void)ST32DfuSetAddressPointer(device, address);
        return ST32DfuEraseSector(device, address, 0);
    });
}

NTSTATUS DfuOperationReadOptionBytes(WDFDEVICE device, PUCHAR buffer, ULONG length, PULONG count) {
    return underOperationMutex(device, true, [&] {
        return ST32DFUReadOptionBytesInDeviceMemorySpace(device, buffer, length, count);
    });
}

NTSTATUS DfuOperationWriteOptionBytes(WDFDEVICE device, const UCHAR* bytes, ULONG count) {
    return underOperationMutex(device, true,
                               [&] { return ST32DFUWriteOptionBytesInDeviceMemorySpace(device, bytes, count); });
}

NTSTATUS DfuOperationReadUnprotect(WDFDEVICE device) {
    return underOperationMutex(device, true, [&] { return ST32DfuReadUnprotect(device); });
}

// No status reaches the caller.
void DfuOperationPrepareReadProtection(WDFDEVICE device) {
    (void)underOperationMutex(device, false, [&] {
        ST32DfuPrepareReadProtection(device);
        return STATUS_SUCCESS;
    });
}

}  // namespace peldfu
