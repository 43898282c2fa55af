// The device faults a campaign draws, from the emulators' knobs: a one-shot
// transfer fault of any device's fault plan (a stall, a late answer, an
// error status, a short answer, a request the device never answers), the
// sector storage's own (acknowledgements withheld, held and let go late,
// late, naming another sector or a short count, a sector that fails to
// program; read answers dropped, doubled, reordered, misnumbered or never
// sent; bulk data only partly taken) and the display module's (a loader
// command unanswered, refused, its answer cut, lengthened, misnamed, late
// or after a stray packet).
//
// The sector storage's knobs last until the end of the cycle; the others
// take one transfer or command, whenever it comes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/campaign/campaign_fleet.h"
#include "tools/campaign/random_draws.h"

namespace devices {
class SectorStorageDevice;
}

namespace campaign {

class DeviceFaults {
public:
    explicit DeviceFaults(Fleet& fleet) : fleet_(fleet) {}

    // Arms one fault on the device playing `role`; the fault's name, for
    // the run's counts.
    std::string arm(Role role, Random& random);

    // The sector storage's knobs back to normal, held acknowledgements let
    // go: at the end of every cycle, once the machine has settled.
    void endCycle();

    // Every fault of every present device cleared (the end checks).
    void clearAll();

    // Whether the device has a transfer a never-answer fault holds: only
    // plugging it again clears it.
    bool hung(const lab::PluggedDevice& device) const;

private:
    std::string armTransferFault(const lab::PluggedDevice& device, Random& random);
    std::string armSectorFault(const std::shared_ptr<devices::SectorStorageDevice>& storage, Random& random);
    std::string armModuleFault(const lab::PluggedDevice& device, Random& random);

    Fleet& fleet_;
    // The sector storage whose knobs this cycle changed.
    std::shared_ptr<devices::SectorStorageDevice> changedStorage_;
};

}  // namespace campaign
