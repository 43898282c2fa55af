// The descriptor serial: a 64-bit number made from the device's serial-number
// string descriptor, read at prepare-hardware and kept in the device context.
#pragma once

#include "platform/core/types.h"

namespace kx7bulk {

// The string buffer prepare-hardware reads the descriptor into: 256 bytes.
// No scan of the string goes further, terminated or not.
inline constexpr ULONG kSerialStringMaxChars = 256 / sizeof(WCHAR);

// High 32 bits: the hexadecimal value of four characters of the string, the
// first four, or the four after the first when both bytes of the first
// character are non-zero (the descriptor's length and type word when the
// caller hands over the whole descriptor). Low 32 bits: the hexadecimal value
// of the string as given from its fifth character on (no skip). A value is
// read up to the first character that is not a hexadecimal digit and keeps
// its low 32 bits when longer; no digits give 0. A null or empty string gives
// 0, and so does a part that would start past the string's end.
ULONG64 DescriptorSerialFromString(const WCHAR* serialString);

}  // namespace kx7bulk
