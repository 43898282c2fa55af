/*
 * Keeps every step of a descriptor walk inside the stored configuration descriptor. walkOf derives
 * the walk's limits, validIn accepts a pointer only when its whole descriptor fits before the end,
 * and nextIn advances by bLength. The exported finders loop over these, so a caller's pointer
 * outside the buffer yields FALSE or null.
 */
#include "driverutils/descriptor_walker.h"

#include <algorithm>
#include <cstdint>

namespace driverutils {
namespace {

// A half-open byte range from start to end; a null start means no descriptor is stored, and every
// check then fails.
struct Walk {
    const UCHAR* start = nullptr;
    const UCHAR* end = nullptr;
};

Walk walkOf(WDFDEVICE device) {
    Walk walk;
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr || context->configurationDescriptor == nullptr) return walk;
    walk.start = reinterpret_cast<const UCHAR*>(context->configurationDescriptor);
    ULONG stored = context->configurationDescriptorBytes;
    // wTotalLength sits at bytes 2 and 3, so it is read only when at least 4 bytes are stored.
    // With 100 bytes stored and a wTotalLength of 300, the walk ends at start+100; with 3 bytes
    // stored, it ends at start+3.
    ULONG total = stored >= 4 ? std::min<ULONG>(context->configurationDescriptor->wTotalLength, stored) : stored;
    walk.end = walk.start + total;
    return walk;
}

bool validIn(const Walk& walk, const UCHAR* p) {
    if (p == nullptr || walk.start == nullptr) return false;
    // Compared as addresses: a caller's pointer may lie anywhere.
    auto address = reinterpret_cast<std::uintptr_t>(p);
    auto start = reinterpret_cast<std::uintptr_t>(walk.start);
    auto end = reinterpret_cast<std::uintptr_t>(walk.end);
    if (address < start || address >= end) return false;
    std::size_t remaining = end - address;
    // A descriptor needs its bLength and bDescriptorType bytes. With p 5 bytes before the end, a
    // bLength of 6 fails and a bLength of 5 passes.
    if (remaining < 2) return false;
    UCHAR length = p[0];
    return length >= 2 && length <= remaining;
}

const UCHAR* nextIn(const Walk& walk, const UCHAR* p) {
    if (p == nullptr) return validIn(walk, walk.start) ? walk.start : nullptr;
    if (!validIn(walk, p)) return nullptr;
    // bLength is at least 2 here, so the walk always moves forward and ends.
    const UCHAR* next = p + p[0];
    return validIn(walk, next) ? next : nullptr;
}

// A negative criterion, such as kAnyValue, accepts any value.
bool matches(LONG criterion, UCHAR value) { return criterion < 0 || LONG(value) == criterion; }

}  // namespace

BOOLEAN IsDescriptorValid(WDFDEVICE device, const void* descriptor) {
    return validIn(walkOf(device), static_cast<const UCHAR*>(descriptor)) ? TRUE : FALSE;
}

USB_COMMON_DESCRIPTOR* NextDescriptor(WDFDEVICE device, const void* descriptor) {
    const UCHAR* next = nextIn(walkOf(device), static_cast<const UCHAR*>(descriptor));
    return reinterpret_cast<USB_COMMON_DESCRIPTOR*>(const_cast<UCHAR*>(next));
}

USB_COMMON_DESCRIPTOR* FindDescriptor(WDFDEVICE device, const void* start, UCHAR type) {
    Walk walk = walkOf(device);
    // A start outside the walk fails the first check, so the search returns null.
    const UCHAR* p = start != nullptr ? static_cast<const UCHAR*>(start) : walk.start;
    for (; validIn(walk, p); p = nextIn(walk, p)) {
        if (p[1] == type) return reinterpret_cast<USB_COMMON_DESCRIPTOR*>(const_cast<UCHAR*>(p));
    }
    return nullptr;
}

USB_INTERFACE_DESCRIPTOR* FindInterfaceDescriptor(WDFDEVICE device, const void* start, LONG interfaceNumber,
                                                  LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass,
                                                  LONG interfaceProtocol) {
    Walk walk = walkOf(device);
    const UCHAR* p = start != nullptr ? static_cast<const UCHAR*>(start) : walk.start;
    for (; validIn(walk, p); p = nextIn(walk, p)) {
        if (p[1] != USB_INTERFACE_DESCRIPTOR_TYPE || p[0] < sizeof(USB_INTERFACE_DESCRIPTOR)) continue;
        auto* interface = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(const_cast<UCHAR*>(p));
        if (matches(interfaceNumber, interface->bInterfaceNumber) &&
            matches(alternateSetting, interface->bAlternateSetting) &&
            matches(interfaceClass, interface->bInterfaceClass) &&
            matches(interfaceSubClass, interface->bInterfaceSubClass) &&
            matches(interfaceProtocol, interface->bInterfaceProtocol)) {
            return interface;
        }
    }
    return nullptr;
}

}  // namespace driverutils
