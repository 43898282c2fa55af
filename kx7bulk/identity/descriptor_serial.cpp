#include "kx7bulk/identity/descriptor_serial.h"

#include <algorithm>

namespace kx7bulk {
namespace {

constexpr ULONG kHighPartChars = 4;
constexpr ULONG kLowPartStart = 4;

// 0-15 for a hexadecimal digit, -1 otherwise.
int hexDigit(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The hexadecimal value of at most `count` characters of `text`, stopping
// at the first non-digit (the terminator included); wraps to 32 bits.
ULONG hexValue(const WCHAR* text, ULONG count) {
    ULONG value = 0;
    for (ULONG i = 0; i < count; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0) break;
        value = (value << 4) | ULONG(digit);
    }
    return value;
}

// Characters before the terminator, looking no further than the buffer.
ULONG boundedLength(const WCHAR* text) {
    ULONG length = 0;
    while (length < kSerialStringMaxChars && text[length] != 0) ++length;
    return length;
}

}  // namespace

ULONG64 DescriptorSerialFromString(const WCHAR* serialString) {
    if (serialString == nullptr) return 0;
    const ULONG length = boundedLength(serialString);
    if (length == 0) return 0;

    const WCHAR first = serialString[0];
    const bool skipFirst = (first & 0xFF) != 0 && (first >> 8) != 0;
    const ULONG highStart = skipFirst ? 1 : 0;
    const ULONG high =
        highStart < length ? hexValue(serialString + highStart, std::min(kHighPartChars, length - highStart)) : 0;
    const ULONG low = kLowPartStart < length ? hexValue(serialString + kLowPartStart, length - kLowPartStart) : 0;
    return ULONG64(high) << 32 | low;
}

}  // namespace kx7bulk
