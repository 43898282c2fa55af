// The user's UI language (a language ID: primary language in bits 0-9,
// sublanguage above), set per machine by tests and the lab; English (United
// States) unless set.
#pragma once

#include "platform/win32/types.h"

using LANGID = WORD;
constexpr WORD PRIMARYLANGID(LANGID id) { return WORD(id & 0x3FF); }
inline constexpr WORD LANG_CHINESE = 0x04, LANG_GERMAN = 0x07, LANG_ENGLISH = 0x09, LANG_SPANISH = 0x0A,
                      LANG_FRENCH = 0x0C, LANG_ITALIAN = 0x10, LANG_DUTCH = 0x13, LANG_PORTUGUESE = 0x16,
                      LANG_RUSSIAN = 0x19;

LANGID GetUserDefaultUILanguage();

namespace win32 {
class System;
void setUserUILanguage(System& system, LANGID language);
void forgetUserUILanguage(System& system);
}  // namespace win32
