/*
 * Keeps one lab session with its products plugged and can replace it: end() drops the devices and
 * the session and removes the state folder, then build() starts a new session in a new temporary
 * folder. renewWhenOld counts inputs and reads the session machine's clock to decide when.
 * labFolder always names the newest folder, for the exit handler.
 */
#include "fuzz/lab_machine.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "fuzz/fuzz_machine.h"
#include "tools/lab/device_control.h"
#include "tools/lab/emulated_products.h"

namespace fuzz {

namespace {

// The virtual clock stops at a horizon of an hour.
constexpr std::chrono::seconds kRenewAfter{3000};
// The second limit: renewal comes with whichever of the two is reached first.
constexpr std::size_t kRenewAfterInputs = 2000;

std::filesystem::path labFolder;

}  // namespace

LabMachine::LabMachine(std::vector<std::string> products) : products_(std::move(products)) { build(); }

void LabMachine::renewWhenOld() {
    ++inputs_;
    // Inside the class, machine() is the member, so this is the lab session's clock, not the run's
    // shared machine.
    if (machine().now() < sim::Time(kRenewAfter) && inputs_ < kRenewAfterInputs) return;
    end();
    build();
}

void LabMachine::build() {
    // mkdtemp replaces the X's in place, so the array must be writable; on failure the run stops.
    char name[] = "/tmp/fsim-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) finding("no temporary folder for the lab's state");
    folder_ = name;
    labFolder = folder_;
    inputs_ = 0;
    lab::LabOptions options;
    options.stateFolder = folder_;
    options.seed = 1;
    session_ = std::make_unique<lab::LabSession>(options, "fuzz");
    for (const std::string& product : products_) {
        if (product.starts_with("dfu:")) {
            devices_.push_back(&session_->plugDfuChip(product.substr(4)));
        } else {
            devices_.push_back(&session_->plug(lab::resolveProduct(product), std::nullopt));
        }
    }
    // Settled so the work the plugging started is done before the first input runs.
    session_->machine().settle();
}

void LabMachine::end() {
    // The device pointers point into the session, so they are cleared before it is destroyed; the
    // folder goes last, after the session that used it.
    devices_.clear();
    session_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

LabMachine& labMachine(std::vector<std::string> products) {
    // Only the first call's products count; later calls get this same machine whatever they pass.
    static LabMachine& made = *new LabMachine(std::move(products));
    // The LabMachine is never destroyed, so this handler removes the newest state folder at exit
    // instead.
    static const int removeAtExit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(labFolder, ignored);
    });
    (void)removeAtExit;
    return made;
}

}  // namespace fuzz
