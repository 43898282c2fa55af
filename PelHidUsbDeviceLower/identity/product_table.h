// The products the filter serves, with the filter's own product codes, and
// how a device's hardware IDs name one of them. Each hardware-ID string is
// tried against every row in order before the next string; a row matches
// when the string holds the vendor digits and the row's product text both in
// upper case, or both in lower case (plain substring tests, so a revision
// such as "REV_0405" can match an earlier row: that order is the driver's).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

namespace pelhid {

inline constexpr USHORT kVendorId = 0x3A9C;
inline constexpr ULONG kProductCodeUnknown = 0;

struct ProductRow {
    std::u16string_view productText;  // upper case, as matched
    ULONG productCode;
    USHORT productId;
    USHORT revision;  // 0 unless the text names one
};

struct ProductIdentity {
    ULONG productCode;
    USHORT vendorId;
    USHORT productId;
    USHORT revision;
};

std::span<const ProductRow> productTable();

// One hardware-ID string against the table; nothing when no row matches.
std::optional<ProductIdentity> MatchHardwareId(std::u16string_view hardwareId);

// A multi-string (strings each NUL-terminated, an empty one ends it) of at
// most `units` units: the first string that matches decides. A string
// shorter than two characters ends the scan, as does the end of the buffer;
// no match is STATUS_UNSUCCESSFUL.
NTSTATUS LookupProductFromHardwareIds(PCWSTR multiString, std::size_t units, ProductIdentity* identity);

// Code 12 by the wheel type the device reports (byte 7 of its answer);
// any other type keeps 12.
ULONG RefineWheelBaseProductCode(UCHAR wheelType);
// Code 33 by the device's bcdDevice; other values keep 33.
ULONG RefineRimProductCode(USHORT bcdDevice);

inline constexpr ULONG kProductCodeWheelBase = 12;
inline constexpr ULONG kProductCodeUnknownRim = 33;

// Whether the interrupt pipes are recorded from the select-configuration
// result when the registry says nothing.
ULONG DefaultGetUsbPipes(ULONG productCode);

}  // namespace pelhid
