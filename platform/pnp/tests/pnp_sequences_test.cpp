// The PnP manager's sequences as the drivers of one stack see them: plug,
// start failure, unplug with a handle open, disable, rebalance, sleep.
#include <gtest/gtest.h>

#include "platform/pnp/tests/pnp_fixture.h"

using pt::only;
using Log = std::vector<std::string>;

namespace {

// Uses the base fixture unchanged; each test binds the drivers it needs.
class PnpSequenceTest : public pt::PnpTest {};

// AddDevice runs bottom up, so each new device can attach to the one below it. The START entries
// appear top first.
TEST_F(PnpSequenceTest, PlugBuildsTheStackLowerFilterFirstAndStartsItFromTheTop) {
    bindFilteredStick();
    EXPECT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    EXPECT_EQ(pt::takeLog(), (Log{"tlower AddDevice", "tfunc AddDevice", "tupper AddDevice", "tupper START",
                                  "tfunc START", "tlower START"}));
    auto node = pnp().node(pt::kStickId);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, pnp::NodeState::Started);
    EXPECT_EQ(node->parentId, pnp::Manager::kRootInstanceId);
    EXPECT_EQ(node->service, "tfunc");
    // The stack, bottom up: PDO, lower filter, function, upper filter.
    PDEVICE_OBJECT lower = node->pdo->AttachedDevice;
    ASSERT_NE(lower, nullptr);
    EXPECT_EQ(lower->DriverObject, io().findDriver("tlower"));
    EXPECT_EQ(lower->AttachedDevice->DriverObject, io().findDriver("tfunc"));
    EXPECT_EQ(lower->AttachedDevice->AttachedDevice->DriverObject, io().findDriver("tupper"));

    auto unplug = pnp().unplug(pt::kStickId);
    machine.settle();
    EXPECT_EQ(unplug->status(), STATUS_SUCCESS);
    // SURPRISE_REMOVAL reaches the whole stack before any REMOVE is sent, and both go top first.
    // The drivers are unloaded bottom first.
    EXPECT_EQ(pt::takeLog(), (Log{"tupper SURPRISE_REMOVAL", "tfunc SURPRISE_REMOVAL", "tlower SURPRISE_REMOVAL",
                                  "tupper REMOVE", "tfunc REMOVE", "tlower REMOVE", "tlower unload", "tfunc unload",
                                  "tupper unload"}));
    EXPECT_FALSE(pnp().node(pt::kStickId));
}

// The top driver pends START and finishes it on the system work queue.
TEST_F(PnpSequenceTest, APendedStartFinishesThePlugWhenTheDriverCompletesIt) {
    pnp().addBinding(pt::bindingFor("USB\\VID_3A9C&PID_B363", "tfunc"));
    // tfunc pends START, yet the plug does not report until the driver completes it, and then it
    // reports success.
    pt::behaviour("tfunc").pendStart = true;
    EXPECT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc AddDevice", "tfunc START"}));
    EXPECT_EQ(stateOf(pt::kStickId), pnp::NodeState::Started);
}

TEST_F(PnpSequenceTest, AStartFailureLeavesTheDeviceFailedWithItsStackRemoved) {
    bindFilteredStick();
    // Only tfunc fails START. tupper, above it, had already logged START; tlower, below it, never
    // logs START.
    pt::behaviour("tfunc").startStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(plugAndSettle(pt::flightStick()), STATUS_DEVICE_NOT_READY);
    Log log = pt::takeLog();
    // START never reached the lower filter; every driver got REMOVE and went.
    EXPECT_EQ(only(log, "tlower"), (Log{"tlower AddDevice", "tlower REMOVE", "tlower unload"}));
    // A failed start gets REMOVE directly, with no SURPRISE_REMOVAL first.
    EXPECT_EQ(only(log, "tfunc"), (Log{"tfunc AddDevice", "tfunc START", "tfunc REMOVE", "tfunc unload"}));
    auto node = pnp().node(pt::kStickId);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, pnp::NodeState::Failed);
    // The start's failure status becomes the node's problem code.
    EXPECT_EQ(node->problem, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(node->pdo->AttachedDevice, nullptr);  // the PDO stays while the device is plugged
}

TEST_F(PnpSequenceTest, UnplugWithAHandleOpenRemovesTheDeviceOnlyAfterTheLastClose) {
    pnp().addBinding(pt::bindingFor("USB\\VID_3A9C&PID_B363", "tfunc"));
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = pnp().node(pt::kStickId)->pdo;
    // Two handles are opened, so removal has to wait for two closes.
    io().handleOpened(pdo);
    io().handleOpened(pdo);
    pt::takeLog();

    auto unplug = pnp().unplug(pt::kStickId);
    machine.settle();
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc SURPRISE_REMOVAL"}));
    EXPECT_FALSE(unplug->finished());
    EXPECT_EQ(stateOf(pt::kStickId), pnp::NodeState::SurpriseRemoved);
    // Between SURPRISE_REMOVAL and REMOVE the node stays SurpriseRemoved, and tfunc remains loaded
    // for the open handles.
    EXPECT_NE(io().findDriver("tfunc"), nullptr);

    io().handleClosed(pdo);
    machine.settle();
    EXPECT_TRUE(pt::takeLog().empty());  // one handle is still open
    io().handleClosed(pdo);
    machine.settle();
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc REMOVE", "tfunc unload"}));
    EXPECT_TRUE(unplug->finished());
    EXPECT_EQ(unplug->status(), STATUS_SUCCESS);
    EXPECT_FALSE(pnp().node(pt::kStickId));
}

// Disabling a device with a handle open on its stack is vetoed before any
// driver hears of it: otherwise the handle's cleanup and close would reach
// the stack an enable builds next, whose drivers never saw it opened.
TEST_F(PnpSequenceTest, DisableWithAHandleOpenIsVetoedUntilTheLastClose) {
    bindFilteredStick();
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = pnp().node(pt::kStickId)->pdo;
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    io().handleOpened(top);
    pt::takeLog();

    auto vetoed = pnp().disable(pt::kStickId);
    machine.settle();
    EXPECT_EQ(vetoed->status(), STATUS_PLUGPLAY_QUERY_VETOED);
    // The veto comes before any QUERY_REMOVE, so no driver logs anything.
    EXPECT_TRUE(pt::takeLog().empty());
    EXPECT_EQ(stateOf(pt::kStickId), pnp::NodeState::Started);

    io().handleClosed(top);
    auto disable = pnp().disable(pt::kStickId);
    machine.settle();
    EXPECT_EQ(disable->status(), STATUS_SUCCESS);
    EXPECT_EQ(stateOf(pt::kStickId), pnp::NodeState::Disabled);
}

TEST_F(PnpSequenceTest, ADriverIsUnloadedWithItsLastDeviceOnly) {
    pnp().addBinding(pt::bindingFor("USB\\VID_3A9C&PID_B363", "tfunc"));
    const std::string second = "USB\\VID_3A9C&PID_B363\\5&1A2B3C&0&2";
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    ASSERT_EQ(plugAndSettle(pt::flightStick(second)), STATUS_SUCCESS);
    // AddDevice is called twice while the driver is loaded once, so unloading waits for the second
    // device.
    EXPECT_EQ(only(pt::takeLog(), "tfunc AddDevice").size(), 2u);  // one load serves both

    pnp().unplug(pt::kStickId);
    machine.settle();
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc SURPRISE_REMOVAL", "tfunc REMOVE"}));
    pnp().unplug(second);
    machine.settle();
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc SURPRISE_REMOVAL", "tfunc REMOVE", "tfunc unload"}));
}

TEST_F(PnpSequenceTest, PluggingAnInstanceIdInUseOrAMalformedOneIsRefused) {
    pnp().addBinding(pt::bindingFor("USB\\VID_3A9C&PID_B363", "tfunc"));
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    // Instance IDs are compared without regard to case, so the lower-case copy of kStickId
    // collides with it.
    EXPECT_EQ(plugAndSettle(pt::flightStick("usb\\vid_3a9c&pid_b363\\5&1a2b3c&0&1")), STATUS_OBJECT_NAME_COLLISION);
    // An ID without an instance part after a backslash is rejected before any node is made.
    EXPECT_EQ(plugAndSettle(pt::flightStick("NoInstancePart")), STATUS_INVALID_PARAMETER);
    auto unplug = pnp().unplug("USB\\VID_0000&PID_0000\\1");
    machine.settle();
    // Unplugging an instance ID that was never plugged reports STATUS_NO_SUCH_DEVICE through the
    // operation rather than failing the call.
    EXPECT_EQ(unplug->status(), STATUS_NO_SUCH_DEVICE);
}

// One disable scenario: tfunc's answer to QUERY_REMOVE, the full log that follows, and the state
// the device should end in. The operation's status is expected to equal that answer.
struct DisableCase {
    const char* name;
    NTSTATUS functionAnswer;  // to IRP_MN_QUERY_REMOVE_DEVICE
    Log expected;
    pnp::NodeState state;
};

class PnpDisableTest : public pt::PnpTest, public ::testing::WithParamInterface<DisableCase> {};

TEST_P(PnpDisableTest, QueryRemoveDecides) {
    bindFilteredStick();
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    pt::takeLog();
    // Only tfunc's answer changes; tupper and tlower accept. A refusal by tfunc means tlower is
    // never queried.
    pt::behaviour("tfunc").queryRemoveStatus = GetParam().functionAnswer;
    auto disable = pnp().disable(pt::kStickId);
    machine.settle();
    EXPECT_EQ(disable->status(), GetParam().functionAnswer);
    EXPECT_EQ(pt::takeLog(), GetParam().expected);
    EXPECT_EQ(stateOf(pt::kStickId), GetParam().state);
    std::string path = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + pt::kStickId;
    if (GetParam().state == pnp::NodeState::Disabled) {
        // A disable is persisted as CONFIGFLAG_DISABLED in ConfigFlags, and the enable below
        // clears the value to 0.
        EXPECT_EQ(machine.kernel().registry().getDword(path, "ConfigFlags"), CONFIGFLAG_DISABLED);
        // Enabling builds and starts the stack again like a plug.
        pt::behaviour("tfunc").queryRemoveStatus = STATUS_SUCCESS;
        auto enable = pnp().enable(pt::kStickId);
        machine.settle();
        EXPECT_EQ(enable->status(), STATUS_SUCCESS);
        EXPECT_EQ(pt::takeLog(), (Log{"tlower AddDevice", "tfunc AddDevice", "tupper AddDevice", "tupper START",
                                      "tfunc START", "tlower START"}));
        EXPECT_EQ(stateOf(pt::kStickId), pnp::NodeState::Started);
        EXPECT_EQ(machine.kernel().registry().getDword(path, "ConfigFlags"), 0u);
    }
}

// Refused: every driver gets CANCEL_REMOVE, tlower included, though it was never queried.
// Accepted: QUERY_REMOVE reaches all three and is followed by REMOVE and unload, with no
// SURPRISE_REMOVAL.
INSTANTIATE_TEST_SUITE_P(
    Disable, PnpDisableTest,
    ::testing::Values(
        DisableCase{"Refused",
                    STATUS_DEVICE_NOT_READY,
                    {"tupper QUERY_REMOVE", "tfunc QUERY_REMOVE", "tupper CANCEL_REMOVE", "tfunc CANCEL_REMOVE",
                     "tlower CANCEL_REMOVE"},
                    pnp::NodeState::Started},
        DisableCase{"Accepted",
                    STATUS_SUCCESS,
                    {"tupper QUERY_REMOVE", "tfunc QUERY_REMOVE", "tlower QUERY_REMOVE", "tupper REMOVE",
                     "tfunc REMOVE", "tlower REMOVE", "tlower unload", "tfunc unload", "tupper unload"},
                    pnp::NodeState::Disabled}),
    [](const ::testing::TestParamInfo<DisableCase>& info) { return std::string(info.param.name); });

TEST_F(PnpSequenceTest, RebalanceStopsAndStartsAgainUnlessTheQueryIsRefused) {
    pnp().addBinding(pt::bindingFor("USB\\VID_3A9C&PID_B363", "tfunc"));
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    pt::takeLog();

    auto accepted = pnp().rebalance(pt::kStickId);
    machine.settle();
    EXPECT_EQ(accepted->status(), STATUS_SUCCESS);
    // An accepted rebalance is QUERY_STOP, STOP and START, all to the same stack.
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc QUERY_STOP", "tfunc STOP", "tfunc START"}));

    pt::behaviour("tfunc").queryStopStatus = STATUS_UNSUCCESSFUL;
    auto refused = pnp().rebalance(pt::kStickId);
    machine.settle();
    EXPECT_EQ(refused->status(), STATUS_UNSUCCESSFUL);
    // A refused QUERY_STOP is followed by CANCEL_STOP, no STOP is sent, and the device keeps
    // running.
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc QUERY_STOP", "tfunc CANCEL_STOP"}));
    EXPECT_EQ(stateOf(pt::kStickId), pnp::NodeState::Started);
}

TEST_F(PnpSequenceTest, SleepSendsTheSystemStateThenD3AndResumeTheWorkingStateThenD0) {
    bindFilteredStick();
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    pt::takeLog();

    auto sleep = pnp().sleep(PowerSystemSleeping3);
    machine.settle();
    EXPECT_EQ(sleep->status(), STATUS_SUCCESS);
    // The system power IRP goes down the whole stack, top first, before the device power IRP does.
    EXPECT_EQ(pt::takeLog(), (Log{"tupper POWER S3", "tfunc POWER S3", "tlower POWER S3", "tupper POWER D3",
                                  "tfunc POWER D3", "tlower POWER D3"}));
    EXPECT_EQ(pnp().node(pt::kStickId)->devicePower, PowerDeviceD3);
    auto again = pnp().sleep(PowerSystemSleeping3);
    machine.settle();
    // A second sleep while already asleep is refused with STATUS_INVALID_DEVICE_STATE.
    EXPECT_EQ(again->status(), STATUS_INVALID_DEVICE_STATE);

    auto resume = pnp().resume();
    machine.settle();
    EXPECT_EQ(resume->status(), STATUS_SUCCESS);
    // Resume sends S0 and then D0; only tfunc's entries are checked here.
    EXPECT_EQ(only(pt::takeLog(), "tfunc"), (Log{"tfunc POWER S0", "tfunc POWER D0"}));
    EXPECT_EQ(pnp().node(pt::kStickId)->devicePower, PowerDeviceD0);
}

// What a driver left behind at IRP_MN_REMOVE_DEVICE is named.
TEST(PnpVerifier, ADeviceLeftAttachedAfterRemoveIsAFinding) {
    // Builds its own machine with no fixture: the broken driver would fail the fixture's end
    // checks. pt::reset clears the behaviours and log it shares with other tests.
    pt::reset();
    sim::Machine machine(kt::seeded());
    machine.pnp().registerService("tfunc", &pt::genericDriverEntry);
    machine.pnp().addBinding(pt::bindingFor("USB\\VID_3A9C&PID_B363", "tfunc"));
    // tfunc returns from REMOVE still attached, which the verifier reports when the unplug runs.
    pt::behaviour("tfunc").keepDeviceOnRemove = true;
    machine.pnp().plug(pt::flightStick());
    machine.settle();
    machine.pnp().unplug(pt::kStickId);
    // The unplug has not run yet, because nothing has settled, so the node and its PDO can still
    // be read here.
    PDEVICE_OBJECT pdo = machine.pnp().node(pt::kStickId)->pdo;
    // The unplug runs inside verifierFailure, which returns the report text the verifier produced.
    std::string report = kt::verifierFailure(machine, [&] { machine.settle(); });
    EXPECT_NE(report.find("after IRP_MN_REMOVE_DEVICE, device"), std::string::npos) << report;
    EXPECT_NE(report.find("of driver 'tfunc' is still attached to the PDO of " + pt::kStickId), std::string::npos)
        << report;
    // What the broken driver kept, released by hand; the machine lets go of the rest.
    PDEVICE_OBJECT kept = pdo->AttachedDevice;
    IoDetachDevice(pdo);
    IoDeleteDevice(kept);
    // tfunc is unloaded by hand because its device was deleted outside the manager.
    machine.kernel().io().unloadDriver(machine.kernel().io().findDriver("tfunc"));
}

// A machine that ends with devices still plugged (and a handle open) removes
// them and unloads their drivers before the kernel's checks.
TEST(PnpMachine, DevicesLeftAtTheEndAreRemovedAndTheirDriversUnloaded) {
    pt::reset();
    {
        sim::Machine machine(kt::seeded());
        machine.pnp().registerService("tfunc", &pt::genericDriverEntry);
        machine.pnp().addBinding(pt::bindingFor("USB\\VID_3A9C&PID_B363", "tfunc"));
        machine.pnp().plug(pt::flightStick());
        machine.settle();
        machine.kernel().io().handleOpened(machine.pnp().node(pt::kStickId)->pdo);
        pt::takeLog();
    }
    // Ending the machine gives the device SURPRISE_REMOVAL and REMOVE and unloads tfunc, despite
    // the open handle.
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc SURPRISE_REMOVAL", "tfunc REMOVE", "tfunc unload"}));
}

}  // namespace
