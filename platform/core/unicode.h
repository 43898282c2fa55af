// UTF-16 strings as the platform passes them (counted UNICODE_STRING, and
// NUL-separated multi-strings), with conversions to and from UTF-8 for
// messages, file names and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"

// A counted UTF-16 string; Length and MaximumLength are in bytes and Buffer
// need not be NUL-terminated.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;
static_assert(sizeof(UNICODE_STRING) == 16);

namespace core {

std::u16string toUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);

// The characters of a counted string (Length / 2 units); empty for a null buffer.
std::u16string_view view(const UNICODE_STRING& string);

// Case-insensitive comparison as the object manager does it for names: each
// unit upper-cased (Basic Latin and Latin-1), then compared.
char16_t upcase(char16_t unit);
bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b);
std::u16string toUpper(std::u16string_view text);

// "a\0b\0\0": every string followed by a NUL, then one more NUL. An empty list
// is a single pair of NULs as the registry stores it.
std::u16string buildMultiSz(const std::vector<std::u16string>& strings);
// Splits at NULs and stops at the first empty string; a missing final NUL is
// tolerated (the last string runs to the end of the data).
std::vector<std::u16string> parseMultiSz(std::u16string_view data);

// Owns the characters behind a UNICODE_STRING, for tests and for the
// stand-in's own callers. The view stays valid while the holder lives and is
// not moved.
class OwnedUnicodeString {
public:
    OwnedUnicodeString() { refresh(); }
    explicit OwnedUnicodeString(std::u16string text) : text_(std::move(text)) { refresh(); }
    explicit OwnedUnicodeString(std::string_view utf8) : text_(toUtf16(utf8)) { refresh(); }
    OwnedUnicodeString(const OwnedUnicodeString& other) : text_(other.text_) { refresh(); }
    OwnedUnicodeString& operator=(const OwnedUnicodeString& other) {
        text_ = other.text_;
        refresh();
        return *this;
    }

    UNICODE_STRING* get() { return &string_; }
    const UNICODE_STRING& operator*() const { return string_; }
    const UNICODE_STRING* operator->() const { return &string_; }
    const std::u16string& text() const { return text_; }

private:
    void refresh() {
        string_.Length = USHORT(text_.size() * sizeof(WCHAR));
        string_.MaximumLength = USHORT((text_.size() + 1) * sizeof(WCHAR));
        string_.Buffer = text_.data();
    }

    std::u16string text_;
    UNICODE_STRING string_{};
};

}  // namespace core
