/*
 * Builds a memory stream packet by packet. BuildMemoryStream cuts the range into payload-sized
 * slices, reads each slice through the caller's reader and passes it to MemoryStreamPacket for the
 * header. The fault settings decide which slices go out, in what order, how often and with which
 * header values.
 */
#include "devices/memory_stream.h"

#include <algorithm>

namespace devices {

std::vector<UCHAR> MemoryStreamPacket(const MemoryStreamLayout& layout, UCHAR firstByte, ULONG address,
                                      std::span<const UCHAR> payload) {
    // In the 32-bit form, bytes 5 to 7 stay zero. In the 16-bit form with the byte after the
    // payload, address 0x12345 with a 32-byte payload gives 36 bytes: bytes 1-2 are 0x45 0x23 and
    // the last byte is 0x01.
    const size_t offset = layout.address32 ? 8 : 3;
    const bool extension = !layout.address32 && layout.addressByteAfterPayload;
    std::vector<UCHAR> packet(offset + payload.size() + (extension ? 1 : 0), 0);
    packet[0] = firstByte;
    packet[1] = UCHAR(address);
    packet[2] = UCHAR(address >> 8);
    if (layout.address32) {
        packet[3] = UCHAR(address >> 16);
        packet[4] = UCHAR(address >> 24);
    }
    std::copy(payload.begin(), payload.end(), packet.begin() + ptrdiff_t(offset));
    if (extension) packet.back() = UCHAR(address >> 16);
    return packet;
}

std::vector<std::vector<UCHAR>> BuildMemoryStream(const MemoryStreamLayout& layout, ULONG first, ULONG last,
                                                  const MemoryReader& read, const MemoryStreamFaults& faults) {
    std::vector<std::vector<UCHAR>> packets;
    if (layout.payloadLength == 0 || last < first) return packets;
    // This is the ceiling of the byte count over the payload length, computed in 64 bits so that a
    // last of 0xFFFFFFFF does not wrap. For example, 0 to 0x7FFF with 0x20-byte payloads gives
    // 0x400 slices.
    const ULONG slices = ULONG((ULONG64(last) - first + layout.payloadLength) / layout.payloadLength);
    std::vector<ULONG> order = faults.order;
    if (order.empty()) {
        order.resize(slices);
        for (ULONG i = 0; i < slices; ++i) order[i] = i;
    }
    std::vector<UCHAR> payload(layout.payloadLength);
    const size_t limit = faults.silentAfter.value_or(SIZE_MAX);
    for (ULONG slice : order) {
        // Order entries beyond the last slice are skipped, just like dropped slices, and are never
        // read.
        if (slice >= slices || faults.dropped.contains(slice)) continue;
        const ULONG address = first + slice * layout.payloadLength;
        read(address, payload);
        auto headerAddress = faults.addressOf.find(slice);
        auto firstByte = faults.firstByteOf.find(slice);
        std::vector<UCHAR> packet =
            MemoryStreamPacket(layout, firstByte == faults.firstByteOf.end() ? layout.firstByte : firstByte->second,
                               headerAddress == faults.addressOf.end() ? address : headerAddress->second, payload);
        const int copies = faults.duplicated.contains(slice) ? 2 : 1;
        // A duplicate counts toward silentAfter, so with a limit of 3 a duplicated third packet
        // goes out once. Once the limit is reached, no further slice is read, and a limit of 0
        // gives an empty stream.
        for (int c = 0; c < copies && packets.size() < limit; ++c) packets.push_back(packet);
        if (packets.size() >= limit) break;
    }
    return packets;
}

}  // namespace devices
