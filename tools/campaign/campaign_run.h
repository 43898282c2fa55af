// The campaign: a machine full of devices (campaign_fleet.h) driven for a
// number of cycles. Each cycle draws, from the seed, one action of the
// machine's (disable and enable, stop and restart, sleep and wake, surprise
// removal and replug, reboot to DFU, a firmware update, a service stop and
// start, a device fault from the emulators' knobs) at a random virtual time,
// and up to three application threads sending control codes, sector reads
// and writes and module store edits meanwhile. At the end: nothing failed,
// hung or leaked (the machine's own checks when it shuts down), every
// device present answers, and every write reported done is on its device.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/time.h"

namespace campaign {

struct CampaignOptions {
    std::uint64_t seed = 1;
    std::uint64_t cycles = 20;
    bool verbose = false;  // a line per cycle
};

struct CampaignReport {
    std::uint64_t cyclesRun = 0;
    sim::Duration virtualTime{0};
    double wallSeconds = 0;
    std::map<std::string, std::uint64_t> actions;   // host actions and application requests, by name
    std::uint64_t writesChecked = 0;   // sector and store writes reported done, checked on their devices
    std::uint64_t writesNotDone = 0;   // writes the driver reported not done (or that were cancelled)
    std::vector<std::string> findings;  // empty: nothing found
};

CampaignReport runCampaign(const CampaignOptions& options, std::ostream& log);

}  // namespace campaign
