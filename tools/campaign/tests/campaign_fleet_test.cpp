// The campaign's machine: a device of every driver plugged and served, and
// the host actions the campaign draws leaving a device served again.
#include "tools/campaign/campaign_fleet.h"

#include <gtest/gtest.h>

#include "platform/pnp/pnp_manager.h"
#include "tools/campaign/device_operations.h"
#include "tools/lab/device_control.h"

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

// Found by the campaign: a disable and enable while an application held a
// handle open on the bulk driver's device sent the handle's cleanup to the
// new stack's driver, which had never seen the file (a verifier finding,
// or a crash). The disable is vetoed while the handle is open.
TEST(CampaignFleet, ADisableWhileAHandleIsOpenIsVetoedAndTheCloseReachesItsOwnStack) {
    ScratchFolder scratch("fsim-campaign-test");
    Fleet fleet(scratch.path(), 1, {Role::SectorStorage});
    lab::PluggedDevice& device = *fleet.device(Role::SectorStorage);
    const std::string instanceId = device.port->instanceId();
    {
        lab::DeviceControl control(fleet.session(), device);
        auto disable = fleet.machine().pnp().disable(instanceId);
        fleet.machine().settle();
        EXPECT_FALSE(NT_SUCCESS(disable->status()));
        fleet.machine().pnp().enable(instanceId);
        fleet.machine().settle();
    }
    fleet.machine().settle();
    ASSERT_FALSE(fleet.machine().scheduler().failed());
    auto disable = fleet.machine().pnp().disable(instanceId);
    fleet.machine().settle();
    EXPECT_EQ(disable->status(), STATUS_SUCCESS);
    fleet.machine().pnp().enable(instanceId);
    fleet.machine().settle();
    EXPECT_TRUE(probe(fleet.session(), device).done);
}

class CompositeController : public ::testing::Test {
protected:
    ScratchFolder scratch{"fsim-campaign-test"};
    Fleet fleet{scratch.path(), 1, {Role::Composite}};
    lab::PluggedDevice& device = *fleet.device(Role::Composite);

    void disableAndEnable() {
        fleet.machine().pnp().disable(device.port->instanceId());
        fleet.machine().settle();
        fleet.machine().pnp().enable(device.port->instanceId());
        fleet.machine().settle();
    }
};

TEST_F(CompositeController, DisabledAndEnabledIsServedAgain) {
    disableAndEnable();
    ASSERT_FALSE(fleet.machine().scheduler().failed());
    EXPECT_TRUE(probe(fleet.session(), device).done);
}

TEST_F(CompositeController, RepluggedThenDisabledAndEnabledIsServedAgain) {
    fleet.session().replug(device);
    disableAndEnable();
    ASSERT_FALSE(fleet.machine().scheduler().failed());
    EXPECT_TRUE(probe(fleet.session(), device).done);
}

// Found by the campaign: after a stop and restart of the parent, a quadrant
// unit's child was reported again beside its old node ("two devices with
// the instance ID 'USB\VID_3A9C&PID_040E\40E0030'"): the framework's child
// list made a second device for a description it had marked missing.
TEST_F(CompositeController, StoppedAndRestartedIsServedAgain) {
    fleet.machine().pnp().rebalance(device.port->instanceId());
    fleet.machine().settle();
    ASSERT_FALSE(fleet.machine().scheduler().failed());
    EXPECT_TRUE(probe(fleet.session(), device).done);
}

}  // namespace
}  // namespace campaign
