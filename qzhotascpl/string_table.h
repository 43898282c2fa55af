// The page's texts in nine language columns. A text is fetched by column
// and number and formatted printf-style into one buffer of the module: the
// result stays valid until the next fetch.
#pragma once

#include <initializer_list>
#include <string>
#include <variant>

#include "platform/win32/locale_api.h"

inline constexpr int kStringCount = 41;
inline constexpr int kLanguageColumns = 9;
inline constexpr int kStringUnits = 100;
inline constexpr int kFormatBufferUnits = 1024;

// The column of a language: Spanish 1, French 2, German 3, Dutch 4, Italian
// 5, Russian 6, Chinese 7, every other language 0 (English).
int LanguageIndexFromLangId(LANGID language);
// The column of the user's UI language.
int SelectUILanguageIndex();

using FormatArgument = std::variant<int, std::u16string>;
// printf-style with %d, %.Nd, %s and %%; an argument that is missing or of
// the wrong kind prints nothing.
std::u16string FormatText(const std::u16string& format, std::initializer_list<FormatArgument> arguments);

// String `number` of `column` formatted with the arguments, in the module's
// buffer; an empty text for a number or column out of range.
const WCHAR* GetLocalizedString(int column, int number, std::initializer_list<FormatArgument> arguments = {});
// The unformatted text (at most 99 units).
std::u16string LocalizedTemplate(int column, int number);
