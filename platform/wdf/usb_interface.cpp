/*
 * Looks up and selects the alternate settings of one USB interface, and implements the flat
 * WdfUsbInterface calls that read its settings and configured pipes. The settings are descriptor
 * pointers supplied through addSetting. selectSetting builds a select-interface URB from one of
 * them, sends it synchronously through the owning device, and on success hands the returned
 * interface record to configure, which replaces the pipes and records the interface handle and
 * setting index. clear returns the interface to the unconfigured state. Selection needs the device
 * to already hold a configuration handle, so it only works after a configuration has been
 * selected.
 */
#include "platform/wdf/usb_interface.h"

#include <cstring>

#include "platform/kernel/pool_api.h"
#include "platform/kernel/verifier.h"
#include "platform/usb/usbd_config.h"
#include "platform/wdf/device.h"
#include "platform/wdf/usb_device.h"
#include "platform/wdf/usb_pipe.h"
#include "platform/wdf/usb_urb_transport.h"

namespace wdf {

UsbInterface::UsbInterface(UsbDevice* device, UCHAR number)
    : Object("USB interface", device, nullptr), device_(device), number_(number) {}

// Linear search in descriptor order. If two settings share an alternate number, the first one
// wins.
int UsbInterface::settingIndexOf(UCHAR alternate) const {
    for (std::size_t i = 0; i < settings_.size(); ++i) {
        if (settings_[i]->bAlternateSetting == alternate) return int(i);
    }
    return -1;
}

// Each pipe is destroyed before the list is emptied, so pipes of an earlier setting do not outlive
// the change. The configured index goes back to 0, the same value a fresh interface has.
void UsbInterface::clear() {
    for (UsbPipe* pipe : pipes_) pipe->destroy();
    pipes_.clear();
    handle_ = nullptr;
    configuredSetting_ = 0;
}

void UsbInterface::configure(const USBD_INTERFACE_INFORMATION& record, const WDF_OBJECT_ATTRIBUTES* pipeAttributes) {
    // Clearing first means a reconfigure never mixes the old pipes with the new ones.
    clear();
    handle_ = record.InterfaceHandle;
    int index = settingIndexOf(record.AlternateSetting);
    // An alternate setting that is not in the list falls back to index 0 instead of failing.
    configuredSetting_ = UCHAR(index < 0 ? 0 : index);
    // The record's Length bounds how many pipe records it really holds.
    ULONG room = record.Length >= offsetof(USBD_INTERFACE_INFORMATION, Pipes)
                     ? ULONG((record.Length - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION))
                     : 0;
    // Example: if Length covers the fixed part plus two pipe records but NumberOfPipes says 3,
    // room is 2 and only two pipes are made. A Length shorter than the fixed part yields no pipes.
    ULONG count = std::min(record.NumberOfPipes, room);
    for (ULONG i = 0; i < count; ++i) {
        // Each pipe is an I/O target on the device's lower target. It carries the configured
        // setting index and gets the same pipeAttributes as every other pipe.
        pipes_.push_back(new UsbPipe(this, device_->device(), device_->target(), record.Pipes[i], configuredSetting_,
                                     pipeAttributes));
    }
}

NTSTATUS UsbInterface::selectSetting(const WDF_OBJECT_ATTRIBUTES* pipeAttributes, UCHAR settingIndex) {
    km::verifier::requirePassive("WdfUsbInterfaceSelectSetting");
    // The URB needs the configuration handle, so selection fails until a configuration has been
    // selected. An out-of-range index also fails.
    if (settingIndex >= settings_.size() || device_->configurationHandle() == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const USB_INTERFACE_DESCRIPTOR* descriptor = settings_[settingIndex];
    const ULONG interfaceSize = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
    // The record is sized for this setting's endpoint count. The allocation, the zeroing and the
    // header length all use the larger of this size and the fixed URB structure, so the URB is
    // never shorter than its declared type.
    const std::size_t size = offsetof(_URB_SELECT_INTERFACE, Interface) + interfaceSize;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, std::max(size, sizeof(_URB_SELECT_INTERFACE)),
                                                        MakeTag("WUrb")));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(urb, 0, std::max(size, sizeof(_URB_SELECT_INTERFACE)));
    urb->UrbHeader.Length = USHORT(std::max(size, sizeof(_URB_SELECT_INTERFACE)));
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = device_->configurationHandle();
    USBD_INTERFACE_INFORMATION& record = urb->UrbSelectInterface.Interface;
    // Length is the per-setting record size, and configure later uses it to bound how many pipe
    // records it reads.
    record.Length = USHORT(interfaceSize);
    record.InterfaceNumber = descriptor->bInterfaceNumber;
    record.AlternateSetting = descriptor->bAlternateSetting;
    record.NumberOfPipes = descriptor->bNumEndpoints;
    // Every endpoint asks for the default maximum transfer size.
    for (ULONG i = 0; i < descriptor->bNumEndpoints; ++i) {
        record.Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
    // Sent on the device itself, with no request and no send options.
    NTSTATUS status = usbdetail::sendUrbSynchronously(device_, nullptr, urb, nullptr);
    // Both the send status and the URB's USBD status must succeed. A send that succeeds with a
    // failing URB status becomes STATUS_UNSUCCESSFUL. On any failure configure is not called, so
    // the previous pipes and handle stay.
    if (NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status)) {
        configure(record, pipeAttributes);
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    // Freed on every path after the send; configure has already copied what it needs from the
    // record into the new pipes.
    ExFreePoolWithTag(urb, MakeTag("WUrb"));
    return status;
}

}  // namespace wdf

UCHAR WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE UsbInterface) { return UsbInterface->number(); }

UCHAR WdfUsbInterfaceGetNumSettings(WDFUSBINTERFACE UsbInterface) { return UCHAR(UsbInterface->settings().size()); }

UCHAR WdfUsbInterfaceGetNumEndpoints(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex) {
    const auto& settings = UsbInterface->settings();
    // An out-of-range index reports zero endpoints rather than an error.
    return SettingIndex < settings.size() ? settings[SettingIndex]->bNumEndpoints : 0;
}

void WdfUsbInterfaceGetDescriptor(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex,
                                  USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor) {
    const auto& settings = UsbInterface->settings();
    // An out-of-range index yields an all-zero descriptor.
    if (SettingIndex < settings.size()) {
        *InterfaceDescriptor = *settings[SettingIndex];
    } else {
        *InterfaceDescriptor = USB_INTERFACE_DESCRIPTOR{};
    }
}

UCHAR WdfUsbInterfaceGetConfiguredSettingIndex(WDFUSBINTERFACE Interface) { return Interface->configuredSetting(); }

UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface) { return UCHAR(UsbInterface->pipes().size()); }

WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                            PWDF_USB_PIPE_INFORMATION PipeInfo) {
    const auto& pipes = UsbInterface->pipes();
    // An out-of-range index returns null and leaves PipeInfo untouched. PipeInfo is optional.
    if (PipeIndex >= pipes.size()) return nullptr;
    if (PipeInfo != nullptr) *PipeInfo = pipes[PipeIndex]->information();
    return pipes[PipeIndex];
}

NTSTATUS WdfUsbInterfaceSelectSetting(WDFUSBINTERFACE UsbInterface, PWDF_OBJECT_ATTRIBUTES PipesAttributes,
                                      PWDF_USB_INTERFACE_SELECT_SETTING_PARAMS Params) {
    // A null or wrongly sized params structure is rejected before the type is looked at.
    if (Params == nullptr || Params->Size != sizeof(WDF_USB_INTERFACE_SELECT_SETTING_PARAMS)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    switch (Params->Type) {
        case WdfUsbInterfaceSelectSettingTypeSetting:
            return UsbInterface->selectSetting(PipesAttributes, Params->Types.Interface.SettingIndex);
        // Matches only on bAlternateSetting; the other fields of the given descriptor are not
        // compared.
        case WdfUsbInterfaceSelectSettingTypeDescriptor: {
            const USB_INTERFACE_DESCRIPTOR* wanted = Params->Types.Descriptor.InterfaceDescriptor;
            if (wanted == nullptr) return STATUS_INVALID_PARAMETER;
            int index = UsbInterface->settingIndexOf(wanted->bAlternateSetting);
            if (index < 0) return STATUS_INVALID_PARAMETER;
            return UsbInterface->selectSetting(PipesAttributes, UCHAR(index));
        }
        // Any other selection type is refused.
        default:
            return STATUS_NOT_SUPPORTED;
    }
}
