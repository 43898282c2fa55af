// GUIDs in the platform's binary layout, parsed from and printed in registry
// form: "{D9AD6106-BE47-FF95-74C1-7E68BC8DC766}".
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/types.h"

#pragma pack(push, 1)
struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];

    friend bool operator==(const GUID&, const GUID&) = default;
    friend auto operator<=>(const GUID&, const GUID&) = default;
};
#pragma pack(pop)
static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data4) == 8);

namespace core {

// Accepts the registry form with or without braces, in either letter case.
std::optional<GUID> parseGuid(std::string_view text);

// Parses a GUID written in source code; throws std::invalid_argument on a
// malformed literal, which is a programming error.
GUID guidLiteral(std::string_view text);

// The registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" at compile
// time, for tables of GUIDs; a malformed literal does not compile.
consteval GUID guid(std::string_view text) {
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return unsigned(c - '0');
        if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
        throw "not a hexadecimal digit";
    };
    if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-') {
        throw "not a GUID in registry form";
    }
    auto hex = [&](std::size_t at, std::size_t digits) {
        unsigned long long value = 0;
        for (std::size_t i = 0; i < digits; ++i) value = value * 16 + nibble(text[at + i]);
        return value;
    };
    GUID g{};
    g.Data1 = ULONG(hex(1, 8));
    g.Data2 = USHORT(hex(10, 4));
    g.Data3 = USHORT(hex(15, 4));
    g.Data4[0] = UCHAR(hex(20, 2));
    g.Data4[1] = UCHAR(hex(22, 2));
    for (std::size_t i = 0; i < 6; ++i) g.Data4[2 + i] = UCHAR(hex(25 + 2 * i, 2));
    return g;
}

// Upper-case registry form with braces.
std::string toString(const GUID& guid);

}  // namespace core
