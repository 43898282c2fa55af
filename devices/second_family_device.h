// A controller of the second family: driven by vendor requests to the
// device (versions per processor, serial bytes, memory words per processor,
// the simulated EEPROM, the unlock handshake, the bulk mode, processor
// selection) and answering stream triggers (0x47): a register or one slice
// of memory as one packet on bulk IN whose first byte is its capture ID, or
// the whole memory of the selected processor as a stream of packets paced at
// the bus's speed.
#pragma once

#include <map>

#include "devices/bootloader_answer_faults.h"
#include "devices/generic_bulk_device.h"
#include "devices/memory_stream.h"
#include "devices/paged_memory.h"
#include "devices/product_catalogue.h"
#include "platform/sim/time.h"

namespace devices {

struct SecondFamilyOptions {
    GenericBulkOptions bus = [] {
        GenericBulkOptions o;
        o.bcdUSB = 0x0110;
        return o;
    }();
    // Versions by processor index (0: the main one).
    std::vector<USHORT> firmwareVersions = {0x0203};
    std::vector<USHORT> bootloaderVersions = {0x0102};
    std::vector<UCHAR> serialBytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    USHORT unlockAnswer = 0xDBDB;
    // Answered to "get bulk mode" instead of the mode, when set.
    std::optional<USHORT> bulkModeAnswer;
    // 2-byte answers go out high byte first.
    bool swappedWords = false;
    ULONG companionIds = 0;  // vendor ID in bits 0-15, product ID in 16-31
    // Streamed answers.
    UCHAR captureId = 0xE3;
    bool streamLength32 = false;  // a 32-bit length at byte 1, the payload at 8; else 16-bit, at 3
    ULONG echoPayloadLength = 8;  // bytes of a memory stream's payload
    // Memory streams (16-bit form): address bits 16-23 follow the payload.
    bool addressByteAfterPayload = false;
    // The memory the stream trigger sends, per processor; a processor
    // without a range sends nothing.
    std::map<UCHAR, AddressRange> streamedMemory = {{0, AddressRange{0, 0xFFFF}}};
    // Time between two packets of a memory stream; 0: as fast as bulk
    // packets of the device's speed go (19 per 1 ms frame at full speed,
    // 13 per 125 us microframe at high speed).
    sim::Duration streamPacketInterval{0};
    // The register a version stream reads, and its 32-bit value (sent big-endian).
    std::map<USHORT, ULONG> registers;
};

class SecondFamilyDevice : public GenericBulkDevice {
public:
    explicit SecondFamilyDevice(SecondFamilyOptions options = {});

    const SecondFamilyOptions& familyOptions() const { return options_; }

    // Memory of processor `processor` (the one 0x35 reads while selected).
    void poke(UCHAR processor, ULONG address, std::span<const UCHAR> bytes);
    std::vector<UCHAR> peek(UCHAR processor, ULONG address, size_t length) const;
    // Simulated-EEPROM word at `address` of bank `index`.
    void setSimulatedEeprom(USHORT address, USHORT index, USHORT word);

    UCHAR selectedProcessor() const;
    ULONG bulkMode() const;

    AnswerFaults& streamFaults() { return faults_; }
    void releaseHeldStreams();

    // How every later memory stream is spoiled (none by default).
    void setMemoryStreamFaults(MemoryStreamFaults faults);
    // Memory streams sent so far, and the packets of the last one.
    ULONG memoryStreams() const;
    size_t lastMemoryStreamPackets() const;
    sim::Duration memoryStreamPacketInterval() const;

protected:
    // After "set bulk mode" (0x51) took `mode`, outside the state lock.
    virtual void onBulkModeChanged(ULONG /*mode*/) {}

private:
    void install();
    Reply word(USHORT value) const;
    Reply streamTrigger(const usb::Transfer& transfer);
    std::vector<UCHAR> streamPacket(std::span<const UCHAR> payload) const;
    bool isMemoryStreamTrigger(const usb::Transfer& transfer) const;
    void streamMemory();

    const SecondFamilyOptions options_;
    mutable std::mutex stateMutex_;
    std::map<UCHAR, PagedMemory> memory_;
    MemoryStreamFaults memoryStreamFaults_;
    ULONG memoryStreams_ = 0;
    size_t lastMemoryStreamPackets_ = 0;
    std::map<std::pair<USHORT, USHORT>, USHORT> simulatedEeprom_;
    UCHAR selected_ = 0;
    ULONG bulkMode_ = 0;
    AnswerFaults faults_;
};

}  // namespace devices
