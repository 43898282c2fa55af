/*
 * Reads a serial-number string as two hexadecimal halves, each starting at kUnreadSerialHalf and
 * replaced only when ReadHexPrefix yields a value; the halves are then joined, high over low, into
 * 64 bits.
 */
#include "driverutils/serial_string.h"

namespace driverutils {

std::optional<ULONG> ReadHexPrefix(std::u16string_view text) {
    if (text.empty()) return std::nullopt;
    ULONG value = 0;
    for (char16_t c : text) {
        ULONG digit = 0;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            break;
        }
        // Digits past the eighth shift earlier ones out, so "123456789" reads as 0x23456789.
        value = (value << 4) | digit;
    }
    return value;
}

ULONG64 SerialFromSerialString(std::u16string_view serialString) {
    const std::u16string_view text = serialString.substr(0, kSerialStringUnits - 1);
    ULONG high = kUnreadSerialHalf;
    ULONG low = kUnreadSerialHalf;
    std::u16string_view highText = text.substr(0, 4);
    if (!text.empty() && (text[0] & 0xFF) != 0 && (text[0] >> 8) != 0) highText = text.substr(1, 4);
    if (auto value = ReadHexPrefix(highText)) {
        high = *value;
        // A string of fewer than five characters has no low part.
        if (auto lowValue = ReadHexPrefix(text.size() > 4 ? text.substr(4) : std::u16string_view())) {
            low = *lowValue;
        }
    }
    // For "12AB34CD" this gives 0x000012AB000034CD; for "12AB" the low half stays unread, giving
    // 0x000012AB0BADF00D.
    return (ULONG64(high) << 32) | low;
}

}  // namespace driverutils
