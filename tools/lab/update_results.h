// What an update result code means, in a few words for the lab's final
// line: the classic family's small numbers (0 is success) and the second
// family's 0x4000nn codes (0x400001 is success), the file stage's included.
#pragma once

#include <string>

#include "platform/core/types.h"

namespace lab {

bool updateSucceeded(ULONG resultCode);
// "success", "wrong processor tag", ...; "unknown result code" for a code
// no table holds.
std::string updateResultMeaning(ULONG resultCode);

}  // namespace lab
