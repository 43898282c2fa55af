// Bytes as hexadecimal text and back: the state file's short memory runs,
// and the byte fields the lab prints.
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

}  // namespace lab
