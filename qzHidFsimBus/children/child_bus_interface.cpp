/*
 * Exports a USBDI version 1 bus interface from each child and answers the framework's queries for
 * it. The child's WDFDEVICE is the interface's BusContext, and every entry point uses it to reach
 * the child's context and, through the child's parent, the parent's own USBDI interface. Reference
 * and dereference only count on the child. Version, bus time, isochronous submission and bus
 * information are forwarded to the parent's bus with the parent's BusContext. High speed is
 * reported from the child's TreatAsHighSpeed flag first, and from the parent otherwise.
 */
#include "qzHidFsimBus/children/child_bus_interface.h"

#include <cstring>

#include "driverutils/device_context.h"
#include "platform/kernel/interlocked.h"
#include "qzHidFsimBus/device/fdo_data.h"

namespace fsimbus {
namespace {

// BusContext was set to the child device in AddChildBusInterface, so the context is cast straight
// back to it.
PDO_DEVICE_DATA* childOf(PVOID context) { return PdoGetData(static_cast<WDFDEVICE>(context)); }

// The parent's own interface, as the bus gave it.
const USB_BUS_INTERFACE_USBDI_V1& parentInterface(PVOID context) {
    return driverutils::ContextOf(childOf(context)->parent)->usbdiInterface;
}

}  // namespace

NTSTATUS AddChildBusInterface(WDFDEVICE child) {
    USB_BUS_INTERFACE_USBDI_V1 own{};
    own.Size = sizeof(own);
    own.Version = USB_BUSIF_USBDI_VERSION_1;
    // The child, not the parent, is the context, so reference counting lands on the child's
    // interfaceReferences.
    own.BusContext = child;
    own.InterfaceReference = &QzXusb_InterfaceReference;
    own.InterfaceDereference = &QzXusb_InterfaceDereference;
    own.GetUSBDIVersion = &QzXusb_GetUSBDIVersion;
    own.QueryBusTime = &QzXusb_QueryBusTime;
    own.SubmitIsoOutUrb = &QzXusb_SubmitIsoOutUrb;
    own.QueryBusInformation = &QzXusb_QueryBusInformation;
    own.IsDeviceHighSpeed = &QzXusb_IsDeviceHighSpeed;
    WDF_QUERY_INTERFACE_CONFIG config;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<PINTERFACE>(&own), &USB_BUS_INTERFACE_USBDI_GUID,
                                    &ChildDeviceProcessQIRequest);
    return WdfDeviceAddQueryInterface(child, &config);
}

NTSTATUS ChildDeviceProcessQIRequest(WDFDEVICE child, const GUID* interfaceType, PINTERFACE exposed, PVOID) {
    // Only the USBDI GUID is answered; any other GUID, or none, is not supported.
    if (interfaceType == nullptr || *interfaceType != USB_BUS_INTERFACE_USBDI_GUID) return STATUS_NOT_SUPPORTED;
    PDO_DEVICE_DATA* data = PdoGetData(child);
    PUTILS_DEVICE_CONTEXT parent = driverutils::ContextOf(data->parent);
    // Compare-exchange with 0 and 0 is used only as an interlocked read. Zero means the parent
    // holds no referenced interface of its own, so none is exposed.
    if (parent == nullptr || InterlockedCompareExchange(&parent->usbdiInterfaceReferenced, 0, 0) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // With forwarding set, the parent's interface overwrites the exposed one, so callers reach the
    // parent's bus and context directly. Otherwise exposed is left as it stands.
    if (FdoGetData(data->parent)->parameters.forwardUsbInterfaceToParent != 0) {
        std::memcpy(exposed, &parent->usbdiInterface, sizeof(parent->usbdiInterface));
    }
    return STATUS_SUCCESS;
}

void QzXusb_InterfaceReference(PVOID context) { InterlockedIncrement(&childOf(context)->interfaceReferences); }

void QzXusb_InterfaceDereference(PVOID context) { InterlockedDecrement(&childOf(context)->interfaceReferences); }

// If the parent has no version entry point, the zeroed defaults are returned. Null output pointers
// are skipped.
void QzXusb_GetUSBDIVersion(PVOID context, USBD_VERSION_INFORMATION* version, PULONG hcdCapabilities) {
    const USB_BUS_INTERFACE_USBDI_V1& parent = parentInterface(context);
    USBD_VERSION_INFORMATION answer{};
    ULONG capabilities = 0;
    if (parent.GetUSBDIVersion != nullptr) parent.GetUSBDIVersion(parent.BusContext, &answer, &capabilities);
    if (version != nullptr) *version = answer;
    if (hcdCapabilities != nullptr) *hcdCapabilities = capabilities;
}

NTSTATUS QzXusb_QueryBusTime(PVOID context, PULONG currentFrame) {
    const USB_BUS_INTERFACE_USBDI_V1& parent = parentInterface(context);
    // Without the parent's entry point the call is refused. Otherwise it goes to the parent with
    // the parent's own BusContext.
    if (parent.QueryBusTime == nullptr) return STATUS_NOT_SUPPORTED;
    return parent.QueryBusTime(parent.BusContext, currentFrame);
}

NTSTATUS QzXusb_SubmitIsoOutUrb(PVOID context, void* urb) {
    const USB_BUS_INTERFACE_USBDI_V1& parent = parentInterface(context);
    if (parent.SubmitIsoOutUrb == nullptr) return STATUS_NOT_SUPPORTED;
    return parent.SubmitIsoOutUrb(parent.BusContext, urb);
}

NTSTATUS QzXusb_QueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG bufferLength,
                                    PULONG actualLength) {
    const USB_BUS_INTERFACE_USBDI_V1& parent = parentInterface(context);
    if (parent.QueryBusInformation == nullptr) return STATUS_NOT_SUPPORTED;
    return parent.QueryBusInformation(parent.BusContext, level, buffer, bufferLength, actualLength);
}

BOOLEAN QzXusb_IsDeviceHighSpeed(PVOID context) {
    // A nonzero TreatAsHighSpeed (read from the registry at prepare-hardware) answers TRUE without
    // asking the parent. A parent without the entry point counts as not high speed.
    if (childOf(context)->treatAsHighSpeed != 0) return TRUE;
    const USB_BUS_INTERFACE_USBDI_V1& parent = parentInterface(context);
    return parent.IsDeviceHighSpeed != nullptr ? parent.IsDeviceHighSpeed(parent.BusContext) : FALSE;
}

}  // namespace fsimbus
