// Writing single flash blocks of a second-family device and runs of them:
// each block is framed by the set-address request (0x0D) and the commit
// (0x01), its packets sent on bulk OUT and, unless the product writes
// without echoes, every packet's echo awaited.
//
// Both take the stream mutex and raise the firmware-operation counter, so a
// block write from an application never overlaps an update, an erase or a
// memory read of the same device (nor shares their echo capture).
#pragma once

#include "kx7bulk/update/update_records.h"
#include "platform/wdf/types.h"

namespace kx7bulk {

inline constexpr ULONG kSectorRecordTag = MakeTag("h5ds");
// What the block write allocates per block: the record up to its processor field.
inline constexpr ULONG kSectorWriteRecordBytes = 4104;
inline constexpr ULONG kSectorRequestTimeoutMs = 500;
inline constexpr ULONG kEchoWaitSliceMs = 50;
inline constexpr ULONG kEchoDeadlineMs = 1000;

// Writes one block (record->length must equal flashBlockSize) of `processor`.
// *bytesWritten counts only what the device took; with "FailSectorNoInput"
// only the echoed packets. A failed send, a failed request, a block the
// device took short or echoes missing (STATUS_UNSUCCESSFUL) are failures. Refusals before anything is
// sent: STATUS_INVALID_DEVICE_STATE for a product without a usable block
// size or a block that is not whole bulk OUT packets, STATUS_INVALID_PARAMETER
// for a wrong length, alignment, range or processor index.
NTSTATUS WriteBulkSector(WDFDEVICE device, ULONG processor, ULONG imageType, const SECTOR_WRITE_RECORD* record,
                         PULONG bytesWritten);

// Writes `length` bytes from `startAddress` on, block by block, stopping at
// the first failure or short block; *bytesWritten counts the whole blocks
// written. Length 0 writes nothing and succeeds.
NTSTATUS WriteBulkSectionData(WDFDEVICE device, ULONG processor, ULONG startAddress, const UCHAR* data,
                              ULONG length, PULONG bytesWritten);

}  // namespace kx7bulk
