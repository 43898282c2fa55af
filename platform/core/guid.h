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

// Upper-case registry form with braces.
std::string toString(const GUID& guid);

}  // namespace core
