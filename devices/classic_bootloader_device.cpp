/*
 * Simulates a controller bootloader on a generic bulk device. onOut checks each bulk OUT frame,
 * drops it while earlier programming still runs, handles exit itself, and otherwise lets answerTo
 * decode the command and build one answer packet. Writes go through ClassicFlashProgramming, which
 * edits the 64 KiB memory_ through poke and peek and returns a busy time. That time sets when the
 * answer is queued on bulk IN and, through busyUntil, until when later frames are lost.
 */
#include "devices/classic_bootloader_device.h"

#include <algorithm>

namespace devices {

// The base is built from options.bus before the move; inBootloader_ reads options_, which works
// because options_ is declared before it.
ClassicBootloaderDevice::ClassicBootloaderDevice(ClassicBootloaderOptions options)
    : GenericBulkDevice(options.bus), options_(std::move(options)), inBootloader_(options_.startInBootloader) {
    memory_.fill(0xFF);
}

void ClassicBootloaderDevice::poke(USHORT address, std::span<const UCHAR> bytes) {
    std::lock_guard lock(memoryMutex_);
    // Addresses wrap at 0x10000: four bytes poked at 0xFFFE land at 0xFFFE, 0xFFFF, 0x0000 and
    // 0x0001.
    for (size_t i = 0; i < bytes.size(); ++i) memory_[(address + i) & 0xFFFF] = bytes[i];
}

std::vector<UCHAR> ClassicBootloaderDevice::peek(USHORT address, size_t length) const {
    std::lock_guard lock(memoryMutex_);
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = memory_[(address + i) & 0xFFFF];
    return bytes;
}

std::vector<UCHAR> ClassicBootloaderDevice::commands() const {
    std::vector<UCHAR> codes;
    for (const auto& frame : frames()) codes.push_back(frame.size() > 1 ? frame[1] : 0);
    return codes;
}

void ClassicBootloaderDevice::releaseHeldAnswers() {
    for (auto& packet : faults_.takeHeld()) queueIn(kBulkIn, std::move(packet));
}

std::vector<UCHAR> ClassicBootloaderDevice::answer(UCHAR status, USHORT value) const {
    // Bytes 0, 2 and 3 are written, so answerLength must be at least 4; the rest stay zero unless
    // the caller fills them.
    std::vector<UCHAR> bytes(options_.answerLength);
    bytes[0] = status;
    bytes[2] = UCHAR(value);
    bytes[3] = UCHAR(value >> 8);
    return bytes;
}

sim::Duration ClassicBootloaderDevice::frameTime(size_t bytes) const {
    // A bcdUSB of 0x0200 or more counts as high speed with 512-byte packets unless bulkMaxPacket
    // is set; the default 0x0110 gives full speed and 64.
    const bool fast = options().bcdUSB >= 0x0200;
    const ULONG maxPacket = options().bulkMaxPacket != 0 ? options().bulkMaxPacket : (fast ? 512 : 64);
    return BulkTransferTime(bytes, maxPacket, fast);
}

std::vector<UCHAR> ClassicBootloaderDevice::answerTo(std::span<const UCHAR> frame, sim::Duration& busy) {
    const UCHAR code = frame[1];
    const USHORT address = USHORT(frame.size() > 3 ? frame[2] | frame[3] << 8 : 0);
    const UCHAR status = inBootloader_ ? kAccepted : kApplicationStatus;
    const std::span<const UCHAR> data = frame.size() > 4 ? frame.subspan(4) : std::span<const UCHAR>{};
    switch (code) {
    case kEnter: {
        // The status tells where the device was before: 0x00 from the application on the first
        // enter, 0x20 if it was already in the bootloader.
        const bool already = inBootloader_.exchange(true);
        return answer(already ? kAccepted : kApplicationStatus, 0);
    }
    case kReadMemory: {
        auto bytes = answer(status, address);
        // The data part is the answer length minus its 4 header bytes: with the default 12, eight
        // bytes from `address` come back.
        auto stored = peek(address, bytes.size() - 4);
        std::copy(stored.begin(), stored.end(), bytes.begin() + 4);
        return bytes;
    }
    case kWriteFlash: {
        if (!inBootloader_) return answer(status, address);
        // Only flashWriteBlock data bytes are written: a frame with 16 data bytes writes its first
        // 8 by default.
        const auto block = data.first(std::min<size_t>(data.size(), options_.flashWriteBlock));
        const auto outcome = programming_.writeFlash(*this, address, block);
        busy = outcome.busy;
        return answer(outcome.written ? status : ClassicFlashProgramming::kWriteRefused, address);
    }
    case kWriteEeprom: {
        // Only frame byte 2 is taken as the address: with base 0xF000 and byte 2 = 0x10 the target
        // is 0xF010; byte 3 times eepromAddressUnit caps the data.
        const USHORT target = USHORT((options_.eepromBase & 0xFF00) | frame[2]);
        const size_t count = size_t(frame[3]) * options_.eepromAddressUnit;
        if (inBootloader_) {
            busy = programming_.writeEeprom(*this, target, data.first(std::min(data.size(), count))).busy;
        }
        return answer(status, target);
    }
    case kBootloaderVersion: {
        auto bytes = answer(status, 0);
        if (bytes.size() >= 8) {
            bytes[4] = UCHAR(options_.bootloaderVersion);
            bytes[5] = UCHAR(options_.bootloaderVersion >> 8);
            bytes[6] = UCHAR(options_.bootloaderPid);
            bytes[7] = UCHAR(options_.bootloaderPid >> 8);
        }
        return bytes;
    }
    default: return answer(0x01, 0);  // not a command of this bootloader
    }
}

Reply ClassicBootloaderDevice::onOut(UCHAR endpoint, std::span<const UCHAR> bytes) {
    if (endpoint != kBulkOut) return GenericBulkDevice::onOut(endpoint, bytes);
    if (bytes.size() < 2 || bytes[0] != 0xFF) return Reply::ok();  // not a frame: ignored
    // The frame crosses the bus; a bootloader still programming does not
    // read it and it is lost.
    const sim::Duration onTheBus = frameTime(bytes.size());
    const sim::Time arrived = now() + onTheBus;
    // Still acked with its bus time, so the host sees a frame sent and never answered.
    if (programming_.busyAt(arrived)) return Reply::answer(usb::TransferResult::ok(), onTheBus);
    if (bytes[1] == kExit) {
        inBootloader_ = false;  // leaves without a word
        return Reply::answer(usb::TransferResult::ok(), onTheBus);
    }
    ULONG taken = ULONG(bytes.size());
    if (bytes[1] == kWriteFlash && bytes.size() > 3) {
        // The length passed is the whole frame, four header bytes included, which is how takeShort
        // counts.
        taken = programming_.frameBytesTaken(USHORT(bytes[2] | bytes[3] << 8), taken);
    }
    usb::TransferResult result;
    if (taken < bytes.size()) result.outAccepted = taken;
    if (taken < 2) return Reply::answer(std::move(result), onTheBus);  // no command arrived
    sim::Duration busy{0};
    auto answerPacket = answerTo(bytes.first(taken), busy);
    // The answer goes out once the device is done with the frame.
    const sim::Time done = arrived + busy;
    // busyUntil never moves back; frames arriving before `done` are lost.
    programming_.busyUntil(done);
    for (auto& packet : faults_.shape(std::move(answerPacket))) queueIn(kBulkIn, std::move(packet), done);
    return Reply::answer(std::move(result), onTheBus);
}

}  // namespace devices
