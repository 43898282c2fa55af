// The event-log lines of the reader: ordering anomalies and recovery. Each
// is formatted into the caller's wide buffer (at most `chars` characters,
// NUL included; a longer line is cut and still terminated).
#pragma once

#include <cstddef>
#include <initializer_list>

#include "kx7bulk/reader/order_names.h"
#include "platform/core/types.h"

namespace kx7bulk::reader {

// The reader's log lines are all written with this message code.
inline constexpr ULONG kReaderEventMessageId = 0xC008000E;
// The size of the buffer the anomaly worker formats into.
inline constexpr std::size_t kAnomalyTextChars = 510 / sizeof(WCHAR);

// The line for one anomaly: product code, mode, received, expected and last
// slots, increment and ring size. A null record gives the line for a work
// item that came without one.
void FormatOrderAnomaly(ULONG productCode, const OrderAnomaly* anomaly, PWSTR buffer, std::size_t chars);

// printf-style with %u, %X and %x only (at most eight numbers), for the
// reader's other lines.
void FormatReaderLine(PWSTR buffer, std::size_t chars, const char* format, std::initializer_list<ULONG> numbers);

}  // namespace kx7bulk::reader
