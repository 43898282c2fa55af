// The HID class vocabulary shared by the class driver, its miniports and
// applications: the control codes of a HID collection, the records they carry
// (laid out as the platform defines them), the HID device interface class,
// and the class requests and descriptor types of the USB HID class.
#pragma once

#include <cstddef>

#include "platform/core/guid.h"
#include "platform/core/ntstatus.h"
#include "platform/core/types.h"
#include "platform/kernel/ioctl_codes.h"

namespace hid {

// GUID_DEVINTERFACE_HID: every HID collection registers it.
inline const GUID kInterfaceGuid = core::guidLiteral("{4D1E55B2-F16F-11CF-88CB-001111000030}");

// USB HID class: descriptor types and class requests.
inline constexpr UCHAR kHidDescriptorType = 0x21;
inline constexpr UCHAR kReportDescriptorType = 0x22;
inline constexpr UCHAR kGetReport = 0x01;
inline constexpr UCHAR kGetIdle = 0x02;
inline constexpr UCHAR kSetReport = 0x09;
inline constexpr UCHAR kSetIdle = 0x0A;

// The report types of GET_REPORT / SET_REPORT (the high byte of wValue).
enum class ReportType : UCHAR { Input = 1, Output = 2, Feature = 3 };
constexpr USHORT reportValue(ReportType type, UCHAR id) { return USHORT((USHORT(type) << 8) | id); }

}  // namespace hid

// Control codes of a HID collection (device type FILE_DEVICE_KEYBOARD, as the
// platform defines them).
inline constexpr ULONG FILE_DEVICE_KEYBOARD = 0x0000000B;
constexpr ULONG HID_CTL_CODE(ULONG id) { return CTL_CODE(FILE_DEVICE_KEYBOARD, id, METHOD_NEITHER, FILE_ANY_ACCESS); }
constexpr ULONG HID_BUFFER_CTL_CODE(ULONG id) {
    return CTL_CODE(FILE_DEVICE_KEYBOARD, id, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
constexpr ULONG HID_IN_CTL_CODE(ULONG id) { return CTL_CODE(FILE_DEVICE_KEYBOARD, id, METHOD_IN_DIRECT, FILE_ANY_ACCESS); }
constexpr ULONG HID_OUT_CTL_CODE(ULONG id) {
    return CTL_CODE(FILE_DEVICE_KEYBOARD, id, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
}

inline constexpr ULONG IOCTL_HID_GET_COLLECTION_DESCRIPTOR = HID_CTL_CODE(100);
inline constexpr ULONG IOCTL_HID_FLUSH_QUEUE = HID_CTL_CODE(101);
inline constexpr ULONG IOCTL_HID_SET_FEATURE = HID_IN_CTL_CODE(100);
inline constexpr ULONG IOCTL_HID_SET_OUTPUT_REPORT = HID_IN_CTL_CODE(101);
inline constexpr ULONG IOCTL_HID_GET_FEATURE = HID_OUT_CTL_CODE(100);
inline constexpr ULONG IOCTL_HID_GET_INPUT_REPORT = HID_OUT_CTL_CODE(104);
inline constexpr ULONG IOCTL_HID_GET_MANUFACTURER_STRING = HID_OUT_CTL_CODE(110);
inline constexpr ULONG IOCTL_HID_GET_PRODUCT_STRING = HID_OUT_CTL_CODE(111);
inline constexpr ULONG IOCTL_HID_GET_SERIALNUMBER_STRING = HID_OUT_CTL_CODE(112);
inline constexpr ULONG IOCTL_GET_NUM_DEVICE_INPUT_BUFFERS = HID_BUFFER_CTL_CODE(104);
inline constexpr ULONG IOCTL_SET_NUM_DEVICE_INPUT_BUFFERS = HID_BUFFER_CTL_CODE(105);
inline constexpr ULONG IOCTL_HID_GET_COLLECTION_INFORMATION = HID_BUFFER_CTL_CODE(106);
static_assert(IOCTL_HID_GET_FEATURE == 0x000B0192);
static_assert(IOCTL_HID_SET_FEATURE == 0x000B0191);
static_assert(IOCTL_HID_GET_COLLECTION_INFORMATION == 0x000B01A8);

// The answer to IOCTL_HID_GET_COLLECTION_INFORMATION.
struct HID_COLLECTION_INFORMATION {
    ULONG DescriptorSize;  // the bytes of the collection's preparsed data
    BOOLEAN Polled;
    UCHAR Reserved1[1];
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
static_assert(sizeof(HID_COLLECTION_INFORMATION) == 12);
static_assert(offsetof(HID_COLLECTION_INFORMATION, VendorID) == 6);

// HidD_GetAttributes.
struct HIDD_ATTRIBUTES {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
static_assert(sizeof(HIDD_ATTRIBUTES) == 12);

using USAGE = USHORT;

// HidP_GetCaps.
struct HIDP_CAPS {
    USAGE Usage;
    USAGE UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
};
static_assert(sizeof(HIDP_CAPS) == 64);
static_assert(offsetof(HIDP_CAPS, NumberLinkCollectionNodes) == 44);

// The collection's preparsed data as this class driver hands it out (an
// opaque block to applications, read back by HidP_GetCaps): a fixed header,
// then `ReportIdCount` report IDs.
struct HIDP_PREPARSED_DATA_HEADER {
    ULONG Signature;  // kPreparsedSignature
    ULONG Size;       // header and report IDs
    HIDP_CAPS Caps;
    UCHAR ReportIdCount;
    UCHAR Reserved[7];
};
static_assert(sizeof(HIDP_PREPARSED_DATA_HEADER) == 80);
static_assert(offsetof(HIDP_PREPARSED_DATA_HEADER, Caps) == 8);
static_assert(offsetof(HIDP_PREPARSED_DATA_HEADER, ReportIdCount) == 72);
inline constexpr ULONG kPreparsedSignature = 0x50646948;  // "HidP"

// HidP_GetCaps results.
inline constexpr NTSTATUS HIDP_STATUS_SUCCESS = NTSTATUS(0x00110000);
inline constexpr NTSTATUS HIDP_STATUS_INVALID_PREPARSED_DATA = NTSTATUS(0xC0110001);
