// An interface of the USB target device: its alternate settings as the
// configuration descriptor lists them, and, once configured, the setting
// in use and its pipes.
#pragma once

#include <vector>

#include "platform/usb/urb.h"
#include "platform/wdf/object.h"
#include "platform/wdf/usb_types.h"

namespace wdf {

class UsbDevice;
class UsbPipe;

class UsbInterface final : public Object {
public:
    UsbInterface(UsbDevice* device, UCHAR number);

    UsbDevice* usbDevice() const { return device_; }
    UCHAR number() const { return number_; }
    // Settings in descriptor order (pointers into the device's stored
    // configuration descriptor).
    void addSetting(const USB_INTERFACE_DESCRIPTOR* descriptor) { settings_.push_back(descriptor); }
    const std::vector<const USB_INTERFACE_DESCRIPTOR*>& settings() const { return settings_; }
    // Index of the setting with bAlternateSetting `alternate`, or -1.
    int settingIndexOf(UCHAR alternate) const;

    UCHAR configuredSetting() const { return configuredSetting_; }
    USBD_INTERFACE_HANDLE handle() const { return handle_; }
    const std::vector<UsbPipe*>& pipes() const { return pipes_; }

    // Takes a configured interface record: the pipes before are deleted and
    // new ones made from the record.
    void configure(const USBD_INTERFACE_INFORMATION& record, const WDF_OBJECT_ATTRIBUTES* pipeAttributes);
    // Not configured any more (deconfiguration).
    void clear();

    NTSTATUS selectSetting(const WDF_OBJECT_ATTRIBUTES* pipeAttributes, UCHAR settingIndex);

private:
    UsbDevice* device_;
    UCHAR number_;
    std::vector<const USB_INTERFACE_DESCRIPTOR*> settings_;
    UCHAR configuredSetting_ = 0;
    USBD_INTERFACE_HANDLE handle_ = nullptr;
    std::vector<UsbPipe*> pipes_;
};

}  // namespace wdf

UCHAR WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE UsbInterface);
UCHAR WdfUsbInterfaceGetNumSettings(WDFUSBINTERFACE UsbInterface);
UCHAR WdfUsbInterfaceGetNumEndpoints(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex);
void WdfUsbInterfaceGetDescriptor(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex,
                                  USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor);
UCHAR WdfUsbInterfaceGetConfiguredSettingIndex(WDFUSBINTERFACE Interface);
UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface);
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                            PWDF_USB_PIPE_INFORMATION PipeInfo);
NTSTATUS WdfUsbInterfaceSelectSetting(WDFUSBINTERFACE UsbInterface, PWDF_OBJECT_ATTRIBUTES PipesAttributes,
                                      PWDF_USB_INTERFACE_SELECT_SETTING_PARAMS Params);
