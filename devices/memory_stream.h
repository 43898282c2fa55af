// The packets a second-family controller sends after the memory stream
// trigger: one per payload-sized slice of its memory image, each carrying
// the slice's address and bytes, and the ways a test spoils the stream
// (order, gaps, duplicates, wrong addresses or first bytes, a device that
// falls silent).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "platform/core/types.h"

namespace devices {

struct MemoryStreamLayout {
    UCHAR firstByte = 0;
    // A 32-bit address at byte 1 and the payload at byte 8; otherwise a
    // 16-bit address at byte 1 and the payload at byte 3.
    bool address32 = false;
    // 16-bit form: address bits 16-23 in the byte after the payload.
    bool addressByteAfterPayload = false;
    ULONG payloadLength = 0;
};

// Slices are numbered from 0 in address order.
struct MemoryStreamFaults {
    std::vector<ULONG> order;          // slices in sending order; empty: address order
    std::set<ULONG> dropped;           // never sent
    std::set<ULONG> duplicated;        // sent twice in a row
    std::map<ULONG, ULONG> addressOf;  // sent with this address (its own bytes still)
    std::map<ULONG, UCHAR> firstByteOf;
    std::optional<ULONG> silentAfter;  // packets sent before the device falls silent
};

// Reads `out.size()` bytes of memory from an address.
using MemoryReader = std::function<void(ULONG address, std::span<UCHAR> out)>;

// The stream of the memory from `first` to `last` (inclusive); a last
// slice that runs past `last` is sent whole.
std::vector<std::vector<UCHAR>> BuildMemoryStream(const MemoryStreamLayout& layout, ULONG first, ULONG last,
                                                  const MemoryReader& read, const MemoryStreamFaults& faults);

// One packet of the stream.
std::vector<UCHAR> MemoryStreamPacket(const MemoryStreamLayout& layout, UCHAR firstByte, ULONG address,
                                      std::span<const UCHAR> payload);

}  // namespace devices
