// The raw channel's control codes, their records and the operations only
// they use (the repetition test, pipe resets, CLEAR_FEATURE).
#pragma once

#include "PelHidUsbDeviceLower/device/filter_context.h"

namespace pelhid {

inline constexpr ULONG IOCTL_RAW_PRODUCT_CODE = 0x00222000;
inline constexpr ULONG IOCTL_RAW_NOT_IMPLEMENTED = 0x00222004;
inline constexpr ULONG IOCTL_RAW_REBOOT_TO_DFU = 0x00222008;
inline constexpr ULONG IOCTL_RAW_VERSION = 0x002220AC;
inline constexpr ULONG IOCTL_RAW_REPEAT_PROBE = 0x002220B0;
inline constexpr ULONG IOCTL_RAW_INTERFACE = 0x80882004;
inline constexpr ULONG IOCTL_RAW_VENDOR_OUT = 0x80882081;
inline constexpr ULONG IOCTL_RAW_VENDOR_IN = 0x80882086;
inline constexpr ULONG IOCTL_RAW_DESCRIPTOR = 0x80882088;
inline constexpr ULONG IOCTL_RAW_DEVICE_TOKEN = 0x808820C0;
inline constexpr ULONG IOCTL_RAW_DEVICE_INFORMATION = 0x808820C4;
inline constexpr ULONG IOCTL_RAW_INSTANCE_SIZE = 0x80882454;
inline constexpr ULONG IOCTL_RAW_INSTANCE_STRING = 0x80882458;
inline constexpr ULONG IOCTL_RAW_CAPABILITIES = 0x80882464;
inline constexpr ULONG IOCTL_RAW_REGISTRY_PARAMETER = 0x808824F4;
inline constexpr ULONG IOCTL_RAW_CYCLE_PORT = 0x808824F8;
inline constexpr ULONG IOCTL_RAW_RESET_PORT = 0x808824FC;
inline constexpr ULONG IOCTL_RAW_REPEAT_PROBE_ALIAS = 0x80882520;
inline constexpr ULONG IOCTL_RAW_RESET_IN_PIPE = 0x80882524;
inline constexpr ULONG IOCTL_RAW_RESET_OUT_PIPE = 0x80882528;
inline constexpr ULONG IOCTL_RAW_DEVICE_ID_RECORD = 0x80882548;
inline constexpr ULONG IOCTL_RAW_SET_WHEEL_TYPE = 0x80882550;
inline constexpr ULONG IOCTL_RAW_CLEAR_ENDPOINT_FEATURE = 0x80882558;
inline constexpr ULONG IOCTL_RAW_WHEEL_QUERY = 0x80882560;

// The driver's file version the version record reports.
inline constexpr ULONG kRawVersionMajor = 1, kRawVersionMinor = 2, kRawVersionBuild = 5;

#pragma pack(push, 1)
struct RAW_VERSION_RECORD {
    ULONG major, minor, build;
    UCHAR zero[40];
};
struct RAW_INTERFACE_RECORD {
    ULONG a, b, c, d;
    ULONG64 e;
};
struct RAW_DEVICE_TOKEN_RECORD {
    ULONG64 token;
    UCHAR zero[8];
};
struct RAW_DEVICE_INFORMATION {
    ULONG vendorId;
    ULONG productId;
    ULONG version;
    WCHAR serialNumber[128];
    WCHAR manufacturer[128];
    WCHAR product[128];
    ULONG zero1;
    ULONG flags;  // bit 0 high-speed capable, bit 1 the second capability flag
    UCHAR zero2[252];
};
struct RAW_REGISTRY_READ {
    WCHAR valueName[128];
    ULONG tag;  // must be 1
};
#pragma pack(pop)
static_assert(sizeof(RAW_VERSION_RECORD) == 52);
static_assert(sizeof(RAW_INTERFACE_RECORD) == 24);
static_assert(sizeof(RAW_DEVICE_TOKEN_RECORD) == 16);
static_assert(sizeof(RAW_DEVICE_INFORMATION) == 1040);
static_assert(offsetof(RAW_DEVICE_INFORMATION, serialNumber) == 12);
static_assert(offsetof(RAW_DEVICE_INFORMATION, manufacturer) == 268);
static_assert(offsetof(RAW_DEVICE_INFORMATION, product) == 524);
static_assert(offsetof(RAW_DEVICE_INFORMATION, flags) == 784);
static_assert(sizeof(RAW_REGISTRY_READ) == 260);

// The minimum input and output of a code (0: none asked), and whether the
// raw channel knows it.
struct RawCodeMinimum {
    ULONG code;
    ULONG input;
    ULONG output;
};
const RawCodeMinimum* RawCodeMinimumFor(ULONG code);

// CLEAR_FEATURE to the device (0), an interface (1) or an endpoint (2);
// another recipient: STATUS_INVALID_PARAMETER. 100 ms.
NTSTATUS ClearFeature(WDFDEVICE device, ULONG recipient, USHORT featureSelector, USHORT index);
// URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL for a USBD pipe handle.
NTSTATUS ResetUsbdPipeWdm(USBD_PIPE_HANDLE pipe, PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice,
                          ULONG timeoutMs);

}  // namespace pelhid
