// What each kind of unit looks like to the HID stack: its product ID, its
// input report length and its report descriptor, and the device and
// configuration descriptors a child answers with.
#pragma once

#include <span>

#include "platform/usb/descriptors.h"
#include "qzHidFsimBus/children/child_context.h"

namespace fsimbus {

struct ChildUnitLayout {
    ULONG childType;
    USHORT productId;
    ULONG reportLength;         // input report 1, its ID byte included
    ULONG minimumPacketLength;  // the packet bytes the report is cut from must be there
    ULONG packetOffset;         // where the report's bytes after the ID begin in the packet
    std::span<const UCHAR> reportDescriptor;
};

// Null for a type no child has.
const ChildUnitLayout* FindChildUnitLayout(ULONG childType);

// The emulated endpoint every child offers: interrupt IN 0x84, 64 bytes, interval 2.
inline constexpr UCHAR kEmulatedEndpointAddress = 0x84;
inline constexpr USHORT kEmulatedMaxPacket = 64;
inline constexpr UCHAR kEmulatedInterval = 2;
inline constexpr UCHAR kEmulatedConfigurationValue = 1;

// The parent's device descriptor with the unit's product ID, and the
// unit's 34-byte configuration; false for a type no child has.
bool BuildChildDescriptors(const USB_DEVICE_DESCRIPTOR& parent, ULONG childType, PDO_DEVICE_DATA* child);

}  // namespace fsimbus
