/*
 * Simulates a controller that programs flash through its base and also keeps numbered sectors in a
 * map. Vendor request 0x0E announces a write. The bulk OUT data that follows is gathered in
 * receiving_ until the announced length arrives, and the sector is then stored and acknowledged on
 * bulk IN. Vendor request 0x0F queues data packets cut from a stored sector. All sector state,
 * including the behaviours tests set, held acknowledgements and the write count, sits behind
 * sectorMutex_, and every queueIn call here happens after that lock is released.
 */
#include "devices/sector_storage_device.h"

#include <algorithm>
#include <stdexcept>

#include "devices/catalogue_flash_device.h"

namespace devices {

namespace {

// Appends the value low byte first, so 0x0102 becomes 02 01; every 16-bit field of the answer, ack
// and data packets is written this way.
void putWord(std::vector<UCHAR>& bytes, USHORT value) {
    bytes.push_back(UCHAR(value));
    bytes.push_back(UCHAR(value >> 8));
}

// Linear search of the list, so an index listed twice counts the same as once.
bool listed(const std::vector<size_t>& list, size_t index) {
    return std::find(list.begin(), list.end(), index) != list.end();
}

}  // namespace

// The base is built from options.family and options.flash before options_ takes the moved options,
// because base classes are initialised before members.
SectorStorageDevice::SectorStorageDevice(SectorStorageOptions options)
    : SecondFamilyFlashDevice(options.family, options.flash), options_(std::move(options)) {
    handle(RequestType::Vendor, Recipient::Device, kAnnounceWrite,
           [this](const usb::Transfer& transfer) { return announceWrite(transfer); });
    handle(RequestType::Vendor, Recipient::Device, kRequestRead,
           [this](const usb::Transfer& transfer) { return requestRead(transfer); });
}

// Seven bytes: the type byte, then sector, count and status, each two bytes little-endian.
std::vector<UCHAR> SectorStorageDevice::ackPacket(USHORT sector, USHORT count, USHORT status) {
    std::vector<UCHAR> packet{kAckType};
    putWord(packet, sector);
    putWord(packet, count);
    putWord(packet, status);
    return packet;
}

// The five header bytes (kDataHeader) come first and the data follows; an empty span gives only
// the header.
std::vector<UCHAR> SectorStorageDevice::dataPacket(USHORT sector, USHORT offset, std::span<const UCHAR> data) {
    std::vector<UCHAR> packet{kDataType};
    putWord(packet, sector);
    putWord(packet, offset);
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

void SectorStorageDevice::setAckBehaviour(SectorAckBehaviour behaviour) {
    std::lock_guard lock(sectorMutex_);
    ack_ = behaviour;
}

void SectorStorageDevice::setReadBehaviour(SectorReadBehaviour behaviour) {
    std::lock_guard lock(sectorMutex_);
    read_ = std::move(behaviour);
}

void SectorStorageDevice::setOutAccepted(std::optional<ULONG> bytes) {
    std::lock_guard lock(sectorMutex_);
    outAccepted_ = bytes;
}

// Swapping under the lock empties held_ first, so an ack held while these are being queued waits
// for the next release instead of going out twice.
void SectorStorageDevice::releaseHeldAcks(bool reverse) {
    std::vector<std::vector<UCHAR>> held;
    {
        std::lock_guard lock(sectorMutex_);
        held.swap(held_);
    }
    if (reverse) std::reverse(held.begin(), held.end());
    for (auto& packet : held) queueIn(kBulkIn, std::move(packet));
}

size_t SectorStorageDevice::heldAcks() const {
    std::lock_guard lock(sectorMutex_);
    return held_.size();
}

std::vector<UCHAR> SectorStorageDevice::sector(USHORT number) const {
    std::lock_guard lock(sectorMutex_);
    auto it = sectors_.find(number);
    // An unwritten sector reads back as sectorBytes zeros without being added to the map, so
    // storedSectors lists only sectors written or set.
    return it != sectors_.end() ? it->second : std::vector<UCHAR>(options_.sectorBytes, 0);
}

void SectorStorageDevice::setSector(USHORT number, std::vector<UCHAR> bytes) {
    // Pads with zeros or truncates to sectorBytes before locking; no check against lastSector is
    // made here.
    bytes.resize(options_.sectorBytes, 0);
    std::lock_guard lock(sectorMutex_);
    sectors_[number] = std::move(bytes);
}

std::map<USHORT, std::vector<UCHAR>> SectorStorageDevice::storedSectors() const {
    std::lock_guard lock(sectorMutex_);
    return sectors_;
}

ULONG SectorStorageDevice::writesStored() const {
    std::lock_guard lock(sectorMutex_);
    return writesStored_;
}

ULONG SectorStorageDevice::dataPerPacket() const {
    const GenericBulkOptions& bus = options_.family.bus;
    // Uses the bus's bulk max packet when it is set, else 512 when bcdUSB is at least 0x0200 and
    // 64 below that; e.g. bcdUSB 0x0200 with no override gives 512 - 5 = 507 data bytes per
    // packet.
    const ULONG maxPacket = bus.bulkMaxPacket != 0 ? bus.bulkMaxPacket : bus.bcdUSB >= 0x0200 ? 512 : 64;
    return maxPacket - kDataHeader;
}

Reply SectorStorageDevice::announceWrite(const usb::Transfer& transfer) {
    if (!transfer.isIn()) return Reply::stall();
    const USHORT sector = transfer.setup.wIndex;
    const USHORT length = transfer.setup.wValue;
    {
        std::lock_guard lock(sectorMutex_);
        // A new announcement replaces any earlier one and discards the bytes already gathered, so
        // only the latest announced write can complete.
        announced_ = std::make_pair(sector, length);
        receiving_.clear();
    }
    // The answer's content means nothing to the host: the sector and length
    // as taken.
    std::vector<UCHAR> answer;
    putWord(answer, sector);
    putWord(answer, length);
    return Reply::data(std::move(answer));
}

Reply SectorStorageDevice::onOut(UCHAR endpoint, std::span<const UCHAR> bytes) {
    if (endpoint != kBulkOut) return SecondFamilyFlashDevice::onOut(endpoint, bytes);
    std::optional<std::pair<USHORT, USHORT>> finished;
    ULONG taken = ULONG(bytes.size());
    USHORT received = 0;
    bool sectorAnnounced = false;
    {
        std::lock_guard lock(sectorMutex_);
        sectorAnnounced = announced_.has_value();
    }
    // Without an announced sector the data is the flash run's (an update);
    // outside both it is taken and dropped.
    if (!sectorAnnounced && flashRunOpen()) return SecondFamilyFlashDevice::onOut(endpoint, bytes);
    {
        std::lock_guard lock(sectorMutex_);
        // The setOutAccepted cap limits each transfer; e.g. a cap of 100 on a 512-byte transfer
        // appends 100 bytes and replies accepted(100).
        if (outAccepted_) taken = std::min(taken, *outAccepted_);
        if (!announced_) return Reply::accepted(taken);
        receiving_.insert(receiving_.end(), bytes.begin(), bytes.begin() + taken);
        // Transfers accumulate until they reach at least the announced length, and any excess is
        // counted; e.g. length 100 fed by two 64-byte transfers completes at 128 and is
        // acknowledged with count 128.
        if (receiving_.size() >= announced_->second) {
            finished = announced_;
            received = USHORT(receiving_.size());
            // A sector past lastSector, or a behaviour with programmed false, is still
            // acknowledged but not stored; a stored sector is zero-padded or cut to sectorBytes.
            if (finished->first <= options_.lastSector && ack_.programmed) {
                std::vector<UCHAR>& stored = sectors_[finished->first];
                stored.assign(options_.sectorBytes, 0);
                std::copy_n(receiving_.begin(), std::min<size_t>(receiving_.size(), options_.sectorBytes),
                            stored.begin());
                ++writesStored_;
            }
            // With the announcement cleared, later bulk OUT data goes to the flash run or is
            // dropped until the next 0x0E.
            announced_.reset();
            receiving_.clear();
        }
    }
    // Called after the lock is released, because acknowledge takes sectorMutex_ itself.
    if (finished) acknowledge(finished->first, received);
    return Reply::accepted(taken);
}

void SectorStorageDevice::acknowledge(USHORT sector, USHORT count) {
    SectorAckBehaviour ack;
    {
        std::lock_guard lock(sectorMutex_);
        // The behaviour is copied now, so later changes do not affect an ack already queued or
        // held.
        ack = ack_;
    }
    if (ack.mode == SectorAckBehaviour::Mode::Never) return;
    std::vector<UCHAR> packet =
        ackPacket(ack.sector.value_or(sector), ack.count.value_or(count), ack.status.value_or(1));
    if (ack.mode == SectorAckBehaviour::Mode::Held) {
        std::lock_guard lock(sectorMutex_);
        held_.push_back(std::move(packet));
        return;
    }
    // The ack becomes ready at now plus ackDelay plus extraDelay; e.g. the default 2 ms plus an
    // extra 3 ms gives 5 ms after the data arrived.
    queueIn(kBulkIn, std::move(packet), now() + options_.ackDelay + ack.extraDelay);
}

Reply SectorStorageDevice::requestRead(const usb::Transfer& transfer) {
    if (transfer.isIn()) return Reply::stall();
    const USHORT sectorNumber = transfer.setup.wIndex;
    const USHORT length = transfer.setup.wValue;
    SectorReadBehaviour read;
    {
        std::lock_guard lock(sectorMutex_);
        read = read_;
    }
    // A silent read succeeds but queues no packet.
    if (read.silent) return Reply::ok();
    const std::vector<UCHAR> stored = sector(sectorNumber);
    const ULONG chunk = dataPerPacket();
    std::vector<std::vector<UCHAR>> packets;
    // Splits length into chunks, the last one shorter; e.g. 1200 bytes at 507 per packet gives
    // offsets 0, 507 and 1014 carrying 507, 507 and 186 bytes. Bytes past the stored sector read
    // as zero, and length 0 yields no packets.
    for (ULONG offset = 0; offset < length; offset += chunk) {
        const ULONG n = std::min<ULONG>(chunk, length - offset);
        std::vector<UCHAR> data(n, 0);
        for (ULONG i = 0; i < n; ++i)
            if (offset + i < stored.size()) data[i] = stored[offset + i];
        // The offset field is offset plus offsetShift, cut to 16 bits.
        packets.push_back(dataPacket(read.sector.value_or(sectorNumber), USHORT(offset + read.offsetShift.value_or(0)),
                                     data));
    }
    // An index may appear in order more than once and is then sent again; indexes past the end or
    // listed in drop are skipped, and a duplicate copy follows its packet directly.
    std::vector<size_t> order = read.order;
    if (order.empty())
        for (size_t i = 0; i < packets.size(); ++i) order.push_back(i);
    // Every packet of one read shares the same ready time, now plus readDelay.
    const sim::Time readyAt = now() + options_.readDelay;
    for (size_t index : order) {
        if (index >= packets.size() || listed(read.drop, index)) continue;
        queueIn(kBulkIn, packets[index], readyAt);
        if (listed(read.duplicate, index)) queueIn(kBulkIn, packets[index], readyAt);
    }
    return Reply::ok();
}

std::shared_ptr<SectorStorageDevice> MakeSectorStorageDevice(SectorStorageOptions options) {
    const ProductDeviceFacts* facts = FindProductDevice(0x1002);
    // A catalogue without the row is treated as a logic error rather than a device fault.
    if (facts == nullptr) throw std::logic_error("the catalogue has no sector-storage controller");
    GenericBulkOptions bus = GenericOptionsFor(*facts);
    // The catalogue's bus options replace the caller's, except for the serial, which is kept from
    // the options passed in.
    bus.serial = options.family.bus.serial;
    options.family.bus = bus;
    options.family.captureId = facts->answerPacketId;
    // streamLength32 is true only when the catalogue's echo payload offset is 8; a missing unlock
    // answer becomes 0.
    options.family.streamLength32 = facts->echoPayloadOffset == 8;
    options.family.echoPayloadLength = facts->echoPayloadLength;
    options.family.unlockAnswer = facts->unlockAnswer.value_or(0);
    options.flash = CatalogueFlashOptions(*facts, options.flash);
    return std::make_shared<SectorStorageDevice>(std::move(options));
}

}  // namespace devices
