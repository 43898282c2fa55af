/*
 * Computes the firmware file's 32-bit little-endian word sum and writes the balance word that
 * makes the whole file sum to zero.
 */
#include "kx7bulk/firmware_format/firmware_header.h"

#include <cstring>

namespace firmware {

ULONG wordSum(std::span<const UCHAR> bytes) {
    ULONG sum = 0;
    std::size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        sum += ULONG(bytes[i]) | ULONG(bytes[i + 1]) << 8 | ULONG(bytes[i + 2]) << 16 | ULONG(bytes[i + 3]) << 24;
    }
    ULONG tail = 0;
    // Leftover bytes form a last word padded with zeros: a tail of 01 02 adds 0x0201.
    for (std::size_t shift = 0; i < bytes.size(); ++i, shift += 8) tail |= ULONG(bytes[i]) << shift;
    return sum + tail;
}

void writeBalance(std::span<UCHAR> file) {
    // Zeroed before summing so its old value does not count; 0 minus the sum then makes the total
    // wrap to zero.
    std::memset(file.data() + kBalanceOffset, 0, 4);
    const ULONG balance = 0u - wordSum(file);
    for (int i = 0; i < 4; ++i) file[kBalanceOffset + i] = UCHAR(balance >> (8 * i));
}

}  // namespace firmware
