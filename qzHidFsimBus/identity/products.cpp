/*
 * Holds the three parent products (product IDs 0x0409, 0x040E and 0x040F, product codes 7, 10 and
 * 11) and the seven child kinds as constant tables, with lookups into them. FindParentProduct
 * picks a parent by USB vendor and product ID, FindChildKind picks a child kind by its exact
 * hardware ID, and SlotForChildType maps a child type to the hardware-ID slot it is plugged under.
 * FillBusCaps2Values writes fixed per-product values into a DEVICE_CAPS2 record at raw byte
 * offsets, in little-endian order, after finding the product by its code.
 */
#include "qzHidFsimBus/identity/products.h"

#include <cstring>
#include <type_traits>

#include "platform/core/le.h"

namespace fsimbus {
namespace {

// Each entry follows ParentProduct's field order. The yoke leaves the sidestick slot (1) null.
// Each sidestick leaves the yoke slot (0) null, repeats one quadrant ID in slots 2 and 3, and
// gives both quadrant names the same text.
constexpr ParentProduct kParents[] = {
    {0x0409, 7, kTopologyYoke, {0x5DAF430D, 0x3E9B, 0x4B39, {0x84, 0x87, 0x18, 0x3C, 0x74, 0x56, 0x54, 0x00}},
     kChildYoke, 0x00, 0x10, 0x20,
     {u"USB\\VID_3A9C&PID_0409", nullptr, u"USB\\VID_3A9C&PID_04FD", u"USB\\VID_3A9C&PID_04FE"},
     {u"QPA  Quadrant Varden 1&2", u"QPA  Quadrant Varden 3&4"}, 2},
    {0x040E, 10, kTopologyPilotSidestick,
     {0xC2CEADFF, 0x6DE3, 0x4866, {0x80, 0x5D, 0x03, 0x1C, 0x97, 0x80, 0x7B, 0x6C}}, kChildPilotSidestick, 0x30, 0x50,
     0x50, {nullptr, u"USB\\VID_3A9C&PID_040E", u"USB\\VID_3A9C&PID_04FC", u"USB\\VID_3A9C&PID_04FC"},
     {u"QPA  Quadrant Corvel Pilot", u"QPA  Quadrant Corvel Pilot"}, 3},
    {0x040F, 11, kTopologyCopilotSidestick,
     {0x02B40C78, 0xBE51, 0x420B, {0xBC, 0x75, 0x66, 0x01, 0x17, 0x9C, 0xBA, 0x54}}, kChildCopilotSidestick, 0x40,
     0x60, 0x60, {nullptr, u"USB\\VID_3A9C&PID_040F", u"USB\\VID_3A9C&PID_04FB", u"USB\\VID_3A9C&PID_04FB"},
     {u"QPA  Quadrant Corvel Copilot", u"QPA  Quadrant Corvel Copilot"}, 4},
};

// Every non-null hardware ID in kParents' slots appears here exactly once, so FindChildKind can
// resolve any ID a parent hands to a child.
constexpr ChildKind kChildKinds[] = {
    {u"USB\\VID_3A9C&PID_0409", kChildYoke, u"QPA YOKE VARDEN"},
    {u"USB\\VID_3A9C&PID_04FD", kChildVardenQuadrant12, u"QPA  Quadrant Varden 1&2"},
    {u"USB\\VID_3A9C&PID_04FE", kChildVardenQuadrant34, u"QPA  Quadrant Varden 3&4"},
    {u"USB\\VID_3A9C&PID_040E", kChildPilotSidestick, u"QPA SIDESTICK CORVEL PILOT"},
    {u"USB\\VID_3A9C&PID_040F", kChildCopilotSidestick, u"QPA SIDESTICK CORVEL COPILOT"},
    {u"USB\\VID_3A9C&PID_04FC", kChildPilotQuadrant, u"QPA QUADRANT CORVEL PILOT"},
    {u"USB\\VID_3A9C&PID_04FB", kChildCopilotQuadrant, u"QPA QUADRANT CORVEL COPILOT"},
};

// Writes `value` little-endian at `offset` of the record: the values below
// are given by offset, several of them inside fields other drivers give
// other widths.
template <typename T>
void put(DEVICE_CAPS2& record, std::size_t offset, T value) {
    // Only integer types are allowed, so storeLe always writes a fixed width. The GUID is copied
    // whole with memcpy instead.
    static_assert(std::is_integral_v<T>);
    core::storeLe<T>(reinterpret_cast<UCHAR*>(&record) + offset, value);
}

}  // namespace

const ParentProduct* FindParentProduct(USHORT vendorId, USHORT productId) {
    // The vendor is checked first, so a device from any other vendor gets null even if its product
    // ID matches.
    if (vendorId != kVendorId) return nullptr;
    for (const ParentProduct& product : kParents) {
        if (product.productId == productId) return &product;
    }
    return nullptr;
}

// The whole string must match exactly. An ID with a suffix, such as "USB\VID_3A9C&PID_0409&MI_00",
// finds nothing.
const ChildKind* FindChildKind(std::u16string_view hardwareId) {
    for (const ChildKind& kind : kChildKinds) {
        if (hardwareId == kind.hardwareId) return &kind;
    }
    return nullptr;
}

// The three single-quadrant types share slot 2, and only the Varden 3&4 quadrant uses slot 3. For
// example, kChildCopilotQuadrant (11) gives kSlotFirstQuadrant (2), while an unlisted type such as
// 5 gives nullopt.
std::optional<HardwareIdSlot> SlotForChildType(ULONG childType) {
    switch (childType) {
        case kChildYoke: return kSlotYoke;
        case kChildPilotSidestick:
        case kChildCopilotSidestick: return kSlotSidestick;
        case kChildVardenQuadrant12:
        case kChildPilotQuadrant:
        case kChildCopilotQuadrant: return kSlotFirstQuadrant;
        case kChildVardenQuadrant34: return kSlotSecondQuadrant;
        default: return std::nullopt;
    }
}

NTSTATUS FillBusCaps2Values(const USB_DEVICE_DESCRIPTOR& descriptor, ULONG productCode, DEVICE_CAPS2& record) {
    const ParentProduct* product = nullptr;
    // The loop does not stop at a match, but the product codes in kParents are distinct, so at
    // most one candidate is found.
    for (const ParentProduct& candidate : kParents) {
        if (candidate.productCode == productCode) product = &candidate;
    }
    // An unknown code returns here, before any put, so the record is left exactly as the caller
    // wrote it.
    if (product == nullptr) return STATUS_INVALID_PARAMETER;
    // True for topology types 6 and 8, the two sidesticks.
    const bool sidestick = product->topologyType != kTopologyYoke;
    put<UCHAR>(record, 1414, 1);
    put<UCHAR>(record, 1415, 1);
    put<UCHAR>(record, 1420, 0x40);
    std::memcpy(reinterpret_cast<UCHAR*>(&record) + 1708, &product->interfaceGuid, sizeof(GUID));
    // The descriptor's 16-bit product ID is widened to 32 bits, so 0x040E is stored as the bytes
    // 0E 04 00 00.
    put<ULONG>(record, 1780, descriptor.idProduct);
    put<UCHAR>(record, 3088, 1);
    put<ULONG>(record, 3096, 8);
    put<UCHAR>(record, 3101, 0xFF);
    put<ULONG>(record, 3116, 1);
    put<ULONG>(record, 3120, 0x4000);
    put<UCHAR>(record, 3168, 1);
    put<USHORT>(record, 3296, 1);
    put<UCHAR>(record, 3301, 0x40);
    put<UCHAR>(record, 3302, 0x40);
    put<UCHAR>(record, 3303, 0xFF);
    put<ULONG>(record, 3304, 0x0800C000);
    put<ULONG>(record, 3308, 0x40000);
    const ULONG64 productIndex = productCode == 7 ? 0x0F : productCode == 10 ? 0x20 : 0x0000000100000020ull;
    put<ULONG64>(record, 3336, productIndex);
    // Both sidestick products write 0x040E here, and the yoke writes 0.
    put<ULONG>(record, 3344, sidestick ? 0x040E : 0);
    put<UCHAR>(record, 3354, 1);
    put<UCHAR>(record, 3355, sidestick ? 1 : 0);
    return STATUS_SUCCESS;
}

}  // namespace fsimbus
