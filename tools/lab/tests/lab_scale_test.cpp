// The lab at scale: devices behind hubs and on several host controllers, up
// to the 127 addresses a controller has, the tree kept from run to run, and
// addresses that no two live devices share however often devices come and go.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "tools/lab/lab_error.h"
#include "tools/lab/lab_session.h"

namespace {

namespace fs = std::filesystem;

// The cheapest product that still starts a driver: a classic controller.
constexpr const char* kProduct = "3";

class LabScaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        options.stateFolder =
            fs::temp_directory_path() /
            fmt::format("lab-scale-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
        fs::remove_all(options.stateFolder);
        options.seed = 11;
    }
    void TearDown() override { fs::remove_all(options.stateFolder); }

    static bool started(lab::LabSession& session, const lab::PluggedDevice& device) {
        auto node = session.machine().pnp().node(device.port->instanceId());
        return node && node->state == pnp::NodeState::Started;
    }

    // Every device started, and no two connected ones sharing an address on
    // one controller.
    static void expectServedWithOwnAddresses(lab::LabSession& session) {
        std::set<std::pair<unsigned, USHORT>> addresses;
        for (const lab::PluggedDevice& device : session.devices()) {
            EXPECT_TRUE(started(session, device)) << "device " << device.record.id;
            ASSERT_TRUE(device.port->connected());
            EXPECT_TRUE(addresses.insert({device.record.placement.controller, device.port->address()}).second)
                << "device " << device.record.id << " shares address " << device.port->address();
        }
        for (const lab::PluggedHub& hub : session.hubs()) {
            EXPECT_TRUE(addresses.insert({hub.record.placement.controller, hub.hub->address()}).second)
                << "hub " << hub.record.id;
        }
    }

    lab::LabOptions options;
};

TEST_F(LabScaleTest, OneControllerFilledToItsAddressLimitRefusesTheNextDevice) {
    std::map<unsigned, lab::Placement> placements;
    {
        lab::LabSession session(options, "plug");
        // Eighteen hubs of seven ports: eight on the root ports, ten below them.
        for (int i = 0; i < 18; ++i) session.plugHub(7);
        EXPECT_EQ(session.hubs().back().record.placement.hubPath.size(), 1u);
        usb::HostController& controller = session.controller(1);
        while (controller.addressesInUse() < usb::HostController::kMaxAddress) session.plug(lab::resolveProduct(kProduct), std::nullopt);
        EXPECT_EQ(session.devices().size(), 109u);
        expectServedWithOwnAddresses(session);

        // Ports are free, addresses are not: the device fails enumeration,
        // nothing of it stays.
        const std::size_t nodes = session.machine().pnp().instanceIds().size();
        try {
            session.plug(lab::resolveProduct(kProduct), std::nullopt);
            ADD_FAILURE() << "a 128th address on one controller";
        } catch (const lab::LabError& error) {
            EXPECT_NE(std::string(error.what()).find("failed enumeration"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("--controller 2"), std::string::npos) << error.what();
        }
        EXPECT_THROW(session.plugHub(4), lab::LabError);
        EXPECT_EQ(session.devices().size(), 109u);
        EXPECT_EQ(session.machine().pnp().instanceIds().size(), nodes);
        EXPECT_EQ(controller.addressesInUse(), usb::HostController::kMaxAddress);
        // A hub with devices below it stays.
        EXPECT_THROW(session.unplug(session.hubs().front().record.id), lab::LabError);
        for (const lab::PluggedDevice& device : session.devices()) placements[device.record.id] = device.record.placement;
        session.save();
    }
    // The next run rebuilds the same tree.
    lab::LabSession session(options, "devices");
    EXPECT_EQ(session.hubs().size(), 18u);
    ASSERT_EQ(session.devices().size(), placements.size());
    for (const lab::PluggedDevice& device : session.devices()) {
        EXPECT_EQ(device.record.placement, placements.at(device.record.id)) << "device " << device.record.id;
    }
    expectServedWithOwnAddresses(session);
}

TEST_F(LabScaleTest, HundredTwentySevenDevicesOverTwoControllers) {
    {
        lab::LabSession session(options, "plug");
        for (int i = 0; i < 18; ++i) session.plugHub(7);
        for (int i = 0; i < 100; ++i) session.plug(lab::resolveProduct(kProduct), std::nullopt);
        // The rest on a second controller, its hubs added by the lab itself.
        for (int i = 0; i < 27; ++i) session.plug(lab::resolveProduct(kProduct), std::nullopt, 2);
        EXPECT_EQ(session.controllers(), 2u);
        EXPECT_EQ(session.devices().size(), 127u);
        std::size_t automatic = 0;
        for (const lab::PluggedHub& hub : session.hubs()) automatic += hub.record.placement.controller == 2;
        // 7 on the root ports, then a chain of seven-port hubs holding 6 each.
        EXPECT_EQ(automatic, 4u);
        EXPECT_EQ(session.controller(2).addressesInUse(), 31u);
        expectServedWithOwnAddresses(session);
        session.save();
    }
    lab::LabSession session(options, "devices");
    EXPECT_EQ(session.controllers(), 2u);
    EXPECT_EQ(session.devices().size(), 127u);
    expectServedWithOwnAddresses(session);
}

TEST_F(LabScaleTest, PlugAndUnplugCyclesNeverShareALiveAddress) {
    lab::LabSession session(options, "plug");
    for (int i = 0; i < 3; ++i) session.plug(lab::resolveProduct(kProduct), std::nullopt);
    for (int cycle = 0; cycle < 127; ++cycle) {
        lab::PluggedDevice& device = session.plug(lab::resolveProduct(kProduct), std::nullopt);
        SCOPED_TRACE(fmt::format("cycle {}", cycle));
        expectServedWithOwnAddresses(session);
        session.unplug(device.record.id);
    }
    EXPECT_EQ(session.devices().size(), 3u);
    EXPECT_EQ(session.controller(1).addressesInUse(), 3u);
}

TEST_F(LabScaleTest, EmptyHubsComeOffAndTheirPortsAreUsedAgain) {
    lab::LabSession session(options, "plug");
    const lab::PluggedHub& hub = session.plugHub(2);
    const unsigned hubId = hub.record.id;
    EXPECT_EQ(hub.record.placement, (lab::Placement{1, {}, 1}));
    EXPECT_THROW(session.plugHub(0), lab::LabError);
    EXPECT_THROW(session.plugHub(16), lab::LabError);
    EXPECT_THROW(session.controller(5), lab::LabError);
    for (int i = 0; i < 8; ++i) session.plug(lab::resolveProduct(kProduct), std::nullopt);
    // Root ports 2 to 8, then the hub's first port.
    lab::PluggedDevice& last = session.devices().back();
    EXPECT_EQ(last.record.placement, (lab::Placement{1, {1}, 1}));
    session.unplug(last.record.id);
    session.unplug(hubId);
    EXPECT_TRUE(session.hubs().empty());
    lab::PluggedDevice& again = session.plug(lab::resolveProduct(kProduct), std::nullopt);
    // Root port 1 was the last free one: a hub went there again.
    EXPECT_EQ(again.record.placement, (lab::Placement{1, {1}, 1}));
    EXPECT_EQ(session.hubs().size(), 1u);
}

}  // namespace
