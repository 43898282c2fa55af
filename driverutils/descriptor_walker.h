// Walks over the stored configuration descriptor. The walk ends at the
// start plus the smaller of wTotalLength and the bytes actually stored, so a
// device that claims more than it delivered cannot send a walker past the
// buffer; an interface descriptor counts only with its full 9 bytes.
#pragma once

#include "driverutils/device_context.h"

namespace driverutils {

inline constexpr LONG kAnyValue = -1;

BOOLEAN IsDescriptorValid(WDFDEVICE device, const void* descriptor);
// Null: the configuration descriptor itself; otherwise the descriptor after
// `descriptor` (a valid one), or null.
USB_COMMON_DESCRIPTOR* NextDescriptor(WDFDEVICE device, const void* descriptor);
// The first valid descriptor of `type` from `start` (inclusive; null = the
// configuration descriptor).
USB_COMMON_DESCRIPTOR* FindDescriptor(WDFDEVICE device, const void* start, UCHAR type);
// The first interface descriptor from `start` (inclusive) matching every
// criterion that is not negative.
USB_INTERFACE_DESCRIPTOR* FindInterfaceDescriptor(WDFDEVICE device, const void* start, LONG interfaceNumber,
                                                  LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass,
                                                  LONG interfaceProtocol);

}  // namespace driverutils
