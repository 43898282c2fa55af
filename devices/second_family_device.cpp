/*
 * Emulates a second-family controller. The constructor registers vendor handlers that answer from
 * the options or from state guarded by stateMutex_: per-processor memory, simulated EEPROM words,
 * the selected processor and the bulk mode. Two-byte answers go through word(), which sets the
 * byte order. Request 0x47 goes to streamTrigger. That either queues the selected processor's
 * whole memory on bulk IN, paced by memoryStreamPacketInterval, or sends one register or memory
 * slice as a single packet passed through faults_. Selecting a processor with 0x4F decides which
 * bank 0x35, the memory slice and the memory stream read.
 */
#include "devices/second_family_device.h"

#include <algorithm>
#include <chrono>

namespace devices {

namespace {

// An index past the list answers 0 instead of reading out of range. With the default
// firmwareVersions {0x0203}, wIndex 1 gets 0.
USHORT at(const std::vector<USHORT>& values, USHORT index) { return index < values.size() ? values[index] : 0; }

}  // namespace

SecondFamilyDevice::SecondFamilyDevice(SecondFamilyOptions options)
    : GenericBulkDevice(options.bus), options_(std::move(options)) {
    // The handlers capture this and read options_, which is already built when the constructor
    // body runs.
    install();
}

Reply SecondFamilyDevice::word(USHORT value) const {
    // The default order is little-endian: 0x0203 goes out as 03 02, and as 02 03 with
    // swappedWords.
    if (options_.swappedWords) return Reply::data({UCHAR(value >> 8), UCHAR(value)});
    return Reply::data({UCHAR(value), UCHAR(value >> 8)});
}

void SecondFamilyDevice::install() {
    auto on = [this](UCHAR bRequest, ControlHandler handler) {
        // Every handler registered here answers vendor requests addressed to the device.
        handle(RequestType::Vendor, Recipient::Device, bRequest, std::move(handler));
    };
    on(0x02, [this](const usb::Transfer& t) { return word(at(options_.firmwareVersions, t.setup.wIndex)); });
    on(0x03, [this](const usb::Transfer& t) { return word(at(options_.bootloaderVersions, t.setup.wIndex)); });
    on(0x09, [this](const usb::Transfer& t) {
        std::vector<UCHAR> bytes = options_.serialBytes;
        // The serial is cut to wValue bytes, never padded. wValue 4 gives the first four of eight
        // bytes, and wValue 20 gives all eight.
        bytes.resize(std::min<size_t>(bytes.size(), t.setup.wValue));
        return Reply::data(std::move(bytes));
    });
    on(0x0A, [this](const usb::Transfer&) { return word(options_.unlockAnswer); });
    on(0x35, [this](const usb::Transfer& t) {
        // wIndex gives the high half and wValue the low half: wIndex 0x0001 with wValue 0x2000
        // reads from 0x00012000, wLength bytes of the selected processor.
        const ULONG address = ULONG(t.setup.wIndex) << 16 | t.setup.wValue;
        auto bytes = peek(selectedProcessor(), address, t.setup.wLength);
        // A two-byte read is rebuilt as a little-endian word and sent through word(), so
        // swappedWords reverses it. Any other length goes out in memory order.
        if (bytes.size() == 2) return word(USHORT(bytes[0] | bytes[1] << 8));
        return Reply::data(std::move(bytes));
    });
    on(0x46, [this](const usb::Transfer& t) {
        std::lock_guard lock(stateMutex_);
        // The key is (address, bank), matching setSimulatedEeprom. A word never set reads 0xFFFF.
        auto it = simulatedEeprom_.find({t.setup.wValue, t.setup.wIndex});
        return word(it == simulatedEeprom_.end() ? 0xFFFF : it->second);
    });
    on(0x47, [this](const usb::Transfer& t) { return streamTrigger(t); });
    on(0x4F, [this](const usb::Transfer& t) {
        std::lock_guard lock(stateMutex_);
        // Any index is taken. A processor with no bank reads 0xFF, and one without a streamed
        // range streams nothing.
        selected_ = UCHAR(t.setup.wIndex);
        return Reply::ok();
    });
    // The mode is cut to 16 bits when no override is set.
    on(0x50, [this](const usb::Transfer&) { return word(options_.bulkModeAnswer.value_or(USHORT(bulkMode()))); });
    on(0x51, [this](const usb::Transfer& t) {
        {
            std::lock_guard lock(stateMutex_);
            // The lock is released before the hook runs. The mutex is not recursive, so a hook
            // that calls bulkMode() would deadlock if it were still held.
            bulkMode_ = t.setup.wValue;
        }
        onBulkModeChanged(t.setup.wValue);
        return Reply::ok();
    });
    on(0x5E, [this](const usb::Transfer&) {
        const ULONG ids = options_.companionIds;
        // Little-endian, so the two vendor ID bytes come first, then the two product ID bytes.
        return Reply::data({UCHAR(ids), UCHAR(ids >> 8), UCHAR(ids >> 16), UCHAR(ids >> 24)});
    });
}

void SecondFamilyDevice::poke(UCHAR processor, ULONG address, std::span<const UCHAR> bytes) {
    std::lock_guard lock(stateMutex_);
    // The first write to a processor creates its bank. Until then peek returns all 0xFF.
    memory_[processor].write(address, bytes);
}

std::vector<UCHAR> SecondFamilyDevice::peek(UCHAR processor, ULONG address, size_t length) const {
    std::lock_guard lock(stateMutex_);
    auto bank = memory_.find(processor);
    if (bank == memory_.end()) return std::vector<UCHAR>(length, 0xFF);
    return bank->second.read(address, length);
}

void SecondFamilyDevice::setSimulatedEeprom(USHORT address, USHORT index, USHORT value) {
    std::lock_guard lock(stateMutex_);
    simulatedEeprom_[{address, index}] = value;
}

UCHAR SecondFamilyDevice::selectedProcessor() const {
    std::lock_guard lock(stateMutex_);
    return selected_;
}

ULONG SecondFamilyDevice::bulkMode() const {
    std::lock_guard lock(stateMutex_);
    return bulkMode_;
}

std::vector<UCHAR> SecondFamilyDevice::streamPacket(std::span<const UCHAR> payload) const {
    // Byte 0 is the capture ID, bytes 1-2 the low length bits and bytes 3-4 the high ones in the
    // 32-bit form; bytes 5-7 stay zero. An 8-byte payload in the 16-bit form makes 11 bytes: E3 08
    // 00 followed by the payload.
    const size_t offset = options_.streamLength32 ? 8 : 3;
    std::vector<UCHAR> packet(offset + payload.size());
    packet[0] = options_.captureId;
    const ULONG length = ULONG(payload.size());
    packet[1] = UCHAR(length);
    packet[2] = UCHAR(length >> 8);
    if (options_.streamLength32) {
        packet[3] = UCHAR(length >> 16);
        packet[4] = UCHAR(length >> 24);
    }
    std::copy(payload.begin(), payload.end(), packet.begin() + offset);
    return packet;
}

// The whole memory: wValue 0 and wIndex 0, with no data stage on a device
// of 16-bit stream addresses and an all-zero 8-byte stage on one of 32-bit
// addresses.
bool SecondFamilyDevice::isMemoryStreamTrigger(const usb::Transfer& transfer) const {
    if (transfer.setup.wValue != 0 || transfer.setup.wIndex != 0) return false;
    if (!options_.streamLength32) return transfer.out.empty();
    return transfer.out.size() == 8 && std::all_of(transfer.out.begin(), transfer.out.end(), [](UCHAR b) { return b == 0; });
}

sim::Duration SecondFamilyDevice::memoryStreamPacketInterval() const {
    using namespace std::chrono;
    // This keys off bcdUSB, not the catalogue's speed. High speed gives 125 us / 13 ≈ 9.6 us; the
    // default 0x0110 gives 1 ms / 19 ≈ 52.6 us.
    if (options_.streamPacketInterval != sim::Duration{0}) return options_.streamPacketInterval;
    if (options_.bus.bcdUSB >= 0x0200) return duration_cast<sim::Duration>(microseconds(125)) / 13;
    return duration_cast<sim::Duration>(milliseconds(1)) / 19;
}

// The packets are made at once and queued each with the time the device
// has it ready, so the stream takes the virtual time the bus would.
void SecondFamilyDevice::streamMemory() {
    std::vector<std::vector<UCHAR>> packets;
    {
        std::lock_guard lock(stateMutex_);
        // Every trigger is counted, including one for a processor without a range, which leaves
        // lastMemoryStreamPackets_ at 0.
        ++memoryStreams_;
        auto range = options_.streamedMemory.find(selected_);
        if (range != options_.streamedMemory.end()) {
            const MemoryStreamLayout layout{options_.captureId, options_.streamLength32,
                                            options_.addressByteAfterPayload, options_.echoPayloadLength};
            const PagedMemory* bank = nullptr;
            if (auto it = memory_.find(selected_); it != memory_.end()) bank = &it->second;
            // This runs under stateMutex_, so the read callback uses the bank directly; calling
            // peek here would deadlock.
            packets = BuildMemoryStream(
                layout, range->second.first, range->second.last,
                [bank](ULONG address, std::span<UCHAR> out) {
                    if (bank != nullptr)
                        bank->read(address, out);
                    else
                        std::fill(out.begin(), out.end(), UCHAR(0xFF));
                },
                memoryStreamFaults_);
        }
        lastMemoryStreamPackets_ = packets.size();
    }
    const sim::Duration interval = memoryStreamPacketInterval();
    sim::Time readyAt = now();
    for (auto& packet : packets) {
        // Packet n is ready n intervals after the trigger. Three packets at full speed are ready
        // at about 52.6, 105.3 and 157.9 us.
        readyAt += interval;
        queueIn(kBulkIn, std::move(packet), readyAt);
    }
}

void SecondFamilyDevice::setMemoryStreamFaults(MemoryStreamFaults faults) {
    std::lock_guard lock(stateMutex_);
    memoryStreamFaults_ = std::move(faults);
}

ULONG SecondFamilyDevice::memoryStreams() const {
    std::lock_guard lock(stateMutex_);
    return memoryStreams_;
}

size_t SecondFamilyDevice::lastMemoryStreamPackets() const {
    std::lock_guard lock(stateMutex_);
    return lastMemoryStreamPackets_;
}

// wValue 0x20 with a register in wIndex: that register's value, big-endian.
// The memory stream trigger: the whole memory, packet after packet. wValue
// 0 with an 8-byte address stage: echoPayloadLength bytes of memory from
// the address. Anything else is not a stream this model makes.
Reply SecondFamilyDevice::streamTrigger(const usb::Transfer& transfer) {
    std::vector<UCHAR> payload;
    // This is checked first, so in the 32-bit form an all-zero 8-byte stage streams the whole
    // memory instead of a slice at address 0.
    if (isMemoryStreamTrigger(transfer)) {
        streamMemory();
        return Reply::ok();
    }
    if (transfer.setup.wValue == 0x20) {
        ULONG value = 0;
        {
            std::lock_guard lock(stateMutex_);
            auto it = options_.registers.find(transfer.setup.wIndex);
            // An unknown register reads 0.
            if (it != options_.registers.end()) value = it->second;
        }
        payload = {UCHAR(value >> 24), UCHAR(value >> 16), UCHAR(value >> 8), UCHAR(value)};
    } else if (transfer.setup.wValue == 0 && transfer.out.size() == 8) {
        // The address is bytes 0-3 of the stage, little-endian; bytes 4-7 are ignored.
        const ULONG address = ULONG(transfer.out[0] | transfer.out[1] << 8 | transfer.out[2] << 16 |
                                    ULONG(transfer.out[3]) << 24);
        payload = peek(selectedProcessor(), address, options_.echoPayloadLength);
    } else {
        return Reply::stall();
    }
    // Unlike a memory stream, these packets are queued without a ready time.
    for (auto& packet : faults_.shape(streamPacket(payload))) queueIn(kBulkIn, std::move(packet));
    return Reply::ok();
}

void SecondFamilyDevice::releaseHeldStreams() {
    // Queues the packets faults_ hands back, in the order it returns them.
    for (auto& packet : faults_.takeHeld()) queueIn(kBulkIn, std::move(packet));
}

}  // namespace devices
