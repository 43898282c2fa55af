// The fixture of the companion-notification scenarios: the lifecycle's
// machine with two hubs (on root ports 2 and 3), so that a device behind a
// hub has functions beside it that count as the same physical device, the
// products that have a companion driver (code 24 with its DFU ROM, code 25
// with its gamepad function; both take vendor request 0xF2), and the
// virtual clock read and advanced from the test's thread.
#pragma once

#include <chrono>

#include "kx7bulk/tests/companion_stand_ins.h"
#include "kx7bulk/tests/lifecycle_fixture.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/dispatcher.h"

namespace companion_scenario {

using namespace std::chrono_literals;

inline constexpr USHORT kDfuCompanionProduct = 0xDFFF;  // code 24
inline constexpr USHORT kGamepadProduct = 0xD011;       // code 25
inline constexpr ULONG64 kSerial = 0x0123456789ABCDEFull;
inline constexpr USHORT kCompanionRequestIndex = 0xD011;
// The preset status as the notifier leaves it: STATUS_UNSUCCESSFUL,
// sign-extended.
inline constexpr LONG64 kPresetStatus = LONG64(NTSTATUS(STATUS_UNSUCCESSFUL));

class CompanionScenario : public lifecycle_scenario::LifecycleScenario {
protected:
    struct Plugged {
        std::shared_ptr<usb::UsbDevice> port;
        std::shared_ptr<devices::GenericBulkDevice> model;
        WDFDEVICE device = nullptr;  // null when the start failed
        USB_TOPOLOGY_ADDRESS topology{};
        std::size_t companionRequests() const { return model->count(devices::Match::vendor(0xF2)); }
    };

    void SetUp() override {
        LifecycleScenario::SetUp();
        hubA = &machine.usb().rootHub().addHub(2, 4);
        hubB = &machine.usb().rootHub().addHub(3, 4);
    }

    void TearDown() override {
        if (!machine.scheduler().failed()) {
            for (const auto& port : behindHubs)
                if (port->connected()) machine.usb().unplug(port);
            machine.settle();
        }
        LifecycleScenario::TearDown();
    }

    // A product with a companion driver: vendor request 0xF2 accepted.
    static std::shared_ptr<devices::GenericBulkDevice> product(USHORT productId, ULONG romAnswer = 0) {
        lifecycle_scenario::ControllerSetup setup;
        setup.productId = productId;
        setup.companionAnswer = romAnswer;
        auto model = lifecycle_scenario::makeController(setup);
        model->handle(devices::RequestType::Vendor, devices::Recipient::Device, kx7bulk::kVendorCompanionRequest,
                      [](const usb::Transfer&) { return devices::Reply::ok(); });
        return model;
    }

    // Plugs the model into a hub's port and waits until its start is over.
    Plugged plugBehind(usb::Hub& hub, USHORT portNumber, std::shared_ptr<devices::GenericBulkDevice> model) {
        Plugged plugged;
        plugged.model = model;
        plugged.port = machine.usb().plug(model, hub, portNumber);
        behindHubs.push_back(plugged.port);
        machine.settle();
        lastStatus = plugged.port->operation() ? plugged.port->operation()->status() : STATUS_PENDING;
        plugged.topology = plugged.port->topologyAddress();
        plugged.device = deviceOf(plugged);
        return plugged;
    }

    static WDFDEVICE deviceOf(const Plugged& plugged) {
        PDEVICE_OBJECT pdo = plugged.port->pdo();
        if (pdo == nullptr || pdo->AttachedDevice == nullptr) return nullptr;
        return wdf::Device::of(pdo->AttachedDevice);
    }

    void unplug(const Plugged& plugged) {
        machine.usb().unplug(plugged.port);
        machine.settle();
    }

    // Lets `duration` of virtual time pass on the test's thread while the
    // machine runs.
    static void wait(sim::Duration duration) {
        LARGE_INTEGER interval = kt::relative(duration);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }

    static PVOID queryThreadOf(WDFDEVICE device) {
        return InterlockedCompareExchangePointer(&fdo(device)->notifications.queryThread, nullptr, nullptr);
    }

    usb::Hub* hubA = nullptr;
    usb::Hub* hubB = nullptr;
    std::vector<std::shared_ptr<usb::UsbDevice>> behindHubs;
};

}  // namespace companion_scenario
