// The fixed product names the filter gives its devices in place of the
// product string the device reports (codes 4, 5, 7 and 10 keep their own).
#pragma once

#include <optional>
#include <string_view>

#include "platform/core/types.h"

namespace pelhid {

inline constexpr std::u16string_view kRimProductName = u"QZ Wheel rim";

// Nothing: keep the device's string. An empty name clears it (a two-product
// code with another product ID).
std::optional<std::u16string_view> FixedProductName(ULONG productCode, USHORT productId);

}  // namespace pelhid
