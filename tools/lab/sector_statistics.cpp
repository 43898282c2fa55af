/*
 * Reads a device's sector statistics through the bulk driver's control call and prints them as
 * named counters, both as text and into a JSON result.
 */
#include "tools/lab/sector_statistics.h"

#include <fmt/format.h>

#include <cstring>

#include "kx7bulk/control/control_codes.h"
#include "tools/lab/control_code_text.h"
#include "tools/lab/device_control.h"
#include "tools/lab/sector_results.h"

namespace lab {

using namespace kx7bulk::sector;

std::optional<SectorStatistics> readSectorStatistics(LabSession& session, const PluggedDevice& device) {
    // Statistics are not requested from a device that lacks sector storage limits or the bulk
    // driver's interface; the caller gets nullopt, not a failed status.
    if (!sectorStorageLimits(device.record) || !hasBulkDriverInterface(session, device)) return std::nullopt;
    DeviceControl control(session, device);
    bool cancelled = false;
    const ControlReply reply = control.callWithin(kx7bulk::control::kIoctlSectorStatistics, {},
                                                  kSectorStatisticsBytes, kControlWaitLimit, cancelled);
    SectorStatistics statistics{reply.status, reply.information, std::nullopt};
    // A failed call, or a reply of any other length, keeps its status and byte count but no
    // counters.
    if (NT_SUCCESS(reply.status) && reply.returned().size() == kSectorStatisticsBytes) {
        std::array<ULONG, kSectorCounterCount> counters{};
        std::memcpy(counters.data(), reply.output.data(), sizeof(counters));
        statistics.counters = counters;
    }
    return statistics;
}

void printSectorStatistics(std::ostream& out, nlohmann::json& result, const SectorStatistics& statistics) {
    out << fmt::format("Sector statistics ({})\n", formatControlCode(kx7bulk::control::kIoctlSectorStatistics));
    if (!statistics.counters) {
        out << fmt::format("  the driver gives none: {}, {} bytes\n", statusSymbol(statistics.status),
                           statistics.information);
        result = {{"status", ULONG(statistics.status)},
                  {"statusName", statusSymbol(statistics.status)},
                  {"information", statistics.information}};
        return;
    }
    // Any earlier content of result is replaced, either with the status fields above or with one
    // member per counter name here.
    result = nlohmann::json::object();
    const auto names = sectorCounterNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        out << fmt::format("  {:<20} {}\n", names[i], (*statistics.counters)[i]);
        result[names[i]] = (*statistics.counters)[i];
    }
}

}  // namespace lab
