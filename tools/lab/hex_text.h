// Bytes as hexadecimal text and back: the state file's short memory runs,
// the byte fields the lab prints, the bytes a person gives on the command
// line; and the numbers a person types (decimal, or hexadecimal with 0x).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"

namespace lab {

// Two lower-case digits a byte, nothing between them.
std::string formatHex(std::span<const UCHAR> bytes);
// Nothing when the text is not an even count of hexadecimal digits
// (spaces between the bytes are allowed).
std::optional<std::vector<UCHAR>> parseHex(std::string_view text);
// Sixteen bytes a line: the offset, the bytes, and the printable ones as
// text; every line starts with `indent`.
std::string hexDump(std::span<const UCHAR> bytes, std::string_view indent);

// A 32-bit number, "4096" or "0x1000"; nothing for any other text (the
// tools' number rules, tools/arguments/number_text.h).
std::optional<ULONG> parseNumber(std::string_view text);
// The number an argument gives, from `smallest` to `largest`; a LabError
// naming the argument for any other text.
ULONG numberArgument(std::string_view name, std::string_view text, ULONG smallest, ULONG largest);

}  // namespace lab
