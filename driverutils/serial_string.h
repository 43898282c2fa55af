// The 64-bit serial number a device's USB serial-number string gives (the
// HID filter and the bus driver read it the same way): the high half from
// the first four characters (or characters 2 to 5 when the first character
// has both its bytes non-zero), the low half from the fifth character on,
// each read as hexadecimal up to its first non-hex character. A half that
// cannot be read keeps 0x0BADF00D, and when the high half cannot be read the
// low half is not read either.
#pragma once

#include <optional>
#include <string_view>

#include "platform/core/types.h"

namespace driverutils {

inline constexpr ULONG kUnreadSerialHalf = 0x0BADF00D;
inline constexpr std::size_t kSerialStringUnits = 255;

// Hexadecimal digits from the start of `text` up to the first other
// character, modulo 2^32; a text without digits reads as 0. An empty text
// cannot be read.
std::optional<ULONG> ReadHexPrefix(std::u16string_view text);

ULONG64 SerialFromSerialString(std::u16string_view serialString);

}  // namespace driverutils
