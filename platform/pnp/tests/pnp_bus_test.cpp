// A bus driver's children: reported through BusRelations after
// IoInvalidateDeviceRelations, brought up like any device, removed when the
// bus stops reporting them, and removed before their bus when it goes.
#include <gtest/gtest.h>

#include "platform/pnp/tests/pnp_fixture.h"

using pt::only;
using Log = std::vector<std::string>;

namespace {

// The bus's instance ID; the children's parentId is checked against it, and their own instance IDs
// are looked up through it.
const std::string kBusId = "ROOT\\TESTBUS\\0000";

// Every test starts with the test bus plugged and started, its driver loaded, and the log cleared.
// No child exists until a test adds one with pt::busAddChild and invalidates the bus's relations.
class PnpBusTest : public pt::PnpTest {
protected:
    void SetUp() override {
        pt::PnpTest::SetUp();
        // Two bindings: tbus serves the bus itself and tfunc serves children reporting TBUS\CHILD.
        // No filters are bound, so each stack holds a single driver above its PDO.
        pnp().addBinding(pt::bindingFor("ROOT\\TESTBUS", "tbus"));
        pnp().addBinding(pt::bindingFor("TBUS\\CHILD", "tfunc"));
        pnp::DeviceDescription bus;
        bus.instanceId = kBusId;
        bus.hardwareIds = {"ROOT\\TESTBUS"};
        bus.description = "Test bus";
        ASSERT_EQ(plugAndSettle(bus), STATUS_SUCCESS);
        // The bus's own AddDevice and START entries are discarded, so each test's log holds only
        // what it causes.
        pt::takeLog();
    }

    // The child at `index`, as the manager names it: not unique on its own,
    // so its instance ID carries a prefix derived from its parent.
    std::string childId(ULONG index) {
        // childIds lists only the children the bus reported at its last BusRelations query. Once a
        // child is no longer reported, the loop finds no match and the empty result comes back.
        auto bus = pnp().node(kBusId);
        for (const std::string& id : bus->childIds) {
            // The index is matched by the instance ID's last two characters, so index 2 selects an
            // ID ending in "&2".
            if (id.size() > 2 && id.substr(id.size() - 2) == "&" + std::to_string(index)) return id;
        }
        return {};
    }
};

TEST_F(PnpBusTest, AChildWithoutADriverRunsRawOnlyWhenItMay) {
    // The third argument decides the outcome when no binding matches. The child added with true
    // ends Started with no service; the one added with false stays NoDriver.
    ASSERT_NE(pt::busAddChild(1, pt::ChildId::Other, true), nullptr);
    ASSERT_NE(pt::busAddChild(2, pt::ChildId::Other, false), nullptr);
    // Adding children only changes what the bus would report. Invalidating BusRelations makes the
    // manager ask again, and settle runs that query and the bring-up that follows.
    IoInvalidateDeviceRelations(pt::busPdo(), BusRelations);
    machine.settle();
    auto raw = pnp().node(childId(1));
    auto plain = pnp().node(childId(2));
    ASSERT_TRUE(raw && plain);
    EXPECT_EQ(raw->state, pnp::NodeState::Started);
    EXPECT_TRUE(raw->service.empty());
    EXPECT_EQ(plain->state, pnp::NodeState::NoDriver);
    // A raw start loads no driver, so it logs nothing, just as the NoDriver child does.
    EXPECT_TRUE(pt::takeLog().empty());  // no driver was loaded for either

    pt::busRemoveChild(1);
    pt::busRemoveChild(2);
    IoInvalidateDeviceRelations(pt::busPdo(), BusRelations);
    machine.settle();
    // Both children are gone from the bus's list, so childId(1) finds no match and the lookup
    // fails.
    EXPECT_FALSE(pnp().node(childId(1)));
}

TEST_F(PnpBusTest, AChildReportedByTheBusIsBroughtUpAndRemovedWhenNoLongerReported) {
    ASSERT_NE(pt::busAddChild(1), nullptr);
    IoInvalidateDeviceRelations(pt::busPdo(), BusRelations);
    machine.settle();
    std::string id = childId(1);
    ASSERT_FALSE(id.empty());
    // The instance ID begins with the child's hardware ID, followed by the parent-derived prefix
    // that childId relies on.
    EXPECT_EQ(id.rfind("TBUS\\CHILD\\", 0), 0u) << id;
    auto child = pnp().node(id);
    EXPECT_EQ(child->state, pnp::NodeState::Started);
    EXPECT_EQ(child->parentId, kBusId);
    EXPECT_EQ(child->service, "tfunc");
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc AddDevice", "tfunc START"}));
    ULONG address = 0;
    ULONG length = 0;
    // The bus driver answers DevicePropertyAddress with the index passed to busAddChild, so child
    // 1 reports address 1.
    EXPECT_EQ(IoGetDeviceProperty(child->pdo, DevicePropertyAddress, sizeof address, &address, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(address, 1u);

    pt::busRemoveChild(1);
    IoInvalidateDeviceRelations(pt::busPdo(), BusRelations);
    machine.settle();
    // A child the bus stops reporting goes through SURPRISE_REMOVAL and then REMOVE. tfunc is
    // unloaded because this child was its only device.
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc SURPRISE_REMOVAL", "tfunc REMOVE", "tfunc unload"}));
    EXPECT_FALSE(pnp().node(id));
    EXPECT_TRUE(pnp().node(kBusId)->childIds.empty());
}

TEST_F(PnpBusTest, UnpluggingTheBusRemovesItsChildrenFirst) {
    pt::busAddChild(0);
    pt::busAddChild(2);
    IoInvalidateDeviceRelations(pt::busPdo(), BusRelations);
    machine.settle();
    ASSERT_EQ(pnp().node(kBusId)->childIds.size(), 2u);
    pt::takeLog();

    auto unplug = pnp().unplug(kBusId);
    machine.settle();
    EXPECT_EQ(unplug->status(), STATUS_SUCCESS);
    // Each child finishes its SURPRISE_REMOVAL and REMOVE before tbus hears anything. tfunc
    // unloads after its second device, and only then does the bus get its own IRPs.
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc SURPRISE_REMOVAL", "tfunc REMOVE", "tfunc SURPRISE_REMOVAL", "tfunc REMOVE",
                                  "tfunc unload", "tbus SURPRISE_REMOVAL", "tbus REMOVE", "tbus unload"}));
    EXPECT_EQ(pnp().instanceIds(), std::vector<std::string>{pnp::Manager::kRootInstanceId});
}

TEST_F(PnpBusTest, ABusThatFailsToStartAgainAfterARebalanceRemovesItsChildrenFirst) {
    pt::busAddChild(0);
    pt::busAddChild(2);
    IoInvalidateDeviceRelations(pt::busPdo(), BusRelations);
    machine.settle();
    const std::string first = childId(0);
    ASSERT_FALSE(first.empty());
    pt::takeLog();

    // The bus accepts QUERY_STOP and STOP but fails the START that follows. Unlike an unplug, tbus
    // then gets REMOVE with no SURPRISE_REMOVAL before it.
    pt::behaviour("tbus").startStatus = STATUS_UNSUCCESSFUL;
    auto rebalance = pnp().rebalance(kBusId);
    machine.settle();
    EXPECT_EQ(rebalance->status(), STATUS_UNSUCCESSFUL);
    // The children's drivers see their removal while their bus's driver is
    // still there to delete their device objects after them.
    EXPECT_EQ(pt::takeLog(), (Log{"tbus QUERY_STOP", "tbus STOP", "tbus START", "tfunc SURPRISE_REMOVAL",
                                  "tfunc REMOVE", "tfunc SURPRISE_REMOVAL", "tfunc REMOVE", "tfunc unload",
                                  "tbus REMOVE", "tbus unload"}));
    EXPECT_FALSE(pnp().node(first));
    // The bus node stays, in the Failed state, while its children are deleted outright.
    EXPECT_EQ(pnp().node(kBusId)->state, pnp::NodeState::Failed);
    EXPECT_TRUE(pnp().node(kBusId)->childIds.empty());
}

TEST_F(PnpBusTest, AHandleOpenOnAChildVetoesDisablingTheBusUntilItIsClosed) {
    PDEVICE_OBJECT pdo = pt::busAddChild(3);
    IoInvalidateDeviceRelations(pt::busPdo(), BusRelations);
    machine.settle();
    // The handle sits on the child's PDO, not on the bus, yet it still vetoes the bus's disable.
    io().handleOpened(pdo);
    pt::takeLog();

    auto vetoed = pnp().disable(kBusId);
    machine.settle();
    EXPECT_EQ(vetoed->status(), STATUS_PLUGPLAY_QUERY_VETOED);
    EXPECT_TRUE(pt::takeLog().empty()) << "no driver is asked while the handle is open";
    EXPECT_EQ(pnp().node(kBusId)->state, pnp::NodeState::Started);
    EXPECT_EQ(pnp().node(childId(3))->state, pnp::NodeState::Started);

    io().handleClosed(pdo);
    auto disabled = pnp().disable(kBusId);
    machine.settle();
    EXPECT_EQ(disabled->status(), STATUS_SUCCESS);
    EXPECT_EQ(pnp().node(kBusId)->state, pnp::NodeState::Disabled);
    // A successful disable of the bus removes its children along with its own stack.
    EXPECT_TRUE(pnp().node(kBusId)->childIds.empty());
}

TEST_F(PnpBusTest, AChildWithAHandleOpenHoldsItsBusUntilTheClose) {
    PDEVICE_OBJECT pdo = pt::busAddChild(3);
    IoInvalidateDeviceRelations(pt::busPdo(), BusRelations);
    machine.settle();
    io().handleOpened(pdo);
    pt::takeLog();

    auto unplug = pnp().unplug(kBusId);
    machine.settle();
    // SURPRISE_REMOVAL reaches the child and then the bus at once. Every REMOVE waits for the
    // child's handle, so the unplug stays unfinished.
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc SURPRISE_REMOVAL", "tbus SURPRISE_REMOVAL"}));
    EXPECT_FALSE(unplug->finished());
    io().handleClosed(pdo);
    machine.settle();
    EXPECT_EQ(pt::takeLog(), (Log{"tfunc REMOVE", "tfunc unload", "tbus REMOVE", "tbus unload"}));
    EXPECT_TRUE(unplug->finished());
}

}  // namespace
