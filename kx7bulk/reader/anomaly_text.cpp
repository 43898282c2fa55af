/*
 * Turns the reader's ordering anomalies and its other log lines into wide, NUL-terminated text
 * using a small printf subset. The subset takes its numbers from an initializer list, so no
 * variadic arguments are used. FormatOrderAnomaly chooses a format by anomaly type and passes
 * FormatReaderLine the record's seven numbers in the order the format prints them.
 */
#include "kx7bulk/reader/anomaly_text.h"

#include <cstdio>
#include <initializer_list>

namespace kx7bulk::reader {

namespace {

// SlotTaken and NoSequence print the received slot as 0x-prefixed hex; the others print it in
// decimal. The line after the switch covers values outside the enum.
const char* anomalyFormat(AnomalyType type) {
    switch (type) {
    case AnomalyType::SlotTaken:
        return "CRUSHSEQNUM Out Of Order Packet (prod:%u): s:%X, Rec:0x%X Exp:%u, Last:%u, Inc:%u, NumB:%u";
    case AnomalyType::NoSequence:
        return "BADSEQNUM Out Of Order Packet (prod:%u): s:%X, Rec:0x%X Exp:%u, Last:%u, Inc:%u, NumB:%u";
    case AnomalyType::OutOfOrder:
        return "Out Of Order Packet (prod:%u): s:%X, Rec:%u Exp:%u, Last:%u, Inc:%u, NumB:%u";
    case AnomalyType::Overflow:
        return "OVERFLOW Out Of Order Packet (prod:%u): s:%X, Rec:%u Exp:%u, Last:%u, Inc:%u, NumB:%u";
    case AnomalyType::ResumeGood:
        return "RESUMEGOOD Out Of Order Packet (prod:%u): s:%X, Rec:%u Exp:%u, Last:%u, Inc:%u, NumB:%u";
    }
    return "Out Of Order Packet (prod:%u): s:%X, Rec:%u Exp:%u, Last:%u, Inc:%u, NumB:%u";
}

}  // namespace

void FormatReaderLine(PWSTR buffer, std::size_t chars, const char* format, std::initializer_list<ULONG> numbers) {
    if (buffer == nullptr || chars == 0) return;
    std::size_t out = 0;
    auto put = [&](char c) {
        // Keeps one character free for the terminator: with chars 4 and "abcdef", only "abc" is
        // written. The unsigned char step stops bytes above 0x7F from sign-extending.
        if (out + 1 < chars) buffer[out++] = static_cast<WCHAR>(static_cast<unsigned char>(c));
    };
    auto next = numbers.begin();
    for (const char* p = format; *p != '\0'; ++p) {
        // A '%' that ends the format is copied literally rather than read as a conversion.
        if (*p != '%' || p[1] == '\0') {
            put(*p);
            continue;
        }
        const char conversion = *++p;
        if (conversion == '%') {
            put('%');
            continue;
        }
        // Every conversion other than %% uses the next number. A missing number prints 0, and
        // extra numbers are ignored.
        const ULONG value = next != numbers.end() ? *next++ : 0;
        char digits[16];
        // Any letter other than X or x prints decimal, so "s:%X" with 26 gives "s:1A". Sixteen
        // digits hold the ten that the largest ULONG needs.
        const char* printfFormat = conversion == 'X' ? "%X" : conversion == 'x' ? "%x" : "%u";
        std::snprintf(digits, sizeof digits, printfFormat, value);
        for (const char* d = digits; *d != '\0'; ++d) put(*d);
    }
    buffer[out] = 0;
}

void FormatOrderAnomaly(ULONG productCode, const OrderAnomaly* anomaly, PWSTR buffer, std::size_t chars) {
    if (anomaly == nullptr) {
        // Uses no numbers, so the line contains no conversions.
        FormatReaderLine(buffer, chars, "Out Of Order Packet: no further data", {});
        return;
    }
    FormatReaderLine(buffer, chars, anomalyFormat(anomaly->type),
                     {productCode, anomaly->mode, anomaly->receivedSlot, anomaly->expectedSlot, anomaly->lastSlot,
                      anomaly->increment, anomaly->ringSize});
}

}  // namespace kx7bulk::reader
