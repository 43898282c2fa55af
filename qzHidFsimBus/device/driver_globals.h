// What the driver keeps from its entry to its unload: the copies of its
// registry paths and the numbers its parents take for their child
// identifiers.
//
// A parent takes the lowest number not held by another present parent
// (0 to 15) and gives it back at release only if it took one, so no two
// present parents share one, a single parent always gets 0, and parents
// attached and detached last-in-first-out get 0, 1, 2... in order.
#pragma once

#include <optional>

#include "driverutils/driver_record.h"

namespace fsimbus {

inline constexpr ULONG kBusPoolTag = MakeTag("QZFB");
inline constexpr ULONG kIdentifierNumbers = 16;

driverutils::DriverRecord* BusDriverRecord();

// The lowest free number, now held; none when all sixteen are held.
std::optional<ULONG> TakeIdentifierNumber();
void ReturnIdentifierNumber(ULONG number);
// The numbers held, one bit each (for tests).
ULONG HeldIdentifierNumbers();

}  // namespace fsimbus
