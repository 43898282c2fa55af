// The campaign's machine: a device of every driver plugged and served, and
// the host actions the campaign draws leaving each device served again.
#include "tools/campaign/campaign_fleet.h"

#include <gtest/gtest.h>

#include "platform/pnp/pnp_manager.h"
#include "tools/campaign/device_operations.h"

namespace campaign {
namespace {

TEST(CampaignFleet, EveryDeviceIsServedOnAFreshMachine) {
    ScratchFolder scratch("fsim-campaign-test");
    Fleet fleet(scratch.path(), 1);
    for (Role role : kRoles) {
        lab::PluggedDevice* device = fleet.device(role);
        ASSERT_NE(device, nullptr) << toString(role);
        EXPECT_TRUE(probe(fleet.session(), *device).done) << toString(role);
    }
}

TEST(CampaignFleet, ACompositeControllerDisabledAndEnabledIsServedAgain) {
    ScratchFolder scratch("fsim-campaign-test");
    Fleet fleet(scratch.path(), 1, {Role::Composite});
    lab::PluggedDevice& device = *fleet.device(Role::Composite);
    const std::string instance = device.port->instanceId();
    fleet.machine().pnp().disable(instance);
    fleet.machine().settle();
    fleet.machine().pnp().enable(instance);
    fleet.machine().settle();
    ASSERT_FALSE(fleet.machine().scheduler().failed());
    EXPECT_TRUE(probe(fleet.session(), device).done);
}

}  // namespace
}  // namespace campaign
