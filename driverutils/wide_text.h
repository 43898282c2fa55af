// Small UTF-16 helpers the utilities need where the platform has no run-time
// library calls: bounded lengths, upper-case hexadecimal numbers and
// formatting of short messages into a caller's wide buffer.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"
#include "platform/core/unicode.h"

namespace driverutils::text {

// Characters before the first NUL, looking at most `limit` characters.
std::size_t BoundedLength(PCWSTR text, std::size_t limit);

// Writes `number` in upper-case hexadecimal without leading zeros ("0" for
// zero), NUL-terminated, into `buffer` of `bufferBytes` bytes.
// STATUS_BUFFER_OVERFLOW (nothing usable written) when it does not fit.
NTSTATUS Int64ToHex(ULONG64 number, PWSTR buffer, std::size_t bufferBytes);

// Formats `format` ("%X" upper-case hexadecimal, "%x" lower-case, "%%") with
// the given numbers into `buffer` of `bufferBytes` bytes, NUL-terminated.
// STATUS_BUFFER_OVERFLOW when the text does not fit (the buffer then holds
// as much as fitted, terminated); STATUS_INVALID_PARAMETER for a format
// asking for more numbers than given or an unknown conversion.
NTSTATUS FormatHex(PWSTR buffer, std::size_t bufferBytes, std::string_view format, const ULONG* numbers,
                   std::size_t count);

// A counted view of a NUL-terminated string.
inline std::u16string_view View(PCWSTR text, std::size_t limit = 0x7FFF) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text, BoundedLength(text, limit));
}

}  // namespace driverutils::text
