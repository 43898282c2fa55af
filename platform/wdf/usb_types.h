// The framework's USB vocabulary: handles of the USB target device, its
// interfaces and pipes, and the records the USB calls take and fill.
#pragma once

#include "platform/usb/urb.h"
#include "platform/wdf/types.h"

namespace wdf {
// The handle aliases below are plain pointers to these classes, so a framework USB handle is the
// object itself and a null handle is a null pointer.
class UsbDevice;
class UsbInterface;
class UsbPipe;
}  // namespace wdf

using WDFUSBDEVICE = wdf::UsbDevice*;
using WDFUSBINTERFACE = wdf::UsbInterface*;
using WDFUSBPIPE = wdf::UsbPipe*;

// Invalid is 0, so a value-initialised pipe information record reads as having no pipe type; the
// other types follow as 1 to 4 in order.
enum WDF_USB_PIPE_TYPE {
    WdfUsbPipeTypeInvalid = 0,
    WdfUsbPipeTypeControl,
    WdfUsbPipeTypeIsochronous,
    WdfUsbPipeTypeBulk,
    WdfUsbPipeTypeInterrupt,
};

// Size holds the record's own byte size. Bit 0x80 of EndpointAddress marks an IN endpoint, which
// is the bit UsbPipe::isIn tests.
struct WDF_USB_PIPE_INFORMATION {
    ULONG Size;
    ULONG MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    UCHAR SettingIndex;
    WDF_USB_PIPE_TYPE PipeType;
    ULONG MaximumTransferSize;
};
using PWDF_USB_PIPE_INFORMATION = WDF_USB_PIPE_INFORMATION*;

// The whole record is value-initialised first, so every field but Size is zero and PipeType is
// Invalid; Size is stored after the zeroing so that the zeroing does not wipe it.
inline void WDF_USB_PIPE_INFORMATION_INIT(PWDF_USB_PIPE_INFORMATION info) {
    *info = WDF_USB_PIPE_INFORMATION{};
    info->Size = sizeof(WDF_USB_PIPE_INFORMATION);
}

// Traits of WDF_USB_DEVICE_INFORMATION.
inline constexpr ULONG WDF_USB_DEVICE_TRAIT_SELF_POWERED = 0x1;
// Each trait is a single bit, so Traits can carry any combination; a self-powered, high-speed
// device reads 0x1 | 0x4 = 0x5.
inline constexpr ULONG WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE = 0x2;
inline constexpr ULONG WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED = 0x4;

struct WDF_USB_DEVICE_INFORMATION {
    ULONG Size;
    struct {
        ULONG USBDI_Version;
        ULONG Supported_USB_Version;
    } UsbdVersionInformation;
    ULONG HcdPortCapabilities;
    ULONG Traits;
};
using PWDF_USB_DEVICE_INFORMATION = WDF_USB_DEVICE_INFORMATION*;

// Same pattern as the pipe record: zero everything, then set Size.
inline void WDF_USB_DEVICE_INFORMATION_INIT(PWDF_USB_DEVICE_INFORMATION info) {
    *info = WDF_USB_DEVICE_INFORMATION{};
    info->Size = sizeof(WDF_USB_DEVICE_INFORMATION);
}

// Invalid is 0, so a zeroed params record names no configuration type until an INIT helper sets
// one.
enum WdfUsbTargetDeviceSelectConfigType {
    WdfUsbTargetDeviceSelectConfigTypeInvalid = 0,
    WdfUsbTargetDeviceSelectConfigTypeDeconfig = 1,
    WdfUsbTargetDeviceSelectConfigTypeSingleInterface = 2,
    WdfUsbTargetDeviceSelectConfigTypeMultiInterface = 3,
    WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs = 4,
    WdfUsbTargetDeviceSelectConfigTypeInterfacesDescriptor = 5,
    WdfUsbTargetDeviceSelectConfigTypeUrb = 6,
};

struct WDF_USB_INTERFACE_SETTING_PAIR {
    WDFUSBINTERFACE UsbInterface;
    UCHAR SettingIndex;
};
using PWDF_USB_INTERFACE_SETTING_PAIR = WDF_USB_INTERFACE_SETTING_PAIR*;

// Type says which member of the Types union is meaningful. The members share storage, so filling
// one overwrites the others.
struct WDF_USB_DEVICE_SELECT_CONFIG_PARAMS {
    ULONG Size;
    WdfUsbTargetDeviceSelectConfigType Type;
    union {
        struct {
            // Filled on return.
            UCHAR NumberConfiguredPipes;
            WDFUSBINTERFACE ConfiguredUsbInterface;
        } SingleInterface;
        struct {
            // In: the pairs, or none for every interface's first setting.
            UCHAR NumberInterfaces;
            PWDF_USB_INTERFACE_SETTING_PAIR Pairs;
            // Out.
            UCHAR NumberOfConfiguredInterfaces;
        } MultiInterface;
        struct {
            PURB Urb;
        } Urb;
    } Types;
};
using PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS = WDF_USB_DEVICE_SELECT_CONFIG_PARAMS*;

// The SingleInterface members stay zero here; the comment on them marks them as outputs.
inline void WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS params) {
    *params = WDF_USB_DEVICE_SELECT_CONFIG_PARAMS{};
    params->Size = sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS);
    params->Type = WdfUsbTargetDeviceSelectConfigTypeSingleInterface;
}

// Only the pointer to the pairs is stored, not the array itself, so the array must still exist
// when the params are used. Zero interfaces with no pairs asks for every interface's first
// setting.
inline void WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS params,
                                                                        UCHAR numberInterfaces,
                                                                        PWDF_USB_INTERFACE_SETTING_PAIR pairs) {
    *params = WDF_USB_DEVICE_SELECT_CONFIG_PARAMS{};
    params->Size = sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS);
    params->Type = WdfUsbTargetDeviceSelectConfigTypeMultiInterface;
    params->Types.MultiInterface.NumberInterfaces = numberInterfaces;
    params->Types.MultiInterface.Pairs = pairs;
}

// Only the URB pointer is stored; the URB itself is not copied.
inline void WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_URB(PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS params, PURB urb) {
    *params = WDF_USB_DEVICE_SELECT_CONFIG_PARAMS{};
    params->Size = sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS);
    params->Type = WdfUsbTargetDeviceSelectConfigTypeUrb;
    params->Types.Urb.Urb = urb;
}

inline void WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_DECONFIG(PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS params) {
    *params = WDF_USB_DEVICE_SELECT_CONFIG_PARAMS{};
    params->Size = sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS);
    params->Type = WdfUsbTargetDeviceSelectConfigTypeDeconfig;
}

// These values start at 0x10, so they never coincide with the configuration types, which run from
// 0 to 6.
enum WdfUsbTargetDeviceSelectSettingType {
    WdfUsbInterfaceSelectSettingTypeDescriptor = 0x10,
    WdfUsbInterfaceSelectSettingTypeSetting = 0x11,
    WdfUsbInterfaceSelectSettingTypeUrb = 0x12,
};

struct WDF_USB_INTERFACE_SELECT_SETTING_PARAMS {
    ULONG Size;
    WdfUsbTargetDeviceSelectSettingType Type;
    union {
        struct {
            USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor;
        } Descriptor;
        struct {
            UCHAR SettingIndex;
        } Interface;
        struct {
            PURB Urb;
        } Urb;
    } Types;
};
using PWDF_USB_INTERFACE_SELECT_SETTING_PARAMS = WDF_USB_INTERFACE_SELECT_SETTING_PARAMS*;

// Zeroes the record, then sets Size, Type and the setting index, so the Descriptor and Urb members
// read as null.
inline void WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(PWDF_USB_INTERFACE_SELECT_SETTING_PARAMS params,
                                                                 UCHAR settingIndex) {
    *params = WDF_USB_INTERFACE_SELECT_SETTING_PARAMS{};
    params->Size = sizeof(WDF_USB_INTERFACE_SELECT_SETTING_PARAMS);
    params->Type = WdfUsbInterfaceSelectSettingTypeSetting;
    params->Types.Interface.SettingIndex = settingIndex;
}

// A control transfer's setup packet, as the framework takes it.
union WDF_USB_CONTROL_SETUP_PACKET {
    // Packet overlays Generic, so the same eight bytes can be filled field by field or handed on
    // as raw bytes.
    struct {
        union {
            struct {
                // On compilers that allocate bit-fields from the low bit, Recipient sits in bits 0
                // to 1, Type in bits 5 to 6 and Dir in bit 7 of bm.Byte. A device-to-host vendor
                // request to an interface then reads 0x80 | 0x40 | 0x01 = 0xC1.
                UCHAR Recipient : 2;
                UCHAR Reserved : 3;
                UCHAR Type : 2;
                UCHAR Dir : 1;
            } Request;
            UCHAR Byte;
        } bm;
        UCHAR bRequest;
        USHORT wValue;
        USHORT wIndex;
        USHORT wLength;
    } Packet;
    UCHAR Generic[8];
};
using PWDF_USB_CONTROL_SETUP_PACKET = WDF_USB_CONTROL_SETUP_PACKET*;
// bm takes 1 byte and bRequest 1, so the three USHORTs fall at offsets 2, 4 and 6, giving 8 bytes
// with no padding.
static_assert(sizeof(WDF_USB_CONTROL_SETUP_PACKET) == 8);

enum WDF_USB_BMREQUEST_DIRECTION { BmRequestHostToDevice = 0, BmRequestDeviceToHost = 1 };
enum WDF_USB_BMREQUEST_TYPE { BmRequestStandard = 0, BmRequestClass = 1, BmRequestVendor = 2 };
enum WDF_USB_BMREQUEST_RECIPIENT {
    BmRequestToDevice = 0,
    BmRequestToInterface = 1,
    BmRequestToEndpoint = 2,
    BmRequestToOther = 3,
};

// The packet is zeroed first, so the reserved bits stay clear and wLength stays 0, because this
// helper does not set it.
inline void WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(PWDF_USB_CONTROL_SETUP_PACKET packet,
                                                    WDF_USB_BMREQUEST_DIRECTION direction,
                                                    WDF_USB_BMREQUEST_RECIPIENT recipient, UCHAR request,
                                                    USHORT value, USHORT index) {
    *packet = WDF_USB_CONTROL_SETUP_PACKET{};
    packet->Packet.bm.Request.Dir = UCHAR(direction);
    packet->Packet.bm.Request.Type = BmRequestVendor;
    packet->Packet.bm.Request.Recipient = UCHAR(recipient);
    packet->Packet.bRequest = request;
    packet->Packet.wValue = value;
    packet->Packet.wIndex = index;
}

// Builds a vendor packet, then overwrites only the Type bits with Class (1); every other field
// matches the vendor form.
inline void WDF_USB_CONTROL_SETUP_PACKET_INIT_CLASS(PWDF_USB_CONTROL_SETUP_PACKET packet,
                                                   WDF_USB_BMREQUEST_DIRECTION direction,
                                                   WDF_USB_BMREQUEST_RECIPIENT recipient, UCHAR request,
                                                   USHORT value, USHORT index) {
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(packet, direction, recipient, request, value, index);
    packet->Packet.bm.Request.Type = BmRequestClass;
}

enum WDF_USB_REQUEST_TYPE {
    WdfUsbRequestTypeInvalid = 0,
    WdfUsbRequestTypeNoFormat,
    WdfUsbRequestTypeDeviceString,
    WdfUsbRequestTypeDeviceControlTransfer,
    WdfUsbRequestTypeDeviceUrb,
    WdfUsbRequestTypePipeWrite,
    WdfUsbRequestTypePipeRead,
    WdfUsbRequestTypePipeAbort,
    WdfUsbRequestTypePipeReset,
    WdfUsbRequestTypePipeUrb,
};

// What a USB request's completion reports beside the I/O status.
struct WDF_USB_REQUEST_COMPLETION_PARAMS {
    USBD_STATUS UsbdStatus;
    WDF_USB_REQUEST_TYPE Type;
    union {
        struct {
            WDFMEMORY Buffer;
            std::size_t Length;
            std::size_t Offset;
        } PipeRead;
        struct {
            WDFMEMORY Buffer;
            std::size_t Length;
            std::size_t Offset;
        } PipeWrite;
        struct {
            // This Length is a USHORT, the same width as a setup packet's wLength.
            WDFMEMORY Buffer;
            USHORT Length;
        } DeviceControlTransfer;
        struct {
            WDFMEMORY Buffer;
        } DeviceUrb;
        struct {
            WDFMEMORY Buffer;
        } PipeUrb;
    } Parameters;
};
using PWDF_USB_REQUEST_COMPLETION_PARAMS = WDF_USB_REQUEST_COMPLETION_PARAMS*;
