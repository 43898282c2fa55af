/*
 * Converts GUIDs between the packed 16-byte structure and the registry text form. parseGuid checks
 * the length and the dash positions, then hands each group to parseHex and packs the results into
 * Data1 through Data4. guidLiteral wraps parseGuid and throws on failure. toString prints the
 * upper-case, braced form.
 */
#include "platform/core/guid.h"

#include <fmt/format.h>

#include <stdexcept>

namespace core {
namespace {

// Builds the value one hex digit at a time, shifting in 4 bits per digit. Any other character, or
// empty text, returns nullopt. Callers pass at most 12 digits, so the value never overflows.
std::optional<ULONGLONG> parseHex(std::string_view text) {
    ULONGLONG value = 0;
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value << 4 | ULONGLONG(digit);
    }
    return value;
}

}  // namespace

// Braces are optional. Text of 38 characters must have both braces, which are then stripped, and
// what remains must be 36 characters with dashes at 8, 13, 18 and 23. For example, group "74C1"
// gives 0x74C1, so Data4[0] is 0x74 and Data4[1] is 0xC1.
std::optional<GUID> parseGuid(std::string_view text) {
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    auto d1 = parseHex(text.substr(0, 8));
    auto d2 = parseHex(text.substr(9, 4));
    auto d3 = parseHex(text.substr(14, 4));
    auto d4a = parseHex(text.substr(19, 4));
    auto d4b = parseHex(text.substr(24, 12));
    if (!d1 || !d2 || !d3 || !d4a || !d4b) return std::nullopt;
    GUID guid{};
    guid.Data1 = ULONG(*d1);
    guid.Data2 = USHORT(*d2);
    guid.Data3 = USHORT(*d3);
    guid.Data4[0] = UCHAR(*d4a >> 8);
    guid.Data4[1] = UCHAR(*d4a);
    // The last group holds 48 bits. Byte i takes bits 8*(5-i) up, so i=0 takes the top byte, which
    // is the first two digits.
    for (int i = 0; i < 6; ++i) guid.Data4[2 + i] = UCHAR(*d4b >> (8 * (5 - i)));
    return guid;
}

GUID guidLiteral(std::string_view text) {
    auto guid = parseGuid(text);
    if (!guid) throw std::invalid_argument(fmt::format("malformed GUID literal '{}'", text));
    return *guid;
}

std::string toString(const GUID& guid) {
    // A GUID is packed and may sit at any address: its fields are read by
    // value, never bound to references.
    const ULONG data1 = guid.Data1;
    const USHORT data2 = guid.Data2;
    const USHORT data3 = guid.Data3;
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", data1, data2,
                       data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                       guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

}  // namespace core
