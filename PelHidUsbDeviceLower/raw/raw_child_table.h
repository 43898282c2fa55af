// Who the raw child of each product is (its device ID, whose GUID is also
// its class, and its location text) and which device interfaces its
// preparation registers, with the product and version the raw channel
// reports in place of the device descriptor's.
#pragma once

#include <string_view>

#include "platform/core/guid.h"
#include "platform/core/types.h"

namespace pelhid {

struct RawChildIdentity {
    ULONG productCode;
    USHORT productId;  // 0: any
    std::u16string_view deviceId;
    std::u16string_view location;
};

enum class SharedInterface { Always, IfReadSucceeded, Never, IfBcdDevice0200 };

struct RawChildInterfaces {
    ULONG productCode;
    USHORT productId;  // 0: any
    SharedInterface shared;
    GUID productInterface;
    bool wheelInterface;
    USHORT overrideProductId;  // 0: none (the vendor override goes with it)
    USHORT overrideVersion;    // 0: none
};

inline constexpr GUID kRawSharedInterface = core::guid("{D9AD6106-BE47-FF95-74C1-7E68BC8DC766}");
inline constexpr GUID kRawWheelInterface = core::guid("{4F63E5C8-0628-657D-F7FC-63170C812A59}");
inline constexpr USHORT kOverrideVendorId = 0x3A9C;

// Null for products without a raw child (33, an unlisted product ID).
const RawChildIdentity* RawChildIdentityFor(ULONG productCode, USHORT productId);
// Null for products whose child registers nothing of its own.
const RawChildInterfaces* RawChildInterfacesFor(ULONG productCode, USHORT productId);

// The class GUID that opens a device ID ("{...}\Name").
GUID RawChildClassOf(std::u16string_view deviceId);

}  // namespace pelhid
