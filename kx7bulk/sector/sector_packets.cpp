// The continuous reader's hook for the sector-storage product: write
// acknowledgements (type 7) and read data (type 6) from the bulk IN pipe.
// Runs at DISPATCH_LEVEL for every packet, in the device's order.
#include <cstring>

#include "kx7bulk/sector/sector_internal.h"
#include "platform/wdf/memory.h"

namespace kx7bulk {

using namespace sector;

namespace {

USHORT word(const UCHAR* p) { return USHORT(p[0] | (p[1] << 8)); }

void acknowledgement(PFDO_DATA fdo, const UCHAR* packet) {
    SECTOR_STORAGE& s = storageOf(fdo);
    const USHORT sectorNumber = word(packet + 1);
    const USHORT count = word(packet + 3);
    const USHORT status = word(packet + 5);
    if (sectorNumber > MaxSector(fdo)) return;
    SECTOR_WRITE* write = nullptr;
    bool owned = false;
    {
        QueuedLockHold hold(&s.writeLock);
        write = UnlinkWriteOfSector(s, sectorNumber);
        if (write == nullptr) {
            // None of the worker's: a direct block write's, perhaps.
            ReleaseDirectWrite(s, sectorNumber);
        } else {
            owned = OwnWrite(s, write);
        }
    }
    if (write == nullptr) {
        WakeWorker(fdo);
        return;
    }
    // Not owned: parked for its cancel routine.
    if (owned) {
        write->written = count;
        write->deviceStatus = status;
        if (count == write->length && status == 1) FinishWrite(fdo, write, kResultDone);
        else if (RetryAllowed(fdo, &write->retries, true)) RequeueWrite(fdo, write);
        else FinishWrite(fdo, write, count == write->length ? kResultWriteDeviceStatus : kResultWriteDeviceLength);
    }
    WakeWorker(fdo);
}

void data(PFDO_DATA fdo, const UCHAR* packet, ULONG length) {
    SECTOR_STORAGE& s = storageOf(fdo);
    const USHORT sectorNumber = word(packet + 1);
    const ULONG offset = word(packet + 3);
    const ULONG bytes = length - kDataPacketHeader;
    SectorCounter rejected = kSectorCounterCount;
    SECTOR_READ* done = nullptr;
    bool owned = false;
    {
        QueuedLockHold hold(&s.readLock);
        SECTOR_READ* read = s.currentRead;
        if (read == nullptr || read->stage < kReadAddressSent) rejected = badStateRec;
        else if (sectorNumber > MaxSector(fdo)) rejected = numDevInvSecNum;
        else if (bytes == 0) rejected = numDevBadZData;
        else if (sectorNumber != read->sector) rejected = numDevMisSecNum;
        // Bounded by the read's own length, not only by the largest one: the
        // received count can then never pass the length asked for.
        else if (offset + bytes > MaxLength(fdo) || offset + bytes > read->length) rejected = numDevBadOffset;
        else {
            if (read->stage < kReadReceiving) read->stage = kReadReceiving;
            std::memcpy(read->buffer + offset, packet + kDataPacketHeader, bytes);
            // A byte received twice (a doubled packet) counts once.
            for (ULONG i = offset; i < offset + bytes; ++i) {
                const UCHAR bit = UCHAR(1u << (i % 8));
                if ((read->have[i / 8] & bit) == 0) {
                    read->have[i / 8] |= bit;
                    ++read->received;
                }
            }
            if (read->received == read->length) {
                read->stage = kReadDone;
                s.currentRead = nullptr;
                done = read;
                owned = OwnRead(s, read);
            }
        }
    }
    if (rejected != kSectorCounterCount) Count(fdo, rejected);
    if (done != nullptr && owned) FinishRead(fdo, done, kResultDone);
    WakeWorker(fdo);
}

}  // namespace

void EvtUsbBulkPipeReadCompleteKoltRimDevice(WDFUSBPIPE, WDFMEMORY buffer, ULONG length, WDFDEVICE device) {
    std::size_t size = 0;
    const auto* packet = static_cast<const UCHAR*>(WdfMemoryGetBuffer(buffer, &size));
    if (packet == nullptr) return;
    if (length > size) length = ULONG(size);
    if (length == 0) return;
    PFDO_DATA fdo = FdoGetData(device);
    if (packet[0] == kAckPacketType && length >= kAckPacketMinimum) acknowledgement(fdo, packet);
    else if (packet[0] == kDataPacketType && length >= kDataPacketHeader) data(fdo, packet, length);
}

}  // namespace kx7bulk
