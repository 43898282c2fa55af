// The fixture of the module data store's scenarios: a module controller
// whose start leaves the module alone (its bridge first says "no module"),
// then a bridge that has one and the link values detection finds for a
// module clocked for selector 16, with a store image loaded. What the
// scenarios read back: the store commands the module heard, in order, and
// the store it holds.
#pragma once

#include <algorithm>
#include <vector>

#include "kx7bulk/module/module_store_records.h"
#include "kx7bulk/tests/module_fixture.h"
#include "kx7bulk/tests/nvds_image_builder.h"

namespace module_store_scenario {

using namespace module_scenario;
namespace cmd = devices::module_command;

inline constexpr ULONG kSuccess = 0x400001;

class ModuleStoreScenario : public ModuleScenario {
protected:
    void startWith(const std::vector<UCHAR>& image, DisplayModuleDeviceOptions options = {}) {
        options.bridge.status = 0;
        options.module.storeImage = image;
        start(18, std::move(options));
        model->setBridgeStatus(1);
        BT_MODULE_CAPS& caps = moduleCaps();
        caps.clockSelector = 16;
        caps.initialBaud = 9600;
        caps.targetBaud = 115200;
        caps.detectionDone = 1;
        forget();
    }
    void forget() {
        model->clearRecord();
        model->clearModuleRecord();
    }

    static kx7bulk::MODULE_LINK link() { return {16, 9600, 115200}; }
    static kx7bulk::nvds::NVDS_READ_REQUEST readRequest(ULONG attempts = 3, ULONG retryDelayMs = 20) {
        kx7bulk::nvds::NVDS_READ_REQUEST request{};
        request.clockSelector = 16;
        request.initialBaud = 9600;
        request.targetBaud = 115200;
        request.readAttempts = attempts;
        request.readRetryDelayMs = retryDelayMs;
        return request;
    }

    // The store commands the module heard (the probe byte and the baud
    // switch of each connection left out).
    std::vector<devices::ModuleCommandRecord> storeCommands() const {
        std::vector<devices::ModuleCommandRecord> store;
        for (const auto& c : model->moduleCommands()) {
            if (c.command != cmd::kProbe && c.command != cmd::kSetBaud) store.push_back(c);
        }
        return store;
    }
    std::vector<UCHAR> storeCommandCodes() const {
        std::vector<UCHAR> codes;
        for (const auto& c : storeCommands()) codes.push_back(c.command);
        return codes;
    }
    std::size_t count(UCHAR command) const {
        const auto codes = storeCommandCodes();
        return std::size_t(std::count(codes.begin(), codes.end(), command));
    }
    // How many connections were made: the first control line asserted.
    std::size_t connections() const {
        std::size_t n = 0;
        for (const auto& r : bridgeRequests()) n += r == BridgeRequest{0x48, 0xDBDB};
        return n;
    }
};

inline std::vector<UCHAR> Repeat(UCHAR command, std::size_t times) { return std::vector<UCHAR>(times, command); }
inline std::vector<UCHAR> Then(std::vector<UCHAR> first, const std::vector<UCHAR>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace module_store_scenario
