// The sector-storage controller (the maker's product code 31): a second-
// family controller that programs its flash and also keeps numbered
// sectors. A write is announced
// by vendor request 0x0E (IN, wValue = length, wIndex = sector, a 4-byte
// answer), its data follows as one bulk OUT transfer, and the device
// acknowledges the sector later on bulk IN with [7, sector, count, status]
// (16-bit little-endian fields). A read is asked for by vendor request 0x0F
// (OUT, no data, wValue = length, wIndex = sector) and answered by data
// packets [6, sector, offset, data...] of at most (IN max packet - 5) data
// bytes. Several writes may await their acknowledgements at once; each is
// acknowledged by its sector.
//
// Transfer faults (a stalled or short 0x0E, a failed bulk OUT, 0x0F never
// answered) come from the fault plan; what is particular to the protocol
// (acknowledgements withheld, late, wrong; data packets reordered, doubled,
// dropped or spoiled) is set here. Tests may also queue raw packets on
// kBulkIn themselves.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "devices/second_family_flash_programming.h"

namespace devices {

struct SectorStorageOptions {
    SecondFamilyOptions family;
    FlashProgrammingOptions flash;
    // Sector numbers 0..lastSector; each sector holds sectorBytes.
    USHORT lastSector = 0x3FF;
    ULONG sectorBytes = 0x1000;
    // Time from the data's arrival to its acknowledgement, and from 0x0F
    // to the first data packet.
    sim::Duration ackDelay = std::chrono::milliseconds(2);
    sim::Duration readDelay = std::chrono::milliseconds(1);
};

// How the device acknowledges the writes that complete from now on.
struct SectorAckBehaviour {
    enum class Mode {
        Normal,
        Never,  // no acknowledgement at all
        Held,   // kept until releaseHeldAcks()
    };
    Mode mode = Mode::Normal;
    sim::Duration extraDelay{0};
    std::optional<USHORT> count;   // in place of the bytes received
    std::optional<USHORT> status;  // in place of 1
    std::optional<USHORT> sector;  // in place of the sector written
    // False: the data received is not stored (a sector that fails to
    // program); the acknowledgement still goes as set above.
    bool programmed = true;

    static SectorAckBehaviour never() {
        SectorAckBehaviour b;
        b.mode = Mode::Never;
        return b;
    }
    static SectorAckBehaviour held() {
        SectorAckBehaviour b;
        b.mode = Mode::Held;
        return b;
    }
};

// How the device answers the reads asked for from now on.
struct SectorReadBehaviour {
    // The order the packets go out in, as indexes into the packets in
    // offset order (an index past the end is skipped); empty: in order.
    std::vector<size_t> order;
    std::vector<size_t> drop;       // packets left out
    std::vector<size_t> duplicate;  // packets sent twice (the copy right after)
    std::optional<USHORT> sector;   // in place of the sector asked for
    std::optional<USHORT> offsetShift;  // added to every offset
    bool silent = false;            // 0x0F answered, no data follows
};

class SectorStorageDevice : public SecondFamilyFlashDevice {
public:
    static constexpr UCHAR kAnnounceWrite = 0x0E;
    static constexpr UCHAR kRequestRead = 0x0F;
    static constexpr UCHAR kAckType = 7;
    static constexpr UCHAR kDataType = 6;
    static constexpr ULONG kDataHeader = 5;

    explicit SectorStorageDevice(SectorStorageOptions options = {});

    const SectorStorageOptions& sectorOptions() const { return options_; }

    void setAckBehaviour(SectorAckBehaviour behaviour);
    void setReadBehaviour(SectorReadBehaviour behaviour);
    // Bulk OUT transfers take only `bytes` of their data from now on (none:
    // all of it).
    void setOutAccepted(std::optional<ULONG> bytes);
    // Sends the held acknowledgements, newest first when `reverse`.
    void releaseHeldAcks(bool reverse = false);
    size_t heldAcks() const;

    // A sector's stored bytes (sectorBytes, zeros where never written).
    std::vector<UCHAR> sector(USHORT number) const;
    void setSector(USHORT number, std::vector<UCHAR> bytes);
    // Every sector written or set so far, by number.
    std::map<USHORT, std::vector<UCHAR>> storedSectors() const;

    // The acknowledgement and data packet layouts, for tests.
    static std::vector<UCHAR> ackPacket(USHORT sector, USHORT count, USHORT status);
    static std::vector<UCHAR> dataPacket(USHORT sector, USHORT offset, std::span<const UCHAR> data);

    // Writes stored whole so far.
    ULONG writesStored() const;

protected:
    Reply onOut(UCHAR endpoint, std::span<const UCHAR> bytes) override;

private:
    Reply announceWrite(const usb::Transfer& transfer);
    Reply requestRead(const usb::Transfer& transfer);
    void acknowledge(USHORT sector, USHORT count);
    ULONG dataPerPacket() const;

    const SectorStorageOptions options_;
    mutable std::mutex sectorMutex_;
    std::map<USHORT, std::vector<UCHAR>> sectors_;
    // The write announced last and the bytes it has received.
    std::optional<std::pair<USHORT, USHORT>> announced_;  // sector, length
    std::vector<UCHAR> receiving_;
    SectorAckBehaviour ack_;
    SectorReadBehaviour read_;
    std::optional<ULONG> outAccepted_;
    std::vector<std::vector<UCHAR>> held_;
    ULONG writesStored_ = 0;
};

// A sector-storage controller with the identity of the catalogue's product
// code 31 row, the second-family answers the driver's start asks for and
// the catalogue's framing of the flash writes' echoes.
std::shared_ptr<SectorStorageDevice> MakeSectorStorageDevice(SectorStorageOptions options = {});

}  // namespace devices
