// A device's memory as pages allocated on first write: any 32-bit address
// can be used (flash mapped high, several megabytes of address space) while
// only the bytes written take room. Bytes never written read as the erased
// value. Not thread-safe: its owner locks.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/core/types.h"

namespace devices {

class PagedMemory {
public:
    static constexpr ULONG kPageBytes = 4096;

    explicit PagedMemory(UCHAR erased = 0xFF) : erased_(erased) {}

    void write(ULONG address, std::span<const UCHAR> bytes);
    // `out.size()` bytes from `address` (wrapping at 4 GB, as 32-bit
    // addresses do).
    void read(ULONG address, std::span<UCHAR> out) const;
    std::vector<UCHAR> read(ULONG address, size_t length) const;

private:
    using Page = std::array<UCHAR, kPageBytes>;
    const UCHAR erased_;
    std::map<ULONG, std::unique_ptr<Page>> pages_;  // by address / kPageBytes
};

}  // namespace devices
