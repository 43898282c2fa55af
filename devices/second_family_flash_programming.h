// A second-family controller that programs its flash: a set-address request
// (0x0D) opens a run, the bulk OUT data that follows is programmed from that
// address on, echoing every OUT packet back on bulk IN, and the commit (0x01)
// closes the run. The finish command (0x24) is acknowledged.
//
// Timing in virtual time: the bulk transfer takes the bus time of its
// packets at the pipe's speed and, since the device programs one block
// while it receives the next, the erase and programming time of every block
// but the last; the last block is programmed after the transfer, and a
// commit that arrives before it is done is answered when it is. The
// defaults keep every packet well inside the driver's 35 ms and a block
// inside the 100 ms pause before the commit; `flashTimeFactor` stretches
// them past those budgets.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "devices/second_family_device.h"

namespace devices {

enum class EchoFault {
    None,
    WrongOnce,     // the first echo carries wrong data, the rest are right
    WrongAlways,   // every echo carries wrong data
    EveryOther,    // only every other packet is echoed
    Missing,       // nothing is echoed
};

struct FlashProgrammingOptions {
    UCHAR echoId = 4;                 // first byte of an echo (captureId4)
    ULONG echoPayloadLength = 0x20;   // data bytes an echo carries
    ULONG echoAddressOffset = 0x100;  // added to the written data's address
    // Echoes: a 32-bit address at byte 1 and the payload at 8; otherwise a
    // 16-bit address at 1, the payload at 3 and, with addressByteAfterPayload,
    // address bits 16 to 23 right after it.
    bool address32 = false;
    bool addressByteAfterPayload = true;
    // 0x0D takes address bits 16 to 31 in wIndex.
    bool wideSetAddress = true;
    ULONG blockSize = 0x400;          // erase unit
    ULONG outMaxPacket = 64;
    bool highSpeed = false;
    // Flash timing, per KiB.
    sim::Duration eraseTimePerKiB = std::chrono::milliseconds(10);
    sim::Duration programTimePerKiB = std::chrono::milliseconds(8);
    double flashTimeFactor = 1.0;
    EchoFault echoFault = EchoFault::None;
    // Writes are echoed but never reach the memory (a worn-out flash).
    bool writesDoNotStick = false;
};

// What the device saw of the runs.
struct FlashRunRecord {
    ULONG address = 0;
    ULONG bytes = 0;
    bool committed = false;
};

class SecondFamilyFlashDevice : public SecondFamilyDevice {
public:
    explicit SecondFamilyFlashDevice(SecondFamilyOptions family = {}, FlashProgrammingOptions flash = {});

    const FlashProgrammingOptions& flashOptions() const { return flash_; }
    std::vector<FlashRunRecord> runs() const;
    // The data bytes taken in so far: a packet's once it has arrived, so a
    // long transfer's count grows over its bus and programming time.
    ULONG bytesProgrammed() const;
    // The data bytes whose echoes are gone from bulk IN: read back by the
    // host (or dropped with the queue by a reset or a power loss).
    ULONG bytesEchoedBack() const;
    // Bus time of one full OUT packet at the pipe's speed.
    sim::Duration packetBusTime() const;

protected:
    Reply onOut(UCHAR endpoint, std::span<const UCHAR> bytes) override;
    // A set-address request has opened a run that no commit has closed.
    bool flashRunOpen() const;

private:
    Reply setAddress(const usb::Transfer& transfer);
    Reply commit();
    std::vector<UCHAR> echoFor(ULONG address, std::span<const UCHAR> data, bool corrupt) const;
    sim::Duration blockTime(ULONG bytes) const;
    void forgetEchoesGoneLocked(std::uint64_t oldestQueued) const;
    void forgetPacketsArrivedLocked(sim::Time at) const;

    const FlashProgrammingOptions flash_;
    mutable std::mutex flashMutex_;
    std::optional<ULONG> runAddress_;
    ULONG runOffset_ = 0;
    std::vector<FlashRunRecord> runs_;
    ULONG echoesSent_ = 0;
    ULONG packetsSeen_ = 0;
    // Packets of the transfers under way with the time each is in;
    // bytesProgrammed() moves the arrived ones into programmed_.
    struct ArrivingPacket {
        sim::Time at;
        ULONG bytes;
    };
    mutable std::deque<ArrivingPacket> arriving_;
    mutable ULONG programmed_ = 0;
    // Echoes still on the queue as far as this device knows: their place in
    // bulk IN's order and the data bytes each answers. bytesEchoedBack()
    // moves the ones gone into echoedBack_.
    struct QueuedEcho {
        std::uint64_t place;
        ULONG bytes;
    };
    mutable std::deque<QueuedEcho> echoesQueued_;
    mutable ULONG echoedBack_ = 0;
    sim::Time programmedAt_{0};
};

}  // namespace devices
