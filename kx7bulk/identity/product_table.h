// The products this driver serves: each USB product ID with its product
// code and the device-interface GUID the device is published under, in the
// order the hardware-ID match tries them (the first match wins, and the
// order matters because product IDs are matched as substrings). Codes 13
// and 26 have a GUID but no product ID: no device is ever identified as
// one of them.
#pragma once

#include <optional>
#include <span>

#include "platform/core/guid.h"
#include "platform/core/types.h"

namespace kx7bulk {

inline constexpr USHORT kVendorId = 0x3A9C;        // the maker's vendor ID
inline constexpr USHORT kParentVendorId = 0x5B21;  // accepted from device descriptors only

inline constexpr ULONG kProductCodeUnknown = 0;
inline constexpr ULONG kLastProductCode = 31;

struct ProductRow {
    USHORT productId;  // 0: a code without a product ID
    ULONG productCode;
    GUID interfaceGuid;
};

// Every row, the identifiable ones in match order, then codes 13 and 26.
std::span<const ProductRow> productTable();
// The rows a hardware ID is matched against, in match order.
std::span<const ProductRow> identifiableProducts();

// The primary device-interface GUID of a product code, if it has one.
std::optional<GUID> InterfaceGuidFor(ULONG productCode);

// The second device interface some devices are published under.
inline constexpr GUID kDfuRomCompanionInterfaceGuid = core::guid("{4A18DEDB-926B-8FF8-9681-3B5D7E8A0D28}");
inline constexpr GUID kSharedInterfaceGuid = core::guid("{D9AD6106-BE47-FF95-74C1-7E68BC8DC766}");
// What the DFU ROM companion answers when it is the maker's ROM loader:
// vendor 0x3A9C, product 0xD010.
inline constexpr ULONG kDfuRomCompanionId = 0xD0103A9C;
// The second interface of a product code; `companionAnswer` is what a DFU
// ROM companion answered (0 when none was asked), consulted only for
// profiles that have one.
std::optional<GUID> SecondInterfaceGuidFor(ULONG productCode, bool hasDfuRomCompanion, ULONG companionAnswer);

}  // namespace kx7bulk
