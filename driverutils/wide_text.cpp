/*
 * Writes UTF-16 text into a caller's buffer without run-time library calls. Int64ToHex and
 * FormatHex both turn a byte count into a character capacity. Both build hexadecimal digits
 * through appendHex, which produces them least significant first and copies them out reversed
 * while checking for room. Both then put a NUL at the position reached, so a result that was cut
 * short is still terminated.
 */
#include "driverutils/wide_text.h"

namespace driverutils::text {

std::size_t BoundedLength(PCWSTR text, std::size_t limit) {
    if (text == nullptr) return 0;
    std::size_t length = 0;
    while (length < limit && text[length] != 0) ++length;
    return length;
}

namespace {

// Appends digits of `number` in base 16 to `out` at `*used`; false when the
// buffer (keeping room for the NUL) is full.
bool appendHex(ULONG64 number, bool upper, PWSTR out, std::size_t capacity, std::size_t* used) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Sixteen slots hold every nibble of a 64-bit value; the do-while writes one digit even for
    // zero, which yields "0".
    WCHAR reversed[16];
    std::size_t count = 0;
    do {
        reversed[count++] = WCHAR(digits[number & 0xF]);
        number >>= 4;
    } while (number != 0);
    while (count != 0) {
        // One character stays free for the NUL: with capacity 4, the number 0x1234 writes "123"
        // and then fails, and the caller terminates at index 3.
        if (*used + 1 >= capacity) return false;
        out[(*used)++] = reversed[--count];
    }
    return true;
}

}  // namespace

NTSTATUS Int64ToHex(ULONG64 number, PWSTR buffer, std::size_t bufferBytes) {
    // An odd byte count rounds down, and fewer than two bytes leaves no room even for the NUL.
    std::size_t capacity = bufferBytes / sizeof(WCHAR);
    if (buffer == nullptr || capacity == 0) return STATUS_BUFFER_OVERFLOW;
    std::size_t used = 0;
    bool fits = appendHex(number, true, buffer, capacity, &used);
    buffer[used] = 0;
    return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS FormatHex(PWSTR buffer, std::size_t bufferBytes, std::string_view format, const ULONG* numbers,
                   std::size_t count) {
    std::size_t capacity = bufferBytes / sizeof(WCHAR);
    if (buffer == nullptr || capacity == 0) return STATUS_BUFFER_OVERFLOW;
    std::size_t used = 0;
    std::size_t next = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (std::size_t i = 0; i < format.size() && NT_SUCCESS(status); ++i) {
        char c = format[i];
        if (c != '%') {
            if (used + 1 >= capacity) {
                status = STATUS_BUFFER_OVERFLOW;
                break;
            }
            buffer[used++] = WCHAR(static_cast<unsigned char>(c));
            continue;
        }
        // A lone % at the end of the format reads as '\0', which falls into the unknown-conversion
        // branch.
        char conversion = i + 1 < format.size() ? format[++i] : '\0';
        if (conversion == '%') {
            if (used + 1 >= capacity) {
                status = STATUS_BUFFER_OVERFLOW;
                break;
            }
            buffer[used++] = u'%';
        } else if (conversion == 'X' || conversion == 'x') {
            if (next >= count) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            // After an overflow here, the loop condition stops at the next character, and the NUL
            // still goes at the position reached.
            if (!appendHex(numbers[next++], conversion == 'X', buffer, capacity, &used)) status = STATUS_BUFFER_OVERFLOW;
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    buffer[used] = 0;
    return status;
}

}  // namespace driverutils::text
