// The USBDI bus interface (version 1) a device's PDO hands out through
// IRP_MN_QUERY_INTERFACE. Its context is the device's port, which lives as
// long as the bus, so a driver that keeps the interface past removal calls
// into a port that answers as a device gone would.
#include "platform/kernel/io_manager.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_device.h"

namespace usb {
namespace {

UsbDevice& deviceOf(PVOID context) { return *static_cast<UsbDevice*>(context); }

}  // namespace

void UsbDevice::fillUsbdi(USB_BUS_INTERFACE_USBDI_V1& usbdi) {
    usbdi.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    usbdi.Version = USB_BUSIF_USBDI_VERSION_1;
    usbdi.BusContext = this;
    usbdi.InterfaceReference = [](PVOID context) { ++deviceOf(context).interfaceReferences_; };
    usbdi.InterfaceDereference = [](PVOID context) { --deviceOf(context).interfaceReferences_; };
    usbdi.GetUSBDIVersion = [](PVOID, USBD_VERSION_INFORMATION* version, PULONG capabilities) {
        if (version != nullptr) {
            version->USBDI_Version = 0x00000600;
            version->Supported_USB_Version = 0x0200;
        }
        if (capabilities != nullptr) *capabilities = 0;
    };
    usbdi.QueryBusTime = [](PVOID context, PULONG frame) {
        if (frame == nullptr) return STATUS_INVALID_PARAMETER;
        // One frame a millisecond.
        *frame = ULONG(std::chrono::duration_cast<std::chrono::milliseconds>(deviceOf(context).now()).count());
        return STATUS_SUCCESS;
    };
    usbdi.SubmitIsoOutUrb = [](PVOID, void*) { return STATUS_NOT_SUPPORTED; };
    usbdi.QueryBusInformation = [](PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; };
    usbdi.IsDeviceHighSpeed = [](PVOID context) -> BOOLEAN { return deviceOf(context).model()->highSpeed() ? 1 : 0; };
}

void UsbDevice::queryInterface(PDEVICE_OBJECT, PIRP irp) {
    auto& query = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
    // Another interface, another version or too small a record: the
    // request goes back as it came.
    if (query.InterfaceType == nullptr || *query.InterfaceType != USB_BUS_INTERFACE_USBDI_GUID ||
        query.Version != USB_BUSIF_USBDI_VERSION_1 || query.Size < sizeof(USB_BUS_INTERFACE_USBDI_V1) ||
        query.Interface == nullptr || !usbdiInterfaceOffered_) {
        return;
    }
    auto& usbdi = *reinterpret_cast<USB_BUS_INTERFACE_USBDI_V1*>(query.Interface);
    fillUsbdi(usbdi);
    // Handed out with one reference, as the platform's bus drivers do.
    usbdi.InterfaceReference(usbdi.BusContext);
    irp->IoStatus.Status = STATUS_SUCCESS;
}

}  // namespace usb
