// The data store a display module leaves the factory with: a 4-byte header,
// then tagged entries (tag, kind, 16-bit length, data padded with 0xFF to a
// multiple of 4), then 0xFF to the end. It holds the entries the module's
// firmware needs (tags 1 to 5 and 11 to 19), its firmware version (tag 100)
// and its Bluetooth device address (tag 1).
#pragma once

#include <array>
#include <vector>

#include "platform/core/types.h"

namespace devices {

inline constexpr ULONG kModuleStoreBytes = 4096;
inline constexpr UCHAR kModuleStoreFill = 0xFF;
inline constexpr UCHAR kModuleVersionTag = 100;
inline constexpr UCHAR kModuleAddressTag = 1;

struct ModuleStoreIdentity {
    std::array<UCHAR, 6> address = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    USHORT firmwareVersion = 0x0105;
};

// One entry as the store holds it.
struct ModuleStoreEntry {
    UCHAR tag = 0;
    UCHAR kind = 0;
    std::vector<UCHAR> data;
};

std::vector<ModuleStoreEntry> FactoryModuleStoreEntries(const ModuleStoreIdentity& identity);
// `entries` laid out from offset 4 with the fill after them; entries that
// do not fit are left out.
std::vector<UCHAR> BuildModuleStore(const std::vector<ModuleStoreEntry>& entries);
std::vector<UCHAR> FactoryModuleStore(const ModuleStoreIdentity& identity);

}  // namespace devices
