// The three composite controllers the driver serves, the kinds of child
// device it makes for their units, and its DEVICE_CAPS2 values.
#pragma once

#include <optional>
#include <string_view>

#include "driverutils/capability_records.h"
#include "platform/core/ntstatus.h"
#include "platform/core/guid.h"
#include "platform/usb/descriptors.h"

namespace fsimbus {

inline constexpr USHORT kVendorId = 0x3A9C;

// Child types.
enum ChildType : ULONG {
    kChildYoke = 2,
    kChildVardenQuadrant12 = 3,
    kChildVardenQuadrant34 = 4,
    kChildPilotSidestick = 7,
    kChildCopilotSidestick = 9,
    kChildPilotQuadrant = 10,
    kChildCopilotQuadrant = 11,
};

// Topology types.
inline constexpr ULONG kTopologyYoke = 1;
inline constexpr ULONG kTopologyPilotSidestick = 6;
inline constexpr ULONG kTopologyCopilotSidestick = 8;

// The hardware-ID slots a parent fills at prepare (Bus_PlugInDevice picks by type).
enum HardwareIdSlot : ULONG { kSlotYoke = 0, kSlotSidestick = 1, kSlotFirstQuadrant = 2, kSlotSecondQuadrant = 3 };
inline constexpr ULONG kHardwareIdSlots = 4;
// A slot string's length in UTF-16 units with both terminators of its
// multi-string ("USB\VID_3A9C&PID_0409" is 21 units).
inline constexpr ULONG kHardwareIdUnits = 23;

struct ParentProduct {
    USHORT productId;
    ULONG productCode;
    ULONG topologyType;
    GUID interfaceGuid;
    ULONG mainChildType;
    // Child-identifier low bytes: the main unit's and the quadrants' bases.
    UCHAR mainBase;
    UCHAR firstQuadrantBase;
    UCHAR secondQuadrantBase;  // the same as the first on the sidesticks
    // The hardware IDs of the four slots (null: not set).
    const char16_t* hardwareIds[kHardwareIdSlots];
    // The two quadrant display names.
    const char16_t* quadrantNames[2];
    // Step code when the interrupt IN pipe is missing.
    ULONG missingPipeStep;
};

// The product of (vendor, product) IDs; none for a device the driver does not serve.
const ParentProduct* FindParentProduct(USHORT vendorId, USHORT productId);

// The system-wide interface every parent also registers on its physical device.
inline constexpr GUID kSharedInterfaceGuid = {0xD9AD6106, 0xBE47, 0xFF95, {0x74, 0xC1, 0x7E, 0x68, 0xBC, 0x8D, 0xC7, 0x66}};

struct ChildKind {
    const char16_t* hardwareId;
    ULONG childType;
    const char16_t* description;
};
// The kind of child a hardware ID names; none for another ID.
const ChildKind* FindChildKind(std::u16string_view hardwareId);

// The slot Bus_PlugInDevice uses for a child type; none for a type it does not plug.
std::optional<HardwareIdSlot> SlotForChildType(ULONG childType);

inline constexpr const char16_t* kChildCompatibleId = u"USB\\Class_03&SubClass_00&Prot_00";
inline constexpr ULONG kCompatibleIdBufferBytes = 144;

// The driver's DEVICE_CAPS2 values for product codes 7, 10 and 11 (the
// record's common part already written); STATUS_INVALID_PARAMETER for
// another code, with nothing written.
NTSTATUS FillBusCaps2Values(const USB_DEVICE_DESCRIPTOR& descriptor, ULONG productCode, DEVICE_CAPS2& record);

}  // namespace fsimbus
