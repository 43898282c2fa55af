/*
 * Converts between ANSI text, taken as Latin-1 bytes, and UTF-8, and upper-cases ASCII letters.
 * ansiToUtf8 turns each byte into one or two UTF-8 bytes, and utf8ToAnsi reverses only the
 * two-byte form.
 */
#include "platform/win32/ansi.h"

#include <algorithm>
#include <cctype>

namespace win32 {

std::string ansiToUtf8(std::string_view ansi) {
    std::string out;
    for (unsigned char c : ansi) {
        if (c < 0x80) {
            out += char(c);
        } else {
            // Bytes from 0x80 up become two bytes. The top two bits go under 0xC0 and the low six
            // under 0x80, so 0xE9 gives 0xC3 0xA9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8ToAnsi(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        if (c < 0x80) {
            out += char(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            // The lead byte gives five bits and the next byte gives six. Codes above 0xFF become
            // '?'.
            unsigned code = (unsigned(c & 0x1F) << 6) | (unsigned(utf8[i + 1]) & 0x3F);
            out += code < 0x100 ? char(code) : '?';
            i += 2;
        } else {
            // A longer or cut-off sequence, or a stray byte, gives one '?'. The continuation bytes
            // after it are skipped, so each such character yields a single '?'.
            out += '?';
            ++i;
            while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

std::string upperAscii(std::string text) {
    // Taking the char as unsigned keeps bytes above 0x7F away from toupper's negative inputs.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

}  // namespace win32
