// The sector storage's words for a person: what each result code of a
// sector read or write means, in a few words for the lab's result line, and
// the names of the 32 statistics counters in the order the driver returns
// them.
#pragma once

#include <span>
#include <string>

#include "kx7bulk/sector/sector_records.h"

namespace lab {

// "done", "write step time-out", ...; "unknown result code" for a code the
// driver does not give.
std::string sectorResultMeaning(ULONG result);

// The counters' names, indexed by kx7bulk::sector::SectorCounter.
std::span<const char* const> sectorCounterNames();

}  // namespace lab
