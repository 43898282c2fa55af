/*
 * Builds class-specific descriptors as 9-byte vectors, writing each field little-endian in wire
 * order over a buffer sized to match, with bLength first.
 */
#include "devices/class_descriptors.h"

#include "platform/core/le.h"

namespace devices {

// The count byte is fixed at one, so only the report descriptor is ever listed; its length goes
// out as the last two bytes.
std::vector<UCHAR> hidDescriptor(USHORT reportLength, USHORT bcdHid, UCHAR countryCode) {
    std::vector<UCHAR> out(9);
    core::LeWriter(out)
        .write<UCHAR>(9)
        .write<UCHAR>(kHidDescriptorType)
        .write<USHORT>(bcdHid)
        .write<UCHAR>(countryCode)
        .write<UCHAR>(1)  // one class descriptor follows: the report descriptor
        .write<UCHAR>(kHidReportDescriptorType)
        .write<USHORT>(reportLength);
    return out;
}

std::vector<UCHAR> dfuFunctionalDescriptor(const DfuFunctional& functional) {
    std::vector<UCHAR> out(9);
    core::LeWriter(out)
        .write<UCHAR>(9)
        .write<UCHAR>(kDfuFunctionalDescriptorType)
        .write<UCHAR>(functional.attributes)
        .write<USHORT>(functional.detachTimeout)
        .write<USHORT>(functional.transferSize)
        .write<USHORT>(functional.bcdDfuVersion);
    return out;
}

}  // namespace devices
