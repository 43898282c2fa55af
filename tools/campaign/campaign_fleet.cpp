/*
 * Builds and tracks the machine a campaign works on. A Fleet boots a lab session in its own state
 * folder and plugs one device per wanted role, using the products productFor picks. It keeps only
 * pairs of role and lab device number, and device() looks each number up in the session's list at
 * the time of the call. ScratchFolder makes the temporary folder the state folders go under and
 * deletes it afterwards. The service helpers run the service program through the session's user
 * mode.
 */
#include "tools/campaign/campaign_fleet.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>

#include "tools/lab/emulated_products.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/user_mode.h"

namespace campaign {
namespace {

// What the lab plugs for each role: products with the paths the campaign
// drives (code 6 and code 18 have demo firmware, "hid:9" a reboot command).
const char* productFor(Role role) {
    switch (role) {
        case Role::Classic: return "3";
        case Role::SecondFamily: return "6";
        case Role::SectorStorage: return "31";
        case Role::DisplayModule: return "18";
        case Role::RebootingHid: return "hid:9";
        case Role::Hid: return "hid:16";
        case Role::Composite: return "fsim:pilot";
        case Role::DfuChip: return "throttle-quadrant-1";
    }
    return "";
}

}  // namespace

const char* toString(Role role) {
    switch (role) {
        case Role::Classic: return "classic";
        case Role::SecondFamily: return "second-family";
        case Role::SectorStorage: return "sector-storage";
        case Role::DisplayModule: return "display-module";
        case Role::RebootingHid: return "hid-rebooting";
        case Role::Hid: return "hid";
        case Role::Composite: return "composite";
        case Role::DfuChip: return "dfu-chip";
    }
    return "?";
}

// mkdtemp replaces the trailing XXXXXX of the writable string in place and creates that folder, or
// returns null when it cannot.
ScratchFolder::ScratchFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw lab::LabError("the campaign's temporary folder cannot be made");
    path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Fleet::Fleet(const std::filesystem::path& scratch, std::uint64_t seed, const std::vector<Role>& roles) {
    // Counts the Fleets made in this process, so each gets its own state folder: the first uses
    // machine-0 and the second machine-1, even under the same scratch folder.
    static unsigned folders = 0;
    lab::LabOptions options;
    options.stateFolder = scratch / fmt::format("machine-{}", folders++);
    options.seed = seed;
    session_ = std::make_unique<lab::LabSession>(options, "campaign");
    // A campaign runs far longer than one virtual hour.
    machine().scheduler().setHorizon(std::chrono::hours(24 * 365));
    // An empty list means every role of kRoles, in that order.
    const std::vector<Role> wanted = roles.empty() ? std::vector<Role>(std::begin(kRoles), std::end(kRoles)) : roles;
    for (Role role : wanted) plug(role);
}

Fleet::~Fleet() = default;

void Fleet::plug(Role role) {
    const std::string product = productFor(role);
    // The DFU chip is plugged by its name alone; every other role goes through resolveProduct with
    // std::nullopt as the second argument.
    lab::PluggedDevice& plugged = role == Role::DfuChip ? session_->plugDfuChip(product)
                                                        : session_->plug(lab::resolveProduct(product), std::nullopt);
    ids_.emplace_back(role, plugged.record.id);
}

lab::PluggedDevice* Fleet::device(Role role) {
    // Only the first entry for a role counts; replaceRebooted keeps one entry per role by erasing
    // the old one before plugging again.
    auto it = std::find_if(ids_.begin(), ids_.end(), [&](const auto& entry) { return entry.first == role; });
    if (it == ids_.end()) return nullptr;
    for (lab::PluggedDevice& device : session_->devices()) {
        if (device.record.id == it->second) return &device;
    }
    return nullptr;
}

bool Fleet::rebooted() {
    // Adoption runs first, so a controller that rebooted since the last call already has its
    // dfuChip set.
    session_->adoptRebootedChips();
    const lab::PluggedDevice* controller = device(Role::RebootingHid);
    return controller != nullptr && controller->dfuChip != nullptr;
}

void Fleet::replaceRebooted() {
    lab::PluggedDevice* chip = device(Role::RebootingHid);
    if (chip == nullptr) return;
    // The entry is erased before plugging again, so device() then finds the fresh controller's
    // number and not the unplugged one's.
    session_->unplug(chip->record.id);
    std::erase_if(ids_, [](const auto& entry) { return entry.first == Role::RebootingHid; });
    plug(Role::RebootingHid);
}

std::string Fleet::startService(bool install) {
    std::string printed;
    // Install is asked only when requested; the outputs of both runs come back joined.
    if (install) printed = session_->userMode().runServiceProgram({"-install"});
    return printed + session_->userMode().runServiceProgram({"-start"});
}

std::string Fleet::stopService() { return session_->userMode().runServiceProgram({"-stop"}); }

}  // namespace campaign
