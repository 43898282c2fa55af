/*
 * Models how the classic controller's memory takes writes and how long bus transfers and
 * programming take. Timing, fault settings, the busy horizon and the counters share one mutex;
 * writeFlash and writeEeprom change the device's memory through poke and peek and return the busy
 * time the device feeds back through busyUntil.
 */
#include "devices/classic_flash_programming.h"

#include <algorithm>

#include "devices/classic_bootloader_device.h"

namespace devices {

namespace {

// Token, data PID and CRC, handshake, and the gaps between them, in bytes.
constexpr size_t kPacketOverheadBytes = 13;
// Bit stuffing adds up to one bit in six.
constexpr double kStuffing = 7.0 / 6.0;

}  // namespace

sim::Duration BulkTransferTime(size_t bytes, ULONG maxPacket, bool highSpeed) {
    // A max packet of 0 counts as 1, and even an empty transfer costs one packet of overhead.
    // Example: 12 bytes at full speed with 64-byte packets is one packet, (12 + 13) × 8 × 7/6 ≈
    // 233 bits, about 19.4 µs, cut to whole nanoseconds.
    const size_t packet = std::max<ULONG>(maxPacket, 1);
    const size_t packets = std::max<size_t>(1, (bytes + packet - 1) / packet);
    const double bits = double(bytes + packets * kPacketOverheadBytes) * 8.0 * kStuffing;
    const double bitsPerSecond = highSpeed ? 480e6 : 12e6;
    return sim::Duration(std::int64_t(bits / bitsPerSecond * 1e9));
}

void ClassicFlashProgramming::setTiming(ClassicFlashTiming timing) {
    std::lock_guard lock(mutex_);
    timing_ = timing;
}

ClassicFlashTiming ClassicFlashProgramming::timing() const {
    std::lock_guard lock(mutex_);
    return timing_;
}

void ClassicFlashProgramming::refuseWritesFrom(USHORT address, std::uint64_t times) {
    std::lock_guard lock(mutex_);
    refuseFrom_ = address;
    refuseTimes_ = times;
    refusals_ = 0;
}

void ClassicFlashProgramming::takeShort(USHORT address, ULONG frameBytes) {
    std::lock_guard lock(mutex_);
    shortAddress_ = address;
    shortFrameBytes_ = frameBytes;
}

void ClassicFlashProgramming::clearFaults() {
    std::lock_guard lock(mutex_);
    refuseFrom_.reset();
    shortAddress_.reset();
}

ULONG ClassicFlashProgramming::frameBytesTaken(USHORT address, ULONG length) const {
    std::lock_guard lock(mutex_);
    // Length is the whole frame: takeShort(address, 8) on a 12-byte frame keeps bytes 0..7, so
    // four data bytes get written.
    return shortAddress_ && *shortAddress_ == address ? std::min(length, shortFrameBytes_) : length;
}

bool ClassicFlashProgramming::refused(USHORT address) {
    std::lock_guard lock(mutex_);
    if (!refuseFrom_ || address < *refuseFrom_) return false;
    // A nonzero limit allows that many refusals: with times = 2 the first two writes at or above
    // the address fail and the third goes through.
    if (refuseTimes_ != 0 && refusals_ >= refuseTimes_) return false;
    ++refusals_;
    return true;
}

ClassicFlashProgramming::Outcome ClassicFlashProgramming::writeFlash(ClassicBootloaderDevice& device, USHORT address,
                                                                     std::span<const UCHAR> data) {
    if (refused(address)) return {false, {}};
    const ClassicFlashTiming timing = this->timing();
    Outcome outcome;
    const ULONG row = std::max<ULONG>(timing.rowBytes, 1);
    // Only a write starting on a row boundary erases: with 64-byte rows a write at 0x0040 first
    // sets 0x40..0x7F to 0xFF, while one at 0x0048 keeps bits earlier writes cleared.
    if (address % row == 0) {
        const std::vector<UCHAR> erased(row, 0xFF);
        device.poke(address, erased);
        outcome.busy += timing.eraseRow;
        std::lock_guard lock(mutex_);
        ++rowsErased_;
    }
    std::vector<UCHAR> cells = device.peek(address, data.size());
    for (size_t i = 0; i < data.size(); ++i) cells[i] &= data[i];
    device.poke(address, cells);
    const ULONG block = std::max<ULONG>(timing.writeBlockBytes, 1);
    // Blocks round up; an 8-byte write with the default timing is one 800 µs block, plus 2 ms if
    // it erased a row.
    const std::uint64_t blocks = (data.size() + block - 1) / block;
    outcome.busy += timing.programBlock * std::int64_t(blocks);
    // The mutex is taken only around the counters, since timing() and refused() lock it
    // themselves.
    std::lock_guard lock(mutex_);
    blocksProgrammed_ += blocks;
    return outcome;
}

ClassicFlashProgramming::Outcome ClassicFlashProgramming::writeEeprom(ClassicBootloaderDevice& device,
                                                                      USHORT address, std::span<const UCHAR> data) {
    device.poke(address, data);
    const ClassicFlashTiming timing = this->timing();
    std::lock_guard lock(mutex_);
    eepromBytesWritten_ += data.size();
    // EEPROM overwrites with no AND and no refusal check; four bytes take 16 ms by default.
    return {true, timing.eepromByte * std::int64_t(data.size())};
}

bool ClassicFlashProgramming::busyAt(sim::Time now) const {
    std::lock_guard lock(mutex_);
    return now < busyUntil_;
}

void ClassicFlashProgramming::busyUntil(sim::Time until) {
    std::lock_guard lock(mutex_);
    busyUntil_ = std::max(busyUntil_, until);
}

std::uint64_t ClassicFlashProgramming::rowsErased() const {
    std::lock_guard lock(mutex_);
    return rowsErased_;
}

std::uint64_t ClassicFlashProgramming::blocksProgrammed() const {
    std::lock_guard lock(mutex_);
    return blocksProgrammed_;
}

std::uint64_t ClassicFlashProgramming::eepromBytesWritten() const {
    std::lock_guard lock(mutex_);
    return eepromBytesWritten_;
}

}  // namespace devices
