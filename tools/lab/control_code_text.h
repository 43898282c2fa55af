// How the lab names the bulk driver's control codes and the statuses they
// end with, for a person reading the lab's output ("0x222004 (product
// code)") and for a script ("STATUS_BUFFER_TOO_SMALL").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/ntstatus.h"

namespace lab {

// The short name of a code the bulk driver serves; nothing for another code.
std::optional<std::string_view> controlCodeName(ULONG code);
// "0x222004 (product code)", or "0x123456" for a code the driver does not know.
std::string formatControlCode(ULONG code);
// "STATUS_BUFFER_TOO_SMALL"; a status without a name gives its hexadecimal value.
std::string statusSymbol(NTSTATUS status);

}  // namespace lab
