// What applications exchange with the sector storage: the read and write
// requests and their result records (little-endian, byte-exact), the
// result codes, and the counters of every outcome in the order the
// statistics lines name them.
#pragma once

#include <cstddef>

#include "platform/core/types.h"

namespace kx7bulk::sector {

inline constexpr ULONG kSectorDataBytes = 16384;

#pragma pack(push, 1)
struct SECTOR_READ_REQUEST {
    ULONG tag;  // echoed in the result
    ULONG sector;
    ULONG length;
    ULONG reserved12;
    ULONG keptValue;
    UCHAR unread[36];
};
struct SECTOR_READ_RESULT {
    ULONG tag;
    ULONG sector;
    UCHAR data[kSectorDataBytes];
    ULONG length;
    ULONG received;
    USHORT reserved;
    USHORT padding;
    ULONG result;
};
struct SECTOR_WRITE_REQUEST {
    ULONG tag;
    ULONG sector;
    ULONG length;
    UCHAR data[kSectorDataBytes];
    ULONG reserved16396;
    ULONG keptValue;
    UCHAR unread[36];
};
struct SECTOR_WRITE_RESULT {
    ULONG tag;
    ULONG sector;
    ULONG length;
    ULONG written;  // as the device reported it
    USHORT deviceStatus;
    USHORT padding;
    ULONG result;
};
#pragma pack(pop)

static_assert(offsetof(SECTOR_READ_REQUEST, keptValue) == 16);
static_assert(sizeof(SECTOR_READ_REQUEST) == 56);
static_assert(offsetof(SECTOR_READ_RESULT, data) == 8);
static_assert(offsetof(SECTOR_READ_RESULT, length) == 16392);
static_assert(offsetof(SECTOR_READ_RESULT, received) == 16396);
static_assert(offsetof(SECTOR_READ_RESULT, reserved) == 16400);
static_assert(offsetof(SECTOR_READ_RESULT, result) == 16404);
static_assert(sizeof(SECTOR_READ_RESULT) == 16408);
static_assert(offsetof(SECTOR_WRITE_REQUEST, data) == 12);
static_assert(offsetof(SECTOR_WRITE_REQUEST, keptValue) == 16400);
static_assert(sizeof(SECTOR_WRITE_REQUEST) == 16440);
static_assert(offsetof(SECTOR_WRITE_RESULT, written) == 12);
static_assert(offsetof(SECTOR_WRITE_RESULT, deviceStatus) == 16);
static_assert(offsetof(SECTOR_WRITE_RESULT, result) == 20);
static_assert(sizeof(SECTOR_WRITE_RESULT) == 24);

// The minimum buffers of the two queueing codes.
inline constexpr ULONG kReadRequestBytes = sizeof(SECTOR_READ_REQUEST);
inline constexpr ULONG kReadResultBytes = sizeof(SECTOR_READ_RESULT);
inline constexpr ULONG kWriteRequestBytes = sizeof(SECTOR_WRITE_REQUEST);
inline constexpr ULONG kWriteResultBytes = sizeof(SECTOR_WRITE_RESULT);

enum SectorResult : ULONG {
    kResultInProgress = 0x1000,
    kResultDone = 0x1001,
    kResultWriteStepTimeout = 0x1002,
    kResultWriteCancelled = 0x1003,
    kResultWriteNoMemory = 0x1004,
    kResultWriteBadSector = 0x1006,
    kResultWriteBadLength = 0x1007,
    kResultWriteShortTransfer = 0x1008,
    kResultWriteDeviceLength = 0x1009,
    kResultWriteDataGone = 0x100A,
    kResultWriteRequeueFailed = 0x100B,
    kResultWriteDeviceStatus = 0x100C,
    kResultWriteAddressFailed = 0x100D,
    kResultWriteOverallTimeout = 0x100E,
    kResultWriteDuplicate = 0x100F,
    kResultWriteTransferFailed = 0x1010,
    kResultWriteNotCancelable = 0x1011,
    kResultReadTimeout = 0x1012,
    kResultReadCancelled = 0x1013,
    kResultReadRequeueFailed = 0x1015,
    kResultReadBadSector = 0x1016,
    kResultReadBadLength = 0x1017,
    kResultReadNotCancelable = 0x1018,
    kResultReadStartFailed = 0x1019,
};

// The counters, in the order of the statistics lines; 0x2220B4 returns
// them as 32-bit words in this order, then zeros to 480 bytes.
enum SectorCounter : ULONG {
    numQueuedWr,
    numSucWr,
    numTimeO,
    numTimeOBW,
    numCanc,
    numAllocF,
    numWrQF,
    numBadWrSect,
    numBadSecWrBLen,
    numDupWrAdInQ,
    numBadUrbRecBufLen,
    numBadDevRecBufLen,
    numBadDevRepF,
    numBsRQWrF,
    numRQWrF,
    numChBwBadLen,
    numUrbFWr,
    numWrNoCanMkCan,
    numQReadRequests,
    numReadCan,
    numRQReadF,
    numReadTOUT,
    numBadSectorRead,
    numBadBufLenRead,
    numReadMkCanF,
    numFailStartRead,
    numGoodReads,
    numDevBadZData,
    numDevBadOffset,
    numDevInvSecNum,
    numDevMisSecNum,
    badStateRec,
    kSectorCounterCount,
};
static_assert(kSectorCounterCount == 32);
inline constexpr ULONG kSectorStatisticsBytes = 480;
static_assert(kSectorCounterCount * sizeof(ULONG) <= kSectorStatisticsBytes);

// The counter a result code counts in (kSectorCounterCount: none).
SectorCounter CounterForResult(ULONG result, bool write);

// The device's packets on bulk IN.
inline constexpr UCHAR kAckPacketType = 7;
inline constexpr ULONG kAckPacketMinimum = 7;
inline constexpr UCHAR kDataPacketType = 6;
inline constexpr ULONG kDataPacketHeader = 5;

// The vendor requests.
inline constexpr UCHAR kRequestAnnounceWrite = 0x0E;
inline constexpr UCHAR kRequestRead = 0x0F;
inline constexpr ULONG kAnnounceAnswerBytes = 4;

}  // namespace kx7bulk::sector
