// The display module's serial flash: NOR semantics (programming only takes
// bits from 1 to 0, an erase sets a whole 4096-byte sector back to 0xFF).
// The module keeps its data store in the first 4096 bytes and its firmware
// in the sectors from 0x1000 on. Not thread-safe: its owner locks.
#pragma once

#include <span>
#include <vector>

#include "platform/core/types.h"

namespace devices {

class ModuleSerialFlash {
public:
    static constexpr ULONG kSectorBytes = 0x1000;
    static constexpr ULONG kStoreAddress = 0;
    static constexpr ULONG kStoreBytes = 0x1000;
    static constexpr ULONG kFirmwareAddress = 0x1000;
    static constexpr ULONG kDefaultBytes = 0x20000;

    explicit ModuleSerialFlash(ULONG bytes = kDefaultBytes);

    ULONG size() const { return ULONG(bytes_.size()); }
    // Bytes past the end read as 0xFF.
    std::vector<UCHAR> read(ULONG address, ULONG length) const;
    // ANDs `data` into the flash (bytes past the end are dropped).
    void program(ULONG address, std::span<const UCHAR> data);
    // Erases the sector holding `address`.
    void eraseSector(ULONG address);
    // Sets the bytes as they are (a preloaded image), whatever was there.
    void load(ULONG address, std::span<const UCHAR> data);

    std::vector<UCHAR> store() const { return read(kStoreAddress, kStoreBytes); }
    ULONG erases() const { return erases_; }

private:
    std::vector<UCHAR> bytes_;
    ULONG erases_ = 0;
};

}  // namespace devices
