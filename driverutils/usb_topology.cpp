/*
 * Reads a device's USB topology address from the driver below it and compares two such addresses
 * to decide whether they hang off the same hub.
 */
#include "driverutils/usb_topology.h"

#include <cstring>

#include "driverutils/usb_send.h"

namespace driverutils {

NTSTATUS GetUsbTopologyAddress(WDFDEVICE device, USB_TOPOLOGY_ADDRESS* address) {
    if (address == nullptr) return STATUS_INVALID_PARAMETER;
    // The record is zeroed before the context check, so a call that fails early leaves no stale
    // port numbers in it.
    std::memset(address, 0, sizeof(*address));
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // Only the record is passed, as the first argument; the other argument slots are null, and the
    // wait is bounded by kTopologyTimeoutMs.
    return SendArgument1And2BufferToUSB(context->ownDeviceObject, context->lowerDeviceObject,
                                        IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, address, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, kTopologyTimeoutMs);
}

BOOLEAN DoPassedUsbTopologyAddressesReferToSameDevice(WDFDEVICE, const USB_TOPOLOGY_ADDRESS* a,
                                                      const USB_TOPOLOGY_ADDRESS* b) {
    if (a == nullptr || b == nullptr) return FALSE;
    if (a->PciBusNumber != b->PciBusNumber || a->PciDeviceNumber != b->PciDeviceNumber ||
        a->PciFunctionNumber != b->PciFunctionNumber) {
        return FALSE;
    }
    int level = 5;
    while (level >= 1 && (a->HubPortNumber[level - 1] == 0 || b->HubPortNumber[level - 1] == 0)) --level;
    if (level == 0) return FALSE;
    if (a->RootHubPortNumber != b->RootHubPortNumber) return FALSE;
    for (int i = 1; i < level; ++i) {
        if (a->HubPortNumber[i - 1] != b->HubPortNumber[i - 1]) return FALSE;
    }
    return TRUE;
}

}  // namespace driverutils
