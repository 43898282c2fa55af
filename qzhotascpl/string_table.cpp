/*
 * Holds the page's texts and turns them into formatted strings. kTable has one row per string
 * number and one column per language; a null cell falls back to column 0. LocalizedTemplate picks
 * and trims the raw text, FormatText expands its placeholders from the arguments, and
 * GetLocalizedString does both and copies the result into a single module buffer under a mutex.
 * The pointer it returns points into that shared buffer, so a caller must use or copy the text
 * before any later fetch from any thread.
 */
#include "qzhotascpl/string_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

namespace {

using Row = std::array<const char16_t*, kLanguageColumns>;

// Columns left empty (null) read as the English text.
constexpr std::array<Row, kStringCount> kTable = {{
    {u"Test Input", u"Probar el input", u"Test du Périphérique", u"Test Eingang", u"Input testen",
     u"Test della Periferica", u"Проверка ввода", u"测试输入", nullptr},
    {u"Axis - Joystick", u"Ejes - Joystick", u"Axes - Joystick", u"Achsen - Joystick", u"Assen - Joystick",
     u"Assi - Joystick", nullptr, nullptr, nullptr},
    {u"Axis - Pedals", u"Ejes - Pedales", u"Axes - Palonnier", u"Achsen - Pedale", u"Assen - Pedalen",
     u"Assi - Pedaliera", nullptr, nullptr, nullptr},
    {u"Point of View hat-switch", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Buttons", u"Botones", u"Boutons", u"Tasten", u"Knoppen", u"Pulsanti", nullptr, nullptr, nullptr},
    {u"Check\nfor Update", nullptr, nullptr, u"Nach Updates\nsuchen", nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Technical Support:", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Package:", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Firmware: ", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Control Panel: %d.%.2d", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, u"控制面板: %d.%.2d", nullptr},
    {u"Driver:", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"SN:", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"4/6 Axis Mode", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"5/8 Axis Mode", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Axis", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Axes", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Joystick", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Pedals", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Pilot", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Co-pilot", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Q-Eng", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Engines", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Flaps", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Air brake", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Throttle", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Left toe brake", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Rudder", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Right toe brake", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"RIGHT-HANDED", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"LEFT-HANDED", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Antenna", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Rocker switch", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Mouse / Mini-stick", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Twist", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Handle", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Enable virtual buttons", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Throttle mode:", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Mode 1 (default)", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Mode 2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Virtual Buttons", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Button Box", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
}};

// Serialises writes into gBuffer. The lock is released before the caller reads the returned
// pointer.
std::mutex gBufferMutex;
// Holds at most 1023 units plus the terminator.
std::array<WCHAR, kFormatBufferUnits> gBuffer{};

// With "%.*d" the precision is the minimum number of digits, zero-padded: 5 at precision 2 gives
// "05", and the default precision 1 prints the plain number. The ASCII digits are widened unit by
// unit.
void appendNumber(std::u16string& out, int value, int precision) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.*d", precision, value);
    for (const char* c = digits; *c; ++c) out.push_back(char16_t(*c));
}

}  // namespace

// Only the primary language counts, so every Spanish or Chinese sublanguage maps to the same
// column. Column 8 is never returned here.
int LanguageIndexFromLangId(LANGID language) {
    switch (PRIMARYLANGID(language)) {
        case LANG_SPANISH: return 1;
        case LANG_FRENCH: return 2;
        case LANG_GERMAN: return 3;
        case LANG_DUTCH: return 4;
        case LANG_ITALIAN: return 5;
        case LANG_RUSSIAN: return 6;
        case LANG_CHINESE: return 7;
        default: return 0;
    }
}

int SelectUILanguageIndex() { return LanguageIndexFromLangId(GetUserDefaultUILanguage()); }

// Copies ordinary units as they are, and also a '%' that is the last unit. Each conversion takes
// the next argument in order, including a conversion letter it does not know, which prints
// nothing.
std::u16string FormatText(const std::u16string& format, std::initializer_list<FormatArgument> arguments) {
    std::u16string out;
    auto next = arguments.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%' || i + 1 >= format.size()) {
            out.push_back(format[i]);
            continue;
        }
        size_t at = i + 1;
        int precision = 1;
        // "%%" prints one '%' and uses no argument.
        if (format[at] == u'%') {
            out.push_back(u'%');
            i = at;
            continue;
        }
        // Only a single precision digit is read. "%.2d" with 7 gives "07". In "%.12d" the '2' is
        // taken as an unknown conversion: it uses an argument, prints nothing, and the 'd' that
        // follows is copied literally.
        if (format[at] == u'.' && at + 1 < format.size() && format[at + 1] >= u'0' && format[at + 1] <= u'9') {
            precision = format[at + 1] - u'0';
            at += 2;
        }
        // A "%.N" at the very end stops formatting there.
        if (at >= format.size()) break;
        const FormatArgument* argument = next != arguments.end() ? &*next++ : nullptr;
        if (format[at] == u'd') {
            if (argument && std::holds_alternative<int>(*argument)) appendNumber(out, std::get<int>(*argument), precision);
        } else if (format[at] == u's') {
            if (argument && std::holds_alternative<std::u16string>(*argument)) out += std::get<std::u16string>(*argument);
        }
        // Moves past the conversion letter; the loop's ++i then steps to the unit after it.
        i = at;
    }
    return out;
}

// Out-of-range indices give an empty text. Otherwise the result is cut to kStringUnits - 1 (99)
// units.
std::u16string LocalizedTemplate(int column, int number) {
    if (column < 0 || column >= kLanguageColumns || number < 0 || number >= kStringCount) return {};
    const char16_t* text = kTable[number][column] ? kTable[number][column] : kTable[number][0];
    std::u16string value(text);
    if (value.size() > kStringUnits - 1) value.resize(kStringUnits - 1);
    return value;
}

const WCHAR* GetLocalizedString(int column, int number, std::initializer_list<FormatArgument> arguments) {
    // Formatting happens before the lock is taken. Only the copy into the buffer, cut to 1023
    // units, is done under it.
    std::u16string text = FormatText(LocalizedTemplate(column, number), arguments);
    std::lock_guard lk(gBufferMutex);
    const size_t n = std::min<size_t>(text.size(), kFormatBufferUnits - 1);
    std::copy_n(text.begin(), n, gBuffer.begin());
    gBuffer[n] = 0;
    return gBuffer.data();
}
