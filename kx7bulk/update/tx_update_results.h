// The update result codes of the second update family that the flash
// programming and the update report (0x400001 is success). The codes of the
// file stage are in firmware_file.h.
#pragma once

#include "platform/core/types.h"

namespace kx7bulk::tx_result {

inline constexpr ULONG kSetAddressFailed = 0x400000;
inline constexpr ULONG kSuccess = 0x400001;
inline constexpr ULONG kCommitFailed = 0x400002;
inline constexpr ULONG kNoMemory = 4;  // shared with the classic family (the erase)
inline constexpr ULONG kBadLength = 0x400007;
inline constexpr ULONG kRunSendFailed = 0x400009;
inline constexpr ULONG kWrongTag = 0x40000D;
inline constexpr ULONG kWrongFamily = 0x40000F;
inline constexpr ULONG kChecksumWrong = 0x400010;
inline constexpr ULONG kImageTooOld = 0x40001B;
inline constexpr ULONG kBadStartAddress = 0x40001D;
inline constexpr ULONG kSmallDeviceNeedsBootloaderImage = 0x40001E;
inline constexpr ULONG kPayloadNotWholePackets = 0x40001F;
inline constexpr ULONG kBlockNotWholePackets = 0x400020;
inline constexpr ULONG kMemoryReadFailed = 0x400021;
inline constexpr ULONG kCompareOutOfRange = 0x400022;
inline constexpr ULONG kFinishWithoutEepromFlag = 0x400023;
inline constexpr ULONG kRunPastPayload = 0x400024;
inline constexpr ULONG kVerifyReadFailed = 0x400025;
inline constexpr ULONG kVerifyStillDiffers = 0x400026;
inline constexpr ULONG kEchoStillDiffers = 0x400027;
inline constexpr ULONG kImageTypeRefused = 0x40002C;
inline constexpr ULONG kVersionRefused = 0x40002D;
inline constexpr ULONG kNoBlockSize = 0x40002E;
inline constexpr ULONG kUpdatesNotSupported = 0x400031;
inline constexpr ULONG kModuleRevisionUnknown = 0x40004F;
inline constexpr ULONG kSelectFailed = 0x400051;
inline constexpr ULONG kSelectFailedAfterPrevious = 0x400052;
inline constexpr ULONG kProcessorOutOfRange = 0x400053;
inline constexpr ULONG kOtherProcessorsFile = 0x400054;
inline constexpr ULONG kBulkModeQueryFailed = 0x400055;
inline constexpr ULONG kNotInBulkMode0 = 0x400056;

}  // namespace kx7bulk::tx_result
