// Class-specific descriptors that device models put into their
// configurations, given whole (length and type included).
#pragma once

#include <vector>

#include "platform/core/types.h"

namespace devices {

inline constexpr UCHAR kHidDescriptorType = 0x21;
inline constexpr UCHAR kHidReportDescriptorType = 0x22;
inline constexpr UCHAR kDfuFunctionalDescriptorType = 0x21;

// The HID descriptor naming one report descriptor of `reportLength` bytes.
std::vector<UCHAR> hidDescriptor(USHORT reportLength, USHORT bcdHid = 0x0111, UCHAR countryCode = 0);

struct DfuFunctional {
    UCHAR attributes = 0x0B;  // will detach, manifestation tolerant, can download
    USHORT detachTimeout = 255;
    USHORT transferSize = 2048;
    USHORT bcdDfuVersion = 0x011A;
};
// The 9-byte DFU functional descriptor.
std::vector<UCHAR> dfuFunctionalDescriptor(const DfuFunctional& functional);

}  // namespace devices
