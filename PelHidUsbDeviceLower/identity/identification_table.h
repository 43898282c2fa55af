// What the filter does for each product when its hardware is prepared: the
// device interface it creates on the filter device (A), the one it registers
// on the physical device (B), and how it asks the device for its version and
// serial number (the identification read).
#pragma once

#include <optional>
#include <span>

#include "platform/core/guid.h"
#include "platform/core/types.h"

namespace pelhid {

enum class ReadKind {
    R1,  // feature report: serial from byte 8, flag bit 0 of byte 3, version bytes 6-7
    R2,  // feature report: ID byte 8, serial from byte 9, version bytes 6-7
    R3,  // feature report: no serial (all ones), two version words
    R4,  // feature report: version words only
    R5,  // feature report 0x00: version bytes 6-7 big-endian, flag byte 3
    W8,  // vendor request 0x56: wheel base with a rim serial of 8 bytes
    W4,  // vendor request 0x56: wheel base with a 32-bit serial
    W8OrW4ByBcdDevice,  // W8 for bcdDevice 0x0200, else W4
    RIM,  // wheel rim: nothing read
};

struct IdentificationRow {
    ULONG productCode;
    USHORT productId;  // 0: any
    GUID interfaceA;
    GUID interfaceB;
    ReadKind kind;
    UCHAR reportId;         // feature reads
    UCHAR firstWordOffset;  // R4
    UCHAR wordCount;        // R4 and the vendor reads
};

std::span<const IdentificationRow> identificationTable();

// The row for a product; nothing for codes without interfaces (12, 33, an
// unlisted product ID).
const IdentificationRow* IdentificationFor(ULONG productCode, USHORT productId);

}  // namespace pelhid
