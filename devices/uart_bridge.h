// The device's bridge between USB and the display module's UART: vendor
// requests 0x48 and 0x49 drive the module's two control lines, 0x4A sets
// and 0x4B reads back the UART baud, 0x4C tells the free bytes in the
// transmit buffer and 0x4D the bridge's status word (0: no module). Every
// bulk OUT packet loses its first byte (the 0x40 marker) and the rest goes
// to the UART; the module's bytes come back as bulk IN packets [0x40,
// bytes...].
//
// Not thread-safe: the device that owns the bridge locks around it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "devices/display_module.h"
#include "devices/requests.h"

namespace devices {

namespace bridge_request {
inline constexpr UCHAR kLoaderLine = 0x48;
inline constexpr UCHAR kResetLine = 0x49;
inline constexpr UCHAR kSetBaud = 0x4A;
inline constexpr UCHAR kGetBaud = 0x4B;
inline constexpr UCHAR kFreeBytes = 0x4C;
inline constexpr UCHAR kStatus = 0x4D;
}  // namespace bridge_request

inline constexpr USHORT kBridgeLineAsserted = 0xDBDB;
inline constexpr UCHAR kBridgePacketId = 0x40;

// What 0x4C answers: `bytes`, after `shortPolls` answers of 0; never more
// than 0 when `never`.
struct BridgeFreeSpace {
    ULONG bytes = 64;
    ULONG shortPolls = 0;
    bool never = false;
};

struct UartBridgeOptions {
    ULONG baud = 115200;  // at power-up
    USHORT status = 1;
    // 0x4B answers this in place of the baud set.
    std::optional<ULONG> reportedBaud;
    BridgeFreeSpace freeSpace;
    // UART bytes per bulk IN packet; 0: the IN max packet less the marker.
    ULONG bytesPerPacket = 0;
};

class UartBridge {
public:
    explicit UartBridge(UartBridgeOptions options = {});

    static bool IsBridgeRequest(UCHAR bRequest) {
        return bRequest >= bridge_request::kLoaderLine && bRequest <= bridge_request::kStatus;
    }
    // One of the bridge's vendor requests; the lines act on `module`.
    Reply control(const usb::Transfer& transfer, DisplayModule& module);

    // The UART bytes of one bulk OUT packet.
    static std::span<const UCHAR> Unwrap(std::span<const UCHAR> packet);
    // The module's bytes as bulk IN packets, for an IN max packet of `maxPacket`.
    std::vector<std::vector<UCHAR>> wrap(std::span<const UCHAR> bytes, ULONG maxPacket) const;

    ULONG baud() const { return baud_; }
    bool loaderLine() const { return loaderLine_; }
    bool resetLine() const { return resetLine_; }
    ULONG freeSpacePolls() const { return freeSpacePolls_; }

    void setStatus(USHORT status) { options_.status = status; }
    void setReportedBaud(std::optional<ULONG> baud) { options_.reportedBaud = baud; }
    void setFreeSpace(BridgeFreeSpace space);
    void setBytesPerPacket(ULONG bytes) { options_.bytesPerPacket = bytes; }

private:
    static Reply word32(ULONG value);

    UartBridgeOptions options_;
    ULONG baud_;
    bool loaderLine_ = false;
    bool resetLine_ = false;
    ULONG freeSpacePolls_ = 0;
    ULONG shortPollsLeft_;
};

}  // namespace devices
