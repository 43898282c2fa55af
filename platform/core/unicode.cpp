/*
 * Converts between UTF-8 and UTF-16 and replaces malformed input with U+FFFD instead of failing.
 * It reads UNICODE_STRING counted strings as views, compares names case-insensitively through a
 * Basic Latin and Latin-1 upcase, and builds and splits NUL-separated multi-strings.
 */
#include "platform/core/unicode.h"

namespace core {

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    // A UTF-8 text never needs more UTF-16 units than it has bytes, so this reserve is enough.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        auto byte = UCHAR(utf8[i]);
        char32_t cp;
        size_t extra;
        // The lead byte gives the sequence length and its payload bits. For example, 0xE2 matches
        // 1110xxxx, so it keeps 0x02 and expects two continuation bytes.
        if (byte < 0x80) {
            cp = byte;
            extra = 0;
        } else if ((byte & 0xE0) == 0xC0) {
            cp = byte & 0x1F;
            extra = 1;
        } else if ((byte & 0xF0) == 0xE0) {
            cp = byte & 0x0F;
            extra = 2;
        } else if ((byte & 0xF8) == 0xF0) {
            cp = byte & 0x07;
            extra = 3;
        } else {
            // A stray continuation byte or a byte of 0xF8 and above gives one U+FFFD per byte.
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // When the sequence runs past the end, the rest of the input is dropped after a single
        // U+FFFD.
        if (i + extra >= utf8.size() && extra != 0) {  // truncated sequence
            out.push_back(u'\uFFFD');
            break;
        }
        bool bad = false;
        // Each continuation must be 10xxxxxx and adds six bits.
        for (size_t k = 1; k <= extra; ++k) {
            auto cont = UCHAR(utf8[i + k]);
            if ((cont & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            cp = cp << 6 | (cont & 0x3F);
        }
        if (bad) {
            out.push_back(u'\uFFFD');
            // Only the lead byte is skipped, so the byte that broke the sequence is read again as
            // a possible new lead.
            ++i;
            continue;
        }
        i += extra + 1;
        // For example, U+1F3AE minus 0x10000 is 0xF3AE. The high ten bits (0x3C) give 0xD83C and
        // the low ten bits (0x3AE) give 0xDFAE.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

std::string toUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        // A high surrogate followed by a low one joins into one code point. For example, D83C DFAE
        // gives 0x10000 + (0x3C << 10) + 0x3AE = 0x1F3AE.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            // Any other surrogate unit is unpaired and is written as the three bytes of U+FFFD.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | cp >> 6));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | cp >> 12));
            out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | cp >> 18));
            out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string_view view(const UNICODE_STRING& string) {
    if (string.Buffer == nullptr) return {};
    // Length is in bytes, so an odd Length drops its last byte.
    return {string.Buffer, size_t(string.Length / sizeof(WCHAR))};
}

char16_t upcase(char16_t unit) {
    // Basic Latin lower case sits 32 above upper case: 'a' (0x61) becomes 'A' (0x41).
    if (unit >= u'a' && unit <= u'z') return char16_t(unit - 32);
    // Latin-1 letters, except the division sign and y-diaeresis.
    if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return char16_t(unit - 32);
    return unit;
}

bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    // Strings of different length never match, because upcase maps one unit to one unit.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (upcase(a[i]) != upcase(b[i])) return false;
    }
    return true;
}

std::u16string toUpper(std::u16string_view text) {
    std::u16string out(text);
    for (auto& unit : out) unit = upcase(unit);
    return out;
}

std::u16string buildMultiSz(const std::vector<std::u16string>& strings) {
    std::u16string out;
    for (const auto& s : strings) {
        out += s;
        out.push_back(u'\0');
    }
    // The extra NUL closes the list after the last string's own terminator.
    out.push_back(u'\0');
    // An empty list gets two NULs, not one, matching what the registry stores.
    if (strings.empty()) out.push_back(u'\0');
    return out;
}

std::vector<std::u16string> parseMultiSz(std::u16string_view data) {
    std::vector<std::u16string> out;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find(u'\0', start);
        // Without a final NUL, the last string runs to the end of the data.
        if (end == std::u16string_view::npos) end = data.size();
        // An empty string marks the end of the list, so anything after a double NUL is ignored.
        if (end == start) break;
        out.emplace_back(data.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace core
