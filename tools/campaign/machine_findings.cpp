/*
 * Routes unseen machine failures into a global list guarded by a mutex while a MachineFindings
 * exists; take empties that list. The destructor removes the handler, so collection stops once any
 * instance is destroyed.
 */
#include "tools/campaign/machine_findings.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace campaign {
namespace {

std::mutex gMutex;
std::vector<std::string> gReports;

void collect(const sim::Failure& failure) {
    std::lock_guard lock(gMutex);
    gReports.push_back(describe(failure));
}

}  // namespace

std::string describe(const sim::Failure& failure) {
    return fmt::format("{}: {}", sim::toString(failure.kind), failure.report);
}

MachineFindings::MachineFindings() { sim::setUnseenFailureHandler(&collect); }

MachineFindings::~MachineFindings() { sim::setUnseenFailureHandler(nullptr); }

std::vector<std::string> MachineFindings::take() {
    std::lock_guard lock(gMutex);
    return std::exchange(gReports, {});
}

}  // namespace campaign
