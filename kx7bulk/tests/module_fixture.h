// The fixture of the display module's scenarios: the real bulk driver on
// an emulated controller with the module behind its UART bridge (product
// codes 18, 29 and 30), started as the machine starts it (the detection
// work item included), an application that sends the module's control
// codes, and what the scenarios read back: the device's module records,
// what the module heard, and the bridge's requests in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "devices/display_module_device.h"
#include "driverutils/capability_records.h"
#include "kx7bulk/module/module_link.h"
#include "kx7bulk/tests/control_fixture.h"

namespace module_scenario {

using namespace control_scenario;
using namespace std::chrono_literals;
using devices::DisplayModuleDevice;
using devices::DisplayModuleDeviceOptions;
using devices::Match;
using devices::ModuleAnswerFault;

inline constexpr ULONG kStoreBytes = 4096;

// The catalogue's product ID of a module product code.
inline USHORT ProductIdOfModuleCode(ULONG code) {
    switch (code) {
        case 18: return 0x1000;
        case 29: return 0xB371;
        case 30: return 0xB370;
        default: throw std::invalid_argument("not a display-module product code");
    }
}

// The device options the driver's start needs of a module controller
// (the versions it reads, the streamed bootloader version), on top of
// what a scenario chose.
inline DisplayModuleDeviceOptions StartableModuleOptions(DisplayModuleDeviceOptions options = {}) {
    options.family.registers[kVersionRegister] = 7;
    options.family.firmwareVersions = {0x0203, 0x0304};
    options.family.bootloaderVersions = {0x0102, 0x0105};
    return options;
}

class ModuleScenario : public ControlScenario {
protected:
    // Driver parameters are read at device add: set them before start().
    void parameter(const char* name, ULONG value) {
        auto& registry = machine.kernel().registry();
        (void)registry.createKey(kParametersKey);
        ASSERT_EQ(registry.setDword(kParametersKey, name, value), STATUS_SUCCESS);
    }

    // Plugs a controller of product `code` and waits until its start,
    // detection included, is over; opens its interface. `beforePlug` sets
    // the model's faults for the start.
    void start(ULONG code = 18, DisplayModuleDeviceOptions options = {},
               const std::function<void(DisplayModuleDevice&)>& beforePlug = {}) {
        model = devices::MakeDisplayModuleDevice(ProductIdOfModuleCode(code), StartableModuleOptions(std::move(options)));
        if (beforePlug) beforePlug(*model);
        device = plug(model);
        ASSERT_NE(device, nullptr);
        handle = open(device);
        ASSERT_NE(handle, nullptr);
    }

    // Closes the application's handles (before the device goes).
    bool closeAll() {
        for (auto& [from, h] : opened) (void)from->closeHandle(h);
        opened.clear();
        machine.settle();
        return true;
    }

    kx7bulk::PFDO_DATA driver() const { return kx7bulk::FdoGetData(device); }
    BT_MODULE_CAPS& moduleCaps() const { return *driver()->caps.btModuleCaps; }
    bool connected() const { return InterlockedCompareExchange(&moduleCaps().moduleConnected, 0, 0) != 0; }

    // The bridge's requests (0x48 to 0x4D) from `first` on, as (bRequest, wValue).
    struct BridgeRequest {
        UCHAR request;
        USHORT value;
        bool operator==(const BridgeRequest&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const BridgeRequest& r) {
            return out << fmt::format("{{{:#x}, {:#x}}}", r.request, r.value);
        }
    };
    std::vector<BridgeRequest> bridgeRequests(std::size_t first = 0) const {
        std::vector<BridgeRequest> requests;
        const auto transfers = model->transfers(Match::control());
        for (std::size_t i = first; i < transfers.size(); ++i) {
            const USB_SETUP_PACKET& setup = transfers[i].transfer.setup;
            if ((setup.bmRequestType & 0x60) == 0x40 && setup.bRequest >= 0x48 && setup.bRequest <= 0x4D)
                requests.push_back({setup.bRequest, setup.wValue});
        }
        return requests;
    }
    std::size_t controlCount() const { return model->transfers(Match::control()).size(); }
    // The data of every bulk OUT transfer from `first` on.
    std::vector<Bytes> bulkOut(std::size_t first = 0) const {
        auto all = model->outData(DisplayModuleDevice::kBulkOut);
        return std::vector<Bytes>(all.begin() + std::min(first, all.size()), all.end());
    }
    std::size_t bulkOutCount() const { return model->outData(DisplayModuleDevice::kBulkOut).size(); }

    // The module link's three buffers, taken from the device's bulk pool.
    std::unique_ptr<kx7bulk::ModuleBuffers> buffers() {
        auto taken = std::make_unique<kx7bulk::ModuleBuffers>(device);
        EXPECT_EQ(taken->status(), STATUS_SUCCESS);
        return taken;
    }

    std::shared_ptr<DisplayModuleDevice> model;
    WDFDEVICE device = nullptr;
    HANDLE handle = nullptr;
};

}  // namespace module_scenario
