/*
 * Adds flash programming to SecondFamilyDevice. A set-address request opens a run and records it.
 * Bulk OUT data in an open run is split into packets, each possibly echoed on bulk IN, and written
 * to the selected processor's memory. A commit closes the run and is answered only once the last
 * block's programming time has passed. flashMutex_ guards the run state and two deques that the
 * byte counters drain lazily: arriving_ by virtual time and echoesQueued_ by bulk IN queue place.
 * Data sent before any set-address, or after a commit, is stalled.
 */
#include "devices/second_family_flash_programming.h"

#include <algorithm>
#include <cmath>

namespace devices {

SecondFamilyFlashDevice::SecondFamilyFlashDevice(SecondFamilyOptions family, FlashProgrammingOptions flash)
    : SecondFamilyDevice(std::move(family)), flash_(flash) {
    handle(RequestType::Vendor, Recipient::Device, 0x0D, [this](const usb::Transfer& t) { return setAddress(t); });
    handle(RequestType::Vendor, Recipient::Device, 0x01, [this](const usb::Transfer&) { return commit(); });
    handle(RequestType::Vendor, Recipient::Device, 0x24, [](const usb::Transfer&) { return Reply::ok(); });
}

std::vector<FlashRunRecord> SecondFamilyFlashDevice::runs() const {
    std::lock_guard lock(flashMutex_);
    return runs_;
}

bool SecondFamilyFlashDevice::flashRunOpen() const {
    std::lock_guard lock(flashMutex_);
    return runAddress_.has_value();
}

ULONG SecondFamilyFlashDevice::bytesProgrammed() const {
    std::lock_guard lock(flashMutex_);
    // Folds in the packets whose arrival time has passed, so the count grows as virtual time
    // moves.
    forgetPacketsArrivedLocked(now());
    return programmed_;
}

void SecondFamilyFlashDevice::forgetPacketsArrivedLocked(sim::Time at) const {
    // This stops at the first packet not yet in.
    while (!arriving_.empty() && arriving_.front().at <= at) {
        programmed_ += arriving_.front().bytes;
        arriving_.pop_front();
    }
}

ULONG SecondFamilyFlashDevice::bytesEchoedBack() const {
    // The queue's place first: an echo queued after it is still waiting.
    const std::uint64_t oldest = oldestQueuedIn(kBulkIn);
    std::lock_guard lock(flashMutex_);
    forgetEchoesGoneLocked(oldest);
    return echoedBack_;
}

void SecondFamilyFlashDevice::forgetEchoesGoneLocked(std::uint64_t oldestQueued) const {
    // A place below the oldest one still queued means the echo has left the queue.
    while (!echoesQueued_.empty() && echoesQueued_.front().place < oldestQueued) {
        echoedBack_ += echoesQueued_.front().bytes;
        echoesQueued_.pop_front();
    }
}

// Bulk packets a frame carries at most: 19 of 64 bytes per 1 ms full-speed
// frame, 13 of 512 bytes per 125 us high-speed microframe.
sim::Duration SecondFamilyFlashDevice::packetBusTime() const {
    using namespace std::chrono;
    // Integer nanoseconds: 125000 / 13 = 9615 ns at high speed and 1000000 / 19 = 52631 ns at full
    // speed.
    if (flash_.highSpeed) return duration_cast<sim::Duration>(nanoseconds(125'000) / 13);
    return duration_cast<sim::Duration>(nanoseconds(1'000'000) / 19);
}

sim::Duration SecondFamilyFlashDevice::blockTime(ULONG bytes) const {
    const double kib = double(bytes) / 1024.0;
    // With the defaults, (10 + 8) ms per KiB makes a 1 KiB block take 18 ms and 3 KiB take 54 ms;
    // flashTimeFactor 3 makes 1 KiB take 54 ms.
    const double ns = (std::chrono::duration<double, std::nano>(flash_.eraseTimePerKiB).count() +
                       std::chrono::duration<double, std::nano>(flash_.programTimePerKiB).count()) *
                      kib * flash_.flashTimeFactor;
    return std::chrono::duration_cast<sim::Duration>(std::chrono::nanoseconds(std::llround(ns)));
}

Reply SecondFamilyFlashDevice::setAddress(const usb::Transfer& transfer) {
    ULONG address = transfer.setup.wValue;
    // wValue 0x8000 with wIndex 0x0001 gives 0x18000. Without wideSetAddress, wIndex is ignored.
    if (flash_.wideSetAddress) address |= ULONG(transfer.setup.wIndex) << 16;
    std::lock_guard lock(flashMutex_);
    runAddress_ = address;
    runOffset_ = 0;
    // A second set-address starts a new record, and the run it replaces stays uncommitted.
    runs_.push_back(FlashRunRecord{address, 0, false});
    return Reply::ok();
}

Reply SecondFamilyFlashDevice::commit() {
    std::lock_guard lock(flashMutex_);
    // A commit with no open run marks nothing but is still answered ok.
    if (runAddress_ && !runs_.empty()) runs_.back().committed = true;
    runAddress_.reset();
    // Still programming the last block: the commit is answered once it is done.
    const sim::Time at = now();
    // If the last transfer's blocks finish 18 ms from now, the answer is delayed 18 ms.
    return Reply::answer(usb::TransferResult::ok(), programmedAt_ > at ? programmedAt_ - at : sim::Duration{0});
}

std::vector<UCHAR> SecondFamilyFlashDevice::echoFor(ULONG address, std::span<const UCHAR> data, bool corrupt) const {
    // By default a write at 0x1000 is echoed as 0x1100, and the 16-bit form's packet is 3 + 0x20 +
    // 1 = 36 bytes.
    const ULONG echoed = address + flash_.echoAddressOffset;
    const size_t payloadAt = flash_.address32 ? 8 : 3;
    std::vector<UCHAR> packet(payloadAt + flash_.echoPayloadLength + (flash_.addressByteAfterPayload ? 1 : 0), 0);
    packet[0] = flash_.echoId;
    packet[1] = UCHAR(echoed);
    packet[2] = UCHAR(echoed >> 8);
    if (flash_.address32) {
        packet[3] = UCHAR(echoed >> 16);
        packet[4] = UCHAR(echoed >> 24);
    }
    // Only the first echoPayloadLength bytes are echoed: 32 of a full 64-byte packet by default. A
    // shorter piece leaves the rest zero.
    std::copy_n(data.begin(), std::min<size_t>(data.size(), flash_.echoPayloadLength), packet.begin() + payloadAt);
    if (flash_.addressByteAfterPayload && !flash_.address32) {
        packet[payloadAt + flash_.echoPayloadLength] = UCHAR(echoed >> 16);
    }
    // Flips bits in the first payload byte only.
    if (corrupt) packet[payloadAt] ^= 0x5A;
    return packet;
}

Reply SecondFamilyFlashDevice::onOut(UCHAR endpoint, std::span<const UCHAR> bytes) {
    if (endpoint != kBulkOut) return SecondFamilyDevice::onOut(endpoint, bytes);
    // An empty OUT is accepted even with no run open and leaves the run untouched.
    if (bytes.empty()) return Reply::ok();
    std::vector<std::vector<UCHAR>> echoes;
    std::vector<ULONG> echoPackets;  // the packet of the transfer each echo answers
    std::vector<ULONG> echoBytes;    // that packet's data bytes
    ULONG start = 0;
    {
        std::lock_guard lock(flashMutex_);
        // Data outside a run is not flash data: refused.
        if (!runAddress_) return Reply::stall();
        start = *runAddress_ + runOffset_;
        // 150 bytes with outMaxPacket 64 make pieces of 64, 64 and 22 at offsets 0, 64 and 128.
        for (size_t at = 0; at < bytes.size(); at += flash_.outMaxPacket) {
            const auto piece = bytes.subspan(at, std::min<size_t>(flash_.outMaxPacket, bytes.size() - at));
            // The count runs across transfers. Under EveryOther, a three-packet transfer echoes
            // its packets 0 and 2, and the next one echoes only its middle packet.
            const ULONG index = packetsSeen_++;
            bool echo = true;
            bool corrupt = false;
            switch (flash_.echoFault) {
            case EchoFault::None:
                break;
            case EchoFault::WrongOnce:
                // Only the echo sent first since construction is corrupted.
                corrupt = echoesSent_ == 0;
                break;
            case EchoFault::WrongAlways:
                corrupt = true;
                break;
            case EchoFault::EveryOther:
                echo = index % 2 == 0;
                break;
            case EchoFault::Missing:
                echo = false;
                break;
            }
            if (echo) {
                echoes.push_back(echoFor(ULONG(start + at), piece, corrupt));
                // The index within this transfer, which sets the echo's ready time below.
                echoPackets.push_back(ULONG(at / flash_.outMaxPacket));
                echoBytes.push_back(ULONG(piece.size()));
                ++echoesSent_;
            }
        }
        runOffset_ += ULONG(bytes.size());
        // runs_ is not empty here, since an open run always comes with its record.
        runs_.back().bytes += ULONG(bytes.size());
    }
    // This runs outside flashMutex_, since poke takes stateMutex_. The data lands at the run
    // position it had before this transfer.
    if (!flash_.writesDoNotStick) poke(selectedProcessor(), start, bytes);

    // The bus time of every packet; the blocks are programmed while the next
    // one arrives, the last one after the transfer. Each packet's echo is
    // ready once the packet is in.
    const ULONG packets = ULONG((bytes.size() + flash_.outMaxPacket - 1) / flash_.outMaxPacket);
    const ULONG lastBlock = std::min<ULONG>(ULONG(bytes.size()), flash_.blockSize);
    const sim::Duration bus = packetBusTime() * packets;
    // 4096 bytes at full speed: 64 packets take about 3.37 ms on the bus, and programming the
    // first 3 KiB takes 54 ms. The transfer therefore takes 54 ms, and the last block ends at 72
    // ms.
    const sim::Duration programming = blockTime(ULONG(bytes.size()) - lastBlock);
    const sim::Duration transfer = std::max(bus, programming);
    const sim::Time started = now();
    {
        std::lock_guard lock(flashMutex_);
        // Each transfer replaces this value. A commit waits only for the blocks of the latest one.
        programmedAt_ = started + transfer + blockTime(lastBlock);
        for (ULONG i = 0; i < packets; ++i) {
            const ULONG packetBytes = std::min<ULONG>(flash_.outMaxPacket, ULONG(bytes.size()) - i * flash_.outMaxPacket);
            // Arrivals are spread evenly over the transfer, and the last packet lands at its end.
            arriving_.push_back(ArrivingPacket{started + transfer * (i + 1) / packets, packetBytes});
        }
        // At most the packets still on their way, however long nobody asks.
        forgetPacketsArrivedLocked(started);
    }
    for (size_t i = 0; i < echoes.size(); ++i) {
        const std::uint64_t place =
            queueIn(kBulkIn, std::move(echoes[i]), started + transfer * (echoPackets[i] + 1) / packets);
        std::lock_guard lock(flashMutex_);
        echoesQueued_.push_back(QueuedEcho{place, echoBytes[i]});
    }
    // The list holds at most the echoes still waiting, however many runs
    // pass without anyone asking.
    const std::uint64_t oldest = oldestQueuedIn(kBulkIn);
    {
        std::lock_guard lock(flashMutex_);
        forgetEchoesGoneLocked(oldest);
    }
    // The OUT completes after the transfer time worked out above.
    return Reply::answer(usb::TransferResult::ok(), transfer);
}

}  // namespace devices
