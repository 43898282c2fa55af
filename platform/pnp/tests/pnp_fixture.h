// A machine with the test drivers registered as services, and the devices the
// tests plug: a flight stick as the USB stack would report it, and the test
// bus. Every test ends with its devices unplugged, their drivers unloaded, no
// IRP and no pool left.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_api.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/pnp/tests/test_drivers.h"

namespace pt {

inline const std::string kStickId = "USB\\VID_3A9C&PID_B363\\5&1A2B3C&0&1";

inline pnp::DeviceDescription flightStick(const std::string& instanceId = kStickId) {
    pnp::DeviceDescription description;
    description.instanceId = instanceId;
    description.hardwareIds = {"USB\\VID_3A9C&PID_B363&REV_0100", "USB\\VID_3A9C&PID_B363"};
    description.compatibleIds = {"USB\\Class_FF&SubClass_00&Prot_00", "USB\\Class_FF&SubClass_00", "USB\\Class_FF"};
    description.description = "Flight stick";
    description.location = "Port_#0001.Hub_#0001";
    description.address = 1;
    return description;
}

inline pnp::Binding bindingFor(std::string id, std::string service) {
    pnp::Binding binding;
    binding.id = std::move(id);
    binding.service = std::move(service);
    return binding;
}

class PnpTest : public ::testing::Test {
protected:
    void SetUp() override {
        pt::reset();
        for (const char* service : {"tfunc", "tlower", "tupper", "tother"}) {
            ASSERT_TRUE(pnp().registerService(service, &pt::genericDriverEntry));
        }
        ASSERT_TRUE(pnp().registerService("tbus", &pt::busDriverEntry));
    }

    void TearDown() override {
        if (machine.scheduler().failed()) return;
        for (const std::string& id : pnp().instanceIds()) {
            auto node = pnp().node(id);
            if (node && node->parentId == pnp::Manager::kRootInstanceId) pnp().unplug(id);
        }
        machine.settle();
        EXPECT_EQ(pnp().instanceIds(), std::vector<std::string>{pnp::Manager::kRootInstanceId});
        for (const char* service : {"tfunc", "tlower", "tupper", "tother", "tbus"}) {
            EXPECT_EQ(io().findDriver(service), nullptr) << service << " still loaded";
        }
        EXPECT_EQ(io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    pnp::Manager& pnp() { return machine.pnp(); }
    km::IoManager& io() { return machine.kernel().io(); }

    // The function driver with a lower and an upper filter, for the stick's
    // second hardware ID.
    void bindFilteredStick() {
        pnp::Binding binding = bindingFor("USB\\VID_3A9C&PID_B363", "tfunc");
        binding.lowerFilters = {"tlower"};
        binding.upperFilters = {"tupper"};
        pnp().addBinding(binding);
    }

    // Plugs and waits; the plug's status.
    NTSTATUS plugAndSettle(const pnp::DeviceDescription& description) {
        auto operation = pnp().plug(description);
        machine.settle();
        EXPECT_TRUE(operation->finished());
        return operation->status();
    }

    pnp::NodeState stateOf(const std::string& id) {
        auto node = pnp().node(id);
        return node ? node->state : pnp::NodeState::NoDriver;
    }

    sim::Machine machine{kt::seeded()};
};

}  // namespace pt
