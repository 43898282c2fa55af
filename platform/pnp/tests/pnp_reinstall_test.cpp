// A driver package installed while its devices are present: the devices
// that now match a better binding get their stacks built again.
#include "platform/pnp/tests/pnp_fixture.h"

namespace {

using Log = std::vector<std::string>;
using PnpReinstallTest = pt::PnpTest;

TEST_F(PnpReinstallTest, ADeviceWithoutADriverIsBroughtUpAndAStartedOneRebuiltWithTheNewBinding) {
    EXPECT_EQ(plugAndSettle(pt::flightStick()), STATUS_NOT_FOUND);
    EXPECT_EQ(stateOf(pt::kStickId), pnp::NodeState::NoDriver);

    // First package: a function driver for the compatible ID.
    pnp().addBinding(pt::bindingFor("USB\\Class_FF", "tfunc"));
    auto first = pnp().reinstallDrivers();
    machine.settle();
    EXPECT_EQ(first->status(), STATUS_SUCCESS);
    EXPECT_EQ(stateOf(pt::kStickId), pnp::NodeState::Started);
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc AddDevice", "tfunc START"}));

    // Nothing better: nothing happens.
    pnp().reinstallDrivers();
    machine.settle();
    EXPECT_TRUE(pt::takeLog().empty());

    // Second package: the hardware ID with filters wins over the compatible ID.
    bindFilteredStick();
    pnp().reinstallDrivers();
    machine.settle();
    Log log = pt::takeLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "tfunc QUERY_REMOVE");
    EXPECT_EQ(pt::only(log, "tlower"), (Log{"tlower AddDevice", "tlower START"}));
    auto node = pnp().node(pt::kStickId);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, pnp::NodeState::Started);
    EXPECT_EQ(node->lowerFilters, Log{"tlower"});
}

TEST_F(PnpReinstallTest, ADeviceThatRefusesTheRemovalKeepsItsStack) {
    pnp().addBinding(pt::bindingFor("USB\\Class_FF", "tfunc"));
    EXPECT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    pt::takeLog();
    pt::behaviour("tfunc").queryRemoveStatus = STATUS_ACCESS_DENIED;
    bindFilteredStick();
    pnp().reinstallDrivers();
    machine.settle();
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc QUERY_REMOVE", "tfunc CANCEL_REMOVE"}));
    auto node = pnp().node(pt::kStickId);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, pnp::NodeState::Started);
    EXPECT_TRUE(node->lowerFilters.empty());
    pt::behaviour("tfunc").queryRemoveStatus = STATUS_SUCCESS;
}

}  // namespace
