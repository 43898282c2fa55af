// The framework's USB target device: the device's descriptors read once at
// creation, its interfaces, configuration selection and control transfers.
// It is an I/O target (the next-lower device), so requests formatted for it
// go down the device's stack as URBs.
#pragma once

#include <span>
#include <vector>

#include "platform/usb/urb.h"
#include "platform/usb/usbdi_interface.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/usb_types.h"

namespace wdf {

class UsbInterface;

class UsbDevice final : public IoTarget {
public:
    UsbDevice(Device* device, const WDF_OBJECT_ATTRIBUTES* attributes);

    // Reads the descriptors and builds the interfaces (PASSIVE_LEVEL).
    NTSTATUS initialize();

    const USB_DEVICE_DESCRIPTOR& deviceDescriptor() const { return deviceDescriptor_; }
    // The configuration descriptor as the device delivered it.
    std::span<const UCHAR> configurationDescriptor() const { return {configuration_.data(), storedBytes_}; }
    USB_CONFIGURATION_DESCRIPTOR* configurationHeader() {
        return reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration_.data());
    }
    const WDF_USB_DEVICE_INFORMATION& information() const { return information_; }
    const std::vector<UsbInterface*>& interfaces() const { return interfaces_; }
    UsbInterface* interfaceByNumber(UCHAR number) const;

    NTSTATUS selectConfig(const WDF_OBJECT_ATTRIBUTES* pipeAttributes, WDF_USB_DEVICE_SELECT_CONFIG_PARAMS& params);
    USBD_CONFIGURATION_HANDLE configurationHandle() const { return configurationHandle_; }

private:
    NTSTATUS readDescriptor(UCHAR type, PVOID buffer, ULONG length, ULONG* returned);
    void queryBusInterface();
    // Takes the interface records of a select-configuration URB that succeeded.
    void takeConfiguration(PURB urb, const WDF_OBJECT_ATTRIBUTES* pipeAttributes);

    USB_DEVICE_DESCRIPTOR deviceDescriptor_{};
    // wTotalLength bytes, zero past what the device delivered (storedBytes_),
    // so that the header handed down in a select-configuration request never
    // leads past the buffer.
    std::vector<UCHAR> configuration_;
    std::size_t storedBytes_ = 0;
    WDF_USB_DEVICE_INFORMATION information_{};
    std::vector<UsbInterface*> interfaces_;  // children, by position
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
};

}  // namespace wdf

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDevice);
WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDevice);
void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice, USB_DEVICE_DESCRIPTOR* UsbDeviceDescriptor);
// With a null buffer (or one too small): STATUS_BUFFER_TOO_SMALL and the
// size needed in *ConfigDescriptorLength.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                    USHORT* ConfigDescriptorLength);
NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE UsbDevice, PWDF_USB_DEVICE_INFORMATION Information);
UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice);
WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex);
NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params);
USBD_CONFIGURATION_HANDLE WdfUsbTargetDeviceWdmGetConfigurationHandle(WDFUSBDEVICE UsbDevice);
NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                            PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                            PULONG BytesTransferred);
NTSTATUS WdfUsbTargetDeviceSendUrbSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                PWDF_REQUEST_SEND_OPTIONS RequestOptions, PURB Urb);
// The request carries the URB in `UrbMemory` (at the offset) down to the
// device; the memory stays the driver's.
NTSTATUS WdfUsbTargetDeviceFormatRequestForUrb(WDFUSBDEVICE UsbDevice, WDFREQUEST Request, WDFMEMORY UrbMemory,
                                               PWDFMEMORY_OFFSET UrbMemoryOffset);
NTSTATUS WdfUsbTargetDeviceResetPortSynchronously(WDFUSBDEVICE UsbDevice);
NTSTATUS WdfUsbTargetDeviceCyclePortSynchronously(WDFUSBDEVICE UsbDevice);
