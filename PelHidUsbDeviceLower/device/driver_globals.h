// What the driver keeps from its entry to its unload: the copies of its
// registry paths and the number of raw children created so far.
#pragma once

#include "driverutils/driver_record.h"

namespace pelhid {

inline constexpr ULONG kFilterPoolTag = MakeTag("PHLF");

driverutils::DriverRecord* FilterDriverRecord();
// The next raw child's number: 1 for the first device added, never reused.
ULONG NextRawChildNumber();
// At driver entry: the numbering starts again for a driver loaded anew.
void ResetRawChildNumbers();

}  // namespace pelhid
