// The sector storage's event-log lines: one per finished request while
// verbose logging is on for its direction (queued as 64-byte elements and
// written by the worker), and the eleven statistics lines.
#include <cstdio>
#include <cstring>

#include "driverutils/event_log.h"
#include "kx7bulk/sector/sector_internal.h"
#include "kx7bulk/device/statistics_persistence.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

using namespace sector;

namespace sector {

namespace {

// One finished request's line.
struct LOG_ELEMENT {
    // Must stay the first member. The lists hold pointers to it, and serviceElements and
    // FreeLogElements treat a removed ListLink pointer as the element itself.
    ListLink link;
    ULONG tag;
    ULONG sector;
    ULONG length;
    ULONG bytes;  // written or read
    // Stays zero for reads, since LogRead never sets it.
    ULONG deviceStatus;
    // The SectorResult the request ended with; it is printed as DREC in the line.
    ULONG result;
    ULONG stage;
    ULONG retries;
    ULONG retryLimit;
    // Pads the element to 64 bytes. With 36 bytes of ULONGs and these 12, the link must take 16
    // bytes for the static_assert below to hold.
    UCHAR reserved[12];
};
static_assert(sizeof(LOG_ELEMENT) == 64);

// Includes the terminator, so a line holds at most 159 characters and snprintf cuts longer text
// there.
inline constexpr std::size_t kLineChars = 160;

// Widens each byte to a WCHAR by value, so only ASCII comes out as written. A 200-character text
// is logged as its first 159 characters.
void logLine(PFDO_DATA fdo, const char* text) {
    WCHAR line[kLineChars];
    std::size_t i = 0;
    for (; text[i] != '\0' && i + 1 < kLineChars; ++i) line[i] = WCHAR(UCHAR(text[i]));
    line[i] = 0;
    driverutils::kx7utils_LogEvent(fdo->wdmDevice, kReleaseStatisticsMessageId, line, 0);
}

// Copies the values into a fresh pool element and appends it under the log lock, so the worker
// logs lines in the order the requests finished.
void queueElement(PFDO_DATA fdo, ListLink* list, const LOG_ELEMENT& values) {
    // An element that cannot be had only loses its line.
    auto* element = static_cast<LOG_ELEMENT*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(LOG_ELEMENT), kSectorLogTag));
    if (element == nullptr) return;
    *element = values;
    SECTOR_STORAGE& s = storageOf(fdo);
    QueuedLockHold hold(&s.logLock);
    ListInsertTail(list, &element->link);
}

// Removes one element at a time under the log lock and formats and logs it outside, so the lock is
// never held across the event-log call. Elements appended meanwhile are taken by the same loop.
// The format must consume nine values in this order: tag, sector, length, bytes, result, device
// status, stage, retries, retry limit.
void serviceElements(PFDO_DATA fdo, ListLink* list, const char* format) {
    SECTOR_STORAGE& s = storageOf(fdo);
    for (;;) {
        LOG_ELEMENT* element;
        {
            QueuedLockHold hold(&s.logLock);
            element = reinterpret_cast<LOG_ELEMENT*>(ListRemoveHead(list));
        }
        if (element == nullptr) return;
        char text[kLineChars];
        std::snprintf(text, sizeof(text), format, element->tag, element->sector, element->length, element->bytes,
                      element->result, element->deviceStatus, element->stage, element->retries, element->retryLimit);
        logLine(fdo, text);
        ExFreePoolWithTag(element, kSectorLogTag);
    }
}

ULONG counter(PFDO_DATA fdo, SectorCounter which) {
    // An atomic read: exchanging 0 for 0 leaves the counter as it was, whatever its value.
    return ULONG(InterlockedCompareExchange(&storageOf(fdo).counters[which], 0, 0));
}

}  // namespace

// The ninth value of a line is the direction's retry limit, after the
// retry count ("retries/limit").
void LogWrite(PFDO_DATA fdo, ULONG tag, ULONG sector, ULONG length, ULONG written, USHORT deviceStatus, ULONG stage,
              ULONG retries, ULONG result) {
    // With verbose logging off nothing is allocated. The limit recorded is the parameter's value
    // at completion time.
    if (fdo->parameters.bulkFsWriteVerboseLogEvents == 0) return;
    LOG_ELEMENT element{};
    element.tag = tag;
    element.sector = sector;
    element.length = length;
    element.bytes = written;
    element.deviceStatus = deviceStatus;
    element.result = result;
    element.stage = stage;
    element.retries = retries;
    element.retryLimit = fdo->parameters.bulkFsWriteRetries;
    queueElement(fdo, &storageOf(fdo).writeLog, element);
}

void LogRead(PFDO_DATA fdo, ULONG tag, ULONG sector, ULONG length, ULONG received, ULONG stage, ULONG retries,
             ULONG result) {
    // The device status stays zero from the value-initialisation below, so read lines always show
    // DEC:0x0.
    if (fdo->parameters.bulkFsReadVerboseLogEvents == 0) return;
    LOG_ELEMENT element{};
    element.tag = tag;
    element.sector = sector;
    element.length = length;
    element.bytes = received;
    element.result = result;
    element.stage = stage;
    element.retries = retries;
    element.retryLimit = fdo->parameters.bulkFsReadRetries;
    queueElement(fdo, &storageOf(fdo).readLog, element);
}

void ServiceAllQueuedBulkFsWriteLogEventElements(PFDO_DATA fdo) {
    serviceElements(fdo, &storageOf(fdo).writeLog,
                    "WRFS: Seq:%u Sn:%u Ln:%u, Wrote:%u, DREC:0x%X, DEC:0x%X, S:%u, %u/%u");
}

void ServiceAllQueuedBulkFsReadLogEventElements(PFDO_DATA fdo) {
    serviceElements(fdo, &storageOf(fdo).readLog, "RDFS: Seq:%u Sn:%u Ln:%u, Read:%u, DREC:0x%X, DEC:0x%X, S:%u, %u/%u");
}

// Discards the queued lines without logging them. Each link is freed as its element, which works
// because the link is the element's first member.
void FreeLogElements(PFDO_DATA fdo) {
    SECTOR_STORAGE& s = storageOf(fdo);
    for (ListLink* list : {&s.writeLog, &s.readLog}) {
        for (;;) {
            ListLink* element;
            {
                QueuedLockHold hold(&s.logLock);
                element = ListRemoveHead(list);
            }
            if (element == nullptr) break;
            ExFreePoolWithTag(element, kSectorLogTag);
        }
    }
}

}  // namespace sector

// Writes eleven lines, seven for writes and four for reads. Each counter is read on its own, so
// while requests are running the values are not one snapshot.
void WriteBulkFsStatsToEventLog(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    auto c = [fdo](SectorCounter which) { return sector::counter(fdo, which); };
    char text[sector::kLineChars];
    auto line = [&](const char* format, auto... values) {
        std::snprintf(text, sizeof(text), format, values...);
        sector::logLine(fdo, text);
    };
    line("WR bfs1_7 numQueuedWr:%u, numSucWr:%u", c(numQueuedWr), c(numSucWr));
    line("WR bfs2_7 numTimeO:%u, numTimeOBW:%u", c(numTimeO), c(numTimeOBW));
    line("WR bfs3_7 numCanc:%u, numAllocF:%u, numWrQF:%u", c(numCanc), c(numAllocF), c(numWrQF));
    line("WR bfs4_7 numBadWrSect:%u, numBadSecWrBLen:%u, numDupWrAdInQ:%u", c(numBadWrSect), c(numBadSecWrBLen),
         c(numDupWrAdInQ));
    line("WR bfs5_7 numBadUrbRecBufLen:%u, numBadDevRecBufLen:%u,  numBadDevRepF:%u", c(numBadUrbRecBufLen),
         c(numBadDevRecBufLen), c(numBadDevRepF));
    line("WR bfs6_7 numBsRQWrF:%u, numRQWrF:%u", c(numBsRQWrF), c(numRQWrF));
    line("WR bfs7_7 numChBwBadLen:%u, numUrbFWr:%u, numWrNoCanMkCan:%u", c(numChBwBadLen), c(numUrbFWr),
         c(numWrNoCanMkCan));
    line("RD bfs1_4 numQReadRequests:%u, numReadCan:%u, numRQReadF:%u", c(numQReadRequests), c(numReadCan),
         c(numRQReadF));
    line("RD bfs2_4 numReadTOUT:%u, numBadSectorRead:%u, numBadBufLenRead:%u", c(numReadTOUT), c(numBadSectorRead),
         c(numBadBufLenRead));
    line("RD bfs3_4 numReadMkCanF:%u, numFailStartRead:%u, numGoodReads:%u", c(numReadMkCanF), c(numFailStartRead),
         c(numGoodReads));
    line("RD bfs4_4 numDevBadZData:%u, numDevBadOffset:%u, numDevInvSecNum:%u, numDevMisSecNum:%u, badStateRec:%u",
         c(numDevBadZData), c(numDevBadOffset), c(numDevInvSecNum), c(numDevMisSecNum), c(badStateRec));
}

// Word i goes to bytes 4*i to 4*i+3 in native byte order. The 32 counters fill bytes 0 to 127
// (badStateRec at 124), and the rest of the 480 bytes stays zero.
void CopySectorStatistics(PFDO_DATA fdo, UCHAR (&out)[kSectorStatisticsBytes]) {
    std::memset(out, 0, sizeof(out));
    for (ULONG i = 0; i < kSectorCounterCount; ++i) {
        const ULONG value = sector::counter(fdo, SectorCounter(i));
        std::memcpy(out + i * sizeof(ULONG), &value, sizeof(value));
    }
}

void ResetSectorStatistics(PFDO_DATA fdo) {
    // Each counter is zeroed on its own, so an increment racing with the loop may land before or
    // after its counter's reset.
    for (ULONG i = 0; i < kSectorCounterCount; ++i) InterlockedExchange(&storageOf(fdo).counters[i], 0);
}

}  // namespace kx7bulk
