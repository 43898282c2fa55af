/*
 * Answers the bridge's vendor control requests and frames UART bytes for bulk transfers. control()
 * switches on bRequest, keeps the line states and baud it is sent, and builds read answers from
 * the options and its own counters. Unwrap strips the one-byte packet marker and wrap adds it.
 * Free-space polls use up shortPollsLeft_, which both the constructor and setFreeSpace reload from
 * the options.
 */
#include "devices/uart_bridge.h"

#include <algorithm>

namespace devices {

UartBridge::UartBridge(UartBridgeOptions options)
    : options_(std::move(options)), baud_(options_.baud), shortPollsLeft_(options_.freeSpace.shortPolls) {}

// Little-endian: 115200 (0x0001C200) becomes the bytes 00 C2 01 00.
Reply UartBridge::word32(ULONG value) {
    return Reply::data({UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)});
}

void UartBridge::setFreeSpace(BridgeFreeSpace space) {
    options_.freeSpace = space;
    // Reloading the count means a new setting gives its zero answers again, starting with the next
    // poll.
    shortPollsLeft_ = space.shortPolls;
}

Reply UartBridge::control(const usb::Transfer& transfer, DisplayModule& module) {
    using namespace bridge_request;
    const USB_SETUP_PACKET& setup = transfer.setup;
    const bool in = transfer.isIn();
    switch (setup.bRequest) {
        case kLoaderLine:
        case kResetLine: {
            // The lines can only be set, so a request in the IN direction stalls.
            if (in) return Reply::stall();
            // Any wValue other than kBridgeLineAsserted releases the line.
            const bool asserted = setup.wValue == kBridgeLineAsserted;
            if (setup.bRequest == kLoaderLine) {
                loaderLine_ = asserted;
                module.setLoaderLine(asserted);
            } else {
                resetLine_ = asserted;
                module.setResetLine(asserted);
            }
            return Reply::ok();
        }
        case kSetBaud:
            if (in) return Reply::stall();
            // wValue carries the low 16 bits and wIndex the high 16: 115200 arrives as wValue
            // 0xC200, wIndex 0x0001.
            baud_ = ULONG(setup.wValue) | ULONG(setup.wIndex) << 16;
            return Reply::ok();
        case kGetBaud:
            if (!in) return Reply::stall();
            // When a reported baud is set, it replaces the stored baud in the answer; baud_ itself
            // is not changed.
            return word32(options_.reportedBaud.value_or(baud_));
        case kFreeBytes: {
            if (!in) return Reply::stall();
            ++freeSpacePolls_;
            ULONG free = options_.freeSpace.bytes;
            // When never is set it takes precedence and leaves shortPollsLeft_ untouched, so
            // clearing it later still gives the remaining zero answers.
            if (options_.freeSpace.never) {
                free = 0;
            } else if (shortPollsLeft_ > 0) {
                --shortPollsLeft_;
                free = 0;
            }
            return word32(free);
        }
        case kStatus:
            if (!in) return Reply::stall();
            return Reply::data({UCHAR(options_.status), UCHAR(options_.status >> 8)});
        default:
            return Reply::notHandled();
    }
}

std::span<const UCHAR> UartBridge::Unwrap(std::span<const UCHAR> packet) {
    // An empty packet is returned as it is, because subspan(1) would start past its end.
    return packet.empty() ? packet : packet.subspan(1);
}

std::vector<std::vector<UCHAR>> UartBridge::wrap(std::span<const UCHAR> bytes, ULONG maxPacket) const {
    // Without a fixed size, each packet keeps one byte for the marker: a maxPacket of 64 carries
    // 63 UART bytes. The max with 2 keeps per at least 1, so the loop always moves forward. For
    // example, 10 bytes with per 4 give packets of 4, 4 and 2 bytes, each behind the marker.
    const ULONG per = options_.bytesPerPacket != 0 ? options_.bytesPerPacket : std::max<ULONG>(maxPacket, 2) - 1;
    std::vector<std::vector<UCHAR>> packets;
    for (size_t at = 0; at < bytes.size(); at += per) {
        const size_t n = std::min<size_t>(per, bytes.size() - at);
        std::vector<UCHAR> packet{kBridgePacketId};
        packet.insert(packet.end(), bytes.begin() + at, bytes.begin() + at + n);
        packets.push_back(std::move(packet));
    }
    return packets;
}

}  // namespace devices
