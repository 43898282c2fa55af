/*
 * Shared by the memory readers and the erase. The descriptor check and the transfer size gate
 * their requests, and PositionAt is the sequence that leaves the chip pointing at an address
 * before an upload.
 */
#include "PelDFUDevice_VST/memory/memory_access.h"

#include "PelDFUDevice_VST/dfuse/alternate_setting.h"
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/dfuse/read_protection.h"
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"
#include "driverutils/device_context.h"

namespace peldfu {

bool HasDfuDescriptors(WDFDEVICE device) {
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    // Both descriptors are needed; if either is missing the result is false.
    return context != nullptr && context->dfuInterfaceDescriptor != nullptr &&
           context->dfuFunctionalDescriptor != nullptr;
}

ULONG DfuTransferSize(WDFDEVICE device) {
    const UCHAR* functional = DfuFunctionalDescriptorBytes(device);
    if (functional == nullptr) return 0;
    // wTransferSize sits little-endian at bytes 5 and 6: 0x00, 0x04 give 1024.
    return functional[5] | (ULONG{functional[6]} << 8);
}

NTSTATUS PositionAt(WDFDEVICE device, UCHAR alternateSetting, ULONG address) {
    NTSTATUS status = SetAlternateSetting(device, alternateSetting);
    if (NT_SUCCESS(status)) status = DfuSetIdle(device);
    if (NT_SUCCESS(status)) status = ST32DfuSetAddressPointer(device, address);
    if (NT_SUCCESS(status)) status = DfuSetIdle(device);
    return status;
}

}  // namespace peldfu
