// Repairing a classic device's stored firmware checksum that reads blank
// (erased): the checksum is computed again from the application's flash and
// written back. The outcome goes to the event log.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// Result codes of the repair (0: repaired, or nothing to do).
enum ChecksumRepairResult : ULONG {
    kRepairNoMemory = 4,
    kRepairEnterFailed = 12,
    kRepairWriteFailed = 15,
    kRepairNotWholeFrames = 16,
    kRepairReadFailed = 17,
    kRepairNoTransferLayout = 18,
    kRepairChecksumUnreadable = 22,
    kRepairChecksumNotBlank = 23,
    kRepairNotClassic = 24,
};

inline constexpr ULONG kEepromRewriteSucceeded = 0x4008000A;
inline constexpr ULONG kEepromRewriteFailed = 0xC008000B;

// Whether the stored checksum `value` (its four bytes, lowest first) is
// blank: every byte `mask` selects whole equals `blankByte`, and the mask
// selects at least one.
bool IsChecksumBlank(ULONG value, ULONGLONG mask, UCHAR blankByte);

// *result gets the result code; the event says success when the operation's
// status is a success ("Code:<result> status:<status>", both hexadecimal).
void WriteEEPROMBasedOnCurrentFW(WDFDEVICE device, PULONG result);

}  // namespace kx7bulk
