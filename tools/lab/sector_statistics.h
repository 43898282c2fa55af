// The sector storage's counters as an application reads them: 0x2220B4
// with a 480-byte output, the 32 counters as 32-bit words in the order of
// the driver's statistics lines. `show` prints them by name.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "kx7bulk/sector/sector_records.h"
#include "tools/lab/lab_session.h"

namespace lab {

struct SectorStatistics {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    // Only when the driver returned all 480 bytes.
    std::optional<std::array<ULONG, kx7bulk::sector::kSectorCounterCount>> counters;
};

// None for a device whose product has no sector storage or that has no
// bulk driver started on it (nothing is sent then).
std::optional<SectorStatistics> readSectorStatistics(LabSession& session, const PluggedDevice& device);

// A title line and one line a counter ("numQueuedWr  2"); the JSON gets an
// object of the same names, or the driver's status when it refused.
void printSectorStatistics(std::ostream& out, nlohmann::json& result, const SectorStatistics& statistics);

}  // namespace lab
