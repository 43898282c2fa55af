// USB request blocks: what a driver hands to the USB stack with
// IOCTL_INTERNAL_USB_SUBMIT_URB, in the USB stack's public 64-bit layouts
// (a header, then the request's own fields; the host controller's private
// area where the stack keeps it). Also the internal control codes, the URB
// function codes and the USBD status values.
#pragma once

#include <cstddef>

#include "platform/core/types.h"
#include "platform/kernel/mdl.h"
#include "platform/usb/descriptors.h"

using USBD_STATUS = LONG;
using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// A status with the top bit set is an error. USBD_SUCCESS tests the sign, so it is true for
// USBD_STATUS_SUCCESS and USBD_STATUS_PENDING (0x40000000) and false for every other value here,
// the 0x8 values included.
inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0x00000000;
inline constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = LONG(0xC0000004);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = LONG(0xC0000005);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = LONG(0xC000000C);
inline constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = LONG(0xC0000030);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = LONG(0x80000200);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = LONG(0x80000300);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = LONG(0x80000600);
inline constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = LONG(0xC0001000);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = LONG(0xC0007000);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = LONG(0xC0010000);
inline constexpr USBD_STATUS USBD_STATUS_TIMEOUT = LONG(0xC0006000);
constexpr bool USBD_SUCCESS(USBD_STATUS status) { return status >= 0; }

// Control codes for requests sent down the USB stack. SUBMIT_URB carries a URB, and
// GET_TOPOLOGY_ADDRESS fills a USB_TOPOLOGY_ADDRESS, as the topology tests use it.
inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x00220003;
inline constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x00220007;
inline constexpr ULONG IOCTL_INTERNAL_USB_CYCLE_PORT = 0x0022001F;
inline constexpr ULONG IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS = 0x0022043F;

// The value in _URB_HEADER::Function decides which member of the URB union holds the request.
inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
inline constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
inline constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
inline constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
inline constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
inline constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
inline constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
inline constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
inline constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
inline constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
inline constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
inline constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
inline constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
inline constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;
// Resets the host side of a pipe without clearing a halt on the device.
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;

// TransferFlags bits are combined with OR: an IN transfer that may end short has 0x1 | 0x2 = 0x3,
// and an OUT transfer leaves bit 0 clear.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0x0;
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x1;
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x2;
// A control transfer on the device's default pipe (its PipeHandle is not used).
inline constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 0x8;

// USBD_PIPE_INFORMATION::PipeFlags: keep the MaximumPacketSize the caller
// gives instead of the endpoint descriptor's.
inline constexpr ULONG USBD_PF_CHANGE_MAX_PACKET = 0x00000001;

// Feature selectors.
inline constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0x0000;
inline constexpr USHORT USB_FEATURE_REMOTE_WAKEUP = 0x0001;

// Declared ahead so that each transfer request can point to a following URB through UrbLink.
struct URB;

// Two USHORTs, a LONG, a pointer and a ULONG take 2 + 2 + 4 + 8 + 4 = 20 bytes. The pointer's
// 8-byte alignment pads the struct to 24, where every request's own fields begin. Status is where
// a request's outcome is read once it completes.
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// The host controller's private area inside transfer requests.
struct _URB_HCD_AREA {
    // Eight pointers, 64 bytes, filling offsets 64 to 127 in each transfer request.
    PVOID Reserved8[8];
};

// bmRequestType has no field here: the function code, such as URB_FUNCTION_VENDOR_DEVICE, gives
// the type and recipient, and TransferFlags gives the direction. After the header come an 8-byte
// pointer (to 32), flags and length (to 40), buffer, MDL and link (to 64) and the area (to 128),
// then the setup fields from 128. The 134 bytes round up to 0x88.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// Index at 130 and DescriptorType at 131 are the low and high bytes of the setup packet's wValue
// on a little-endian machine, the same split TestDevice makes with wValue >> 8.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

// The raw 8-byte setup packet sits at 128. With USBD_DEFAULT_PIPE_TRANSFER set, the PipeHandle is
// not used.
struct _URB_CONTROL_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

// No setup fields follow the host controller area, so this request ends at 128 bytes.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
};

// A header, a handle and a ULONG take 24 + 8 + 4 = 36 bytes, padded to 40. Used by function codes
// that act on a whole pipe, such as abort or reset.
struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

// The buffer fields are reserved because a feature request carries no data. FeatureSelector and
// Index sit at 130 and 132, where Value and Index lie in a vendor request.
struct _URB_CONTROL_FEATURE_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

// Reserved1 covers offsets 128 to 131, putting Index at 132 as in the other control requests.
struct _URB_CONTROL_GET_STATUS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

// The order matches the low two bits of an endpoint's bmAttributes: 0 control, 1 isochronous, 2
// bulk, 3 interrupt. TestDevice's endpoints, with 0x02, are bulk.
enum USBD_PIPE_TYPE { UsbdPipeTypeControl = 0, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt };

// 2 + 1 + 1 bytes and a 4-byte enum fill 8 bytes, so the handle lands at 8, MaximumTransferSize at
// 16 and PipeFlags at 20, for 24 bytes in all.
struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};

// Pipes is a variable-length tail: with n pipes the struct takes 24 + 24 * n bytes. One pipe gives
// the 48 asserted below, and two pipes, as on TestDevice, give 72.
struct USBD_INTERFACE_INFORMATION {
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};

// The descriptor pointer at 24 and the handle at 32 put the first interface at 40.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// Every member begins with _URB_HEADER, so UrbHeader can be read to learn the function before the
// matching member is chosen.
struct URB {
    union {
        _URB_HEADER UrbHeader;
        _URB_SELECT_INTERFACE UrbSelectInterface;
        _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        _URB_PIPE_REQUEST UrbPipeRequest;
        _URB_CONTROL_TRANSFER UrbControlTransfer;
        _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    };
};
using PURB = URB*;

// The sizes and offsets assume 8-byte pointers. A build with 4-byte pointers fails these checks
// rather than misplacing fields.
static_assert(sizeof(_URB_HEADER) == 24);
static_assert(sizeof(_URB_HCD_AREA) == 64);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 0x88);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == 32);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength) == 36);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBuffer) == 40);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferMDL) == 48);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 130);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 132);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 0x88);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132);
static_assert(sizeof(_URB_CONTROL_TRANSFER) == 0x88);
static_assert(offsetof(_URB_CONTROL_TRANSFER, SetupPacket) == 128);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle) == 24);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8);
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == 24);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(sizeof(_URB_CONTROL_FEATURE_REQUEST) == 0x88);
static_assert(offsetof(_URB_CONTROL_FEATURE_REQUEST, FeatureSelector) == 130);
static_assert(offsetof(_URB_CONTROL_FEATURE_REQUEST, Index) == 132);
// Every transfer request keeps its length at one offset.
static_assert(offsetof(_URB_CONTROL_TRANSFER, TransferBufferLength) ==
              offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength));
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) ==
              offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength));
static_assert(offsetof(_URB_CONTROL_GET_STATUS_REQUEST, TransferBufferLength) ==
              offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength));
// The largest members, the control requests at 0x88, set the union's size.
static_assert(sizeof(URB) == 0x88);
