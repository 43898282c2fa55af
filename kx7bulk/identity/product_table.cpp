/*
 * Holds every product row in one constexpr array and answers lookups over it by linear scans. The
 * first kIdentifiable rows carry a product ID and are handed out in array order for hardware-ID
 * matching. The trailing rows carry product ID 0, so they are reachable only through productTable
 * or a lookup by code. InterfaceGuidFor returns the GUID of the first row with a given code.
 * SecondInterfaceGuidFor chooses a second interface either from the code alone or from what a DFU
 * ROM companion answered.
 */
#include "kx7bulk/identity/product_table.h"

#include <array>

namespace kx7bulk {
namespace {

using core::guid;

// Match order | product ID | code | primary interface GUID.
constexpr std::array kProducts = {
    ProductRow{0x0401, 1, guid("{080F7E03-AC50-2949-2ACA-E79F82D3099F}")},
    ProductRow{0x0403, 2, guid("{5D605A2B-ACDE-99CD-D642-7B268923ACD9}")},
    ProductRow{0xB363, 3, guid("{72B4B28B-9DF6-8E69-1E00-F1EE51001ADD}")},
    ProductRow{0xB65F, 4, guid("{871D8DC2-84A4-1D1F-99D5-2A4E3BE2E87C}")},
    ProductRow{0xB661, 5, guid("{A7B202AB-A508-D235-DC97-C25799782590}")},
    ProductRow{0xB663, 6, guid("{E16C6003-9217-0626-43B0-757C9EA47E53}")},
    ProductRow{0xB670, 7, guid("{EF9547D2-97F6-D12F-E886-BABD7005A4D8}")},
    ProductRow{0xB66C, 8, guid("{110696FA-5EAB-CDFD-6465-9FA1A1C86F7F}")},
    ProductRow{0xB672, 9, guid("{7A42074F-34D0-E032-8484-F61D0EB5BCD1}")},
    ProductRow{0xB698, 27, guid("{20844F08-4532-877B-69FA-46D9E4217902}")},
    ProductRow{0xB676, 10, guid("{177E723D-5472-5488-B759-0F4320FF6E13}")},
    ProductRow{0xB67A, 11, guid("{72499E50-11FA-0F7C-B1DE-C06FD973EC23}")},
    ProductRow{0xB682, 11, guid("{72499E50-11FA-0F7C-B1DE-C06FD973EC23}")},
    ProductRow{0xB67D, 12, guid("{B616C29F-97F4-9C83-515C-89F5C6FE67AC}")},
    ProductRow{0xB680, 14, guid("{376CCD2D-56C8-BA33-2C0D-A108076E5769}")},
    ProductRow{0xB686, 15, guid("{30087E57-D3AE-C37D-2737-AF75BB00B297}")},
    ProductRow{0xB688, 16, guid("{07C8DC35-2BB9-88EF-DA4D-0E6D1611DB84}")},
    ProductRow{0xB68B, 17, guid("{01AF4F8C-3F16-194E-4152-999D694B1A94}")},
    ProductRow{0x1001, 19, guid("{4C4CA6E5-53DF-0170-68D5-3A93EC2A4872}")},
    ProductRow{0x1000, 18, guid("{52A85834-A660-5A3E-4557-D1D2F1127694}")},
    ProductRow{0xB690, 21, guid("{FA716EF6-BB7F-BF50-BE8B-1695477BD4A2}")},
    ProductRow{0xB694, 22, guid("{B9BFF2CA-04AD-DF60-9E32-A55D0F788D42}")},
    ProductRow{0xB699, 28, guid("{BD4B3C6F-CF81-FE73-92E3-FC906B1D8A81}")},
    ProductRow{0xB68E, 20, guid("{600BBED3-2529-B664-7C94-F588F8958F8B}")},
    ProductRow{0xB36F, 23, guid("{1335A2E8-3429-AC3E-4161-7A6A503CCD40}")},
    ProductRow{0xDFFF, 24, guid("{C1FD5914-2A89-1EA5-B893-BF0CD6BB0E57}")},
    ProductRow{0xD011, 25, guid("{29A1BBC5-5FFA-EBCF-E1FD-811E0B34646B}")},
    ProductRow{0xB371, 29, guid("{7B533E1F-9490-EE99-2E7B-CDCC393A4A10}")},
    ProductRow{0xB370, 30, guid("{6904E31B-2572-FDE3-5C89-6651583F70C2}")},
    ProductRow{0x1002, 31, guid("{80A35F54-96A7-3A6C-B1D0-75AC7537A69C}")},
    // Capability profiles only.
    ProductRow{0x0000, 13, guid("{2C95DAFF-0E4E-ED1F-27D0-5EF7A85DD668}")},
    ProductRow{0x0000, 26, guid("{CE2FED1C-A7A4-8D46-90C0-7DDDA8985B5E}")},
};
// The number of leading rows that carry a product ID. Adding or removing an identifiable row means
// changing this count, and the static_assert below checks it against the table.
constexpr std::size_t kIdentifiable = 30;
// This fails the build unless the boundary sits exactly between the last row with a nonzero
// product ID and the first row whose product ID is 0. It checks only those two rows.
static_assert(kProducts[kIdentifiable - 1].productId != 0 && kProducts[kIdentifiable].productId == 0);

}  // namespace

std::span<const ProductRow> productTable() { return kProducts; }

// Gives the first 30 rows. Rows with product ID 0 fall outside the span, so no hardware ID can
// ever match codes 13 or 26.
std::span<const ProductRow> identifiableProducts() { return std::span(kProducts).first(kIdentifiable); }

std::optional<GUID> InterfaceGuidFor(ULONG productCode) {
    // The first match wins. Code 11 appears twice (0xB67A and 0xB682) with the same GUID, so
    // either row gives the same answer. A code with no row, such as kProductCodeUnknown, gives
    // nullopt.
    for (const ProductRow& row : kProducts) {
        if (row.productCode == productCode) return row.interfaceGuid;
    }
    return std::nullopt;
}

// The code checks come before the companion check. Code 25 borrows code 24's primary GUID, and
// code 31 always gets the shared GUID whatever the companion answered. For any other code, for
// example 5 with a companion that answered 0, the result is nullopt.
std::optional<GUID> SecondInterfaceGuidFor(ULONG productCode, bool hasDfuRomCompanion, ULONG companionAnswer) {
    if (productCode == 25) return InterfaceGuidFor(24);
    if (productCode == 31) return kSharedInterfaceGuid;
    if (hasDfuRomCompanion && companionAnswer == kDfuRomCompanionId) return kDfuRomCompanionInterfaceGuid;
    return std::nullopt;
}

}  // namespace kx7bulk
