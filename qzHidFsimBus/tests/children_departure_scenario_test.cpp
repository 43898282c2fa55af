// A unit leaving while it is used: an application's requests to a pulled
// quadrant fail (none hangs) while the yoke reads on, and
// a child's departure, reached twice on its way out (surprise removal, then
// release), gives up its data-callback registration once.
#include "qzHidFsimBus/tests/children_fixture.h"

namespace bus_scenario {
namespace {

using devices::FsimProduct;

constexpr std::size_t kConnector1 = 16;
constexpr std::size_t kConnector2 = 32;

class ChildDeparture : public ChildScenario {};

TEST_F(ChildDeparture, RequestsToAPulledQuadrantFailAndTheYokeReadsOn) {
    auto model = controller(FsimProduct::Yoke);
    fillFixturePacket(*model);
    WDFDEVICE parent = plug(model, 1);
    ASSERT_NE(parent, nullptr);
    for (int i = 0; i < 3; ++i) sendWith(1, {{kConnector1, 0x01}});
    ASSERT_EQ(childTypes(1), (std::set<ULONG>{fsimbus::kChildYoke, fsimbus::kChildVardenQuadrant12}));
    HANDLE yoke = openUnit(0x0409);
    HANDLE quadrant = openUnit(0x04FD);
    ASSERT_TRUE(yoke && quadrant);

    // Pulled while the application holds its collection open.
    sendWith(1, {{kConnector1, 0x00}});
    EXPECT_EQ(childTypes(1), (std::set<ULONG>{fsimbus::kChildYoke}));
    EXPECT_EQ(fdo(parent)->routing.registrations, 1);

    Bytes report;
    EXPECT_FALSE(hid::readInputReports(process, quadrant, 16, report).ok());
    UCHAR feature[17] = {0xF3};
    EXPECT_FALSE(hid::HidD_GetFeature(process, quadrant, feature).ok());
    UCHAR input[17] = {0x01};
    EXPECT_FALSE(hid::HidD_GetInputReport(process, quadrant, input).ok());

    // The yoke's unit is untouched by it.
    sendWith(1, {});
    ASSERT_TRUE(hid::readInputReports(process, yoke, 16, report).ok());
    EXPECT_EQ(report[1], 1);

    // The application lets the gone unit go; the quadrant comes back under
    // its identifier: a new collection, reading again; the registrations
    // count each unit once.
    (void)process.closeHandle(quadrant);
    std::erase_if(opened, [&](const auto& entry) { return entry.second == quadrant; });
    machine.settle();
    for (int i = 0; i < 2; ++i) sendWith(1, {{kConnector1, 0x01}});
    EXPECT_EQ(fdo(parent)->routing.registrations, 2);
    HANDLE again = openUnit(0x04FD);
    ASSERT_NE(again, nullptr);
    sendWith(1, {});
    ASSERT_TRUE(hid::readInputReports(process, again, 16, report).ok());
    EXPECT_EQ(report[1], 17);
}

// Each way a unit leaves runs its departure at surprise removal and again
// at release (or at suspend and again at removal); the registration count
// falls by one for each unit, never twice, and rises again as units return.
TEST_F(ChildDeparture, ADepartureReachedTwiceUnregistersOnce) {
    auto model = controller(FsimProduct::Yoke);
    WDFDEVICE parent = plug(model, 1);
    ASSERT_NE(parent, nullptr);
    auto registrations = [&] { return fdo(parent)->routing.registrations; };
    for (int i = 0; i < 3; ++i) sendWith(1, {{kConnector1, 0x01}, {kConnector2, 0x03}});
    ASSERT_EQ(childTypes(1).size(), 3u);
    EXPECT_EQ(registrations(), 3);

    sendWith(1, {{kConnector1, 0x01}, {kConnector2, 0x00}});  // 3&4 pulled
    EXPECT_EQ(childTypes(1).size(), 2u);
    EXPECT_EQ(registrations(), 2);
    sendWith(1, {{kConnector1, 0x00}, {kConnector2, 0x00}});  // 1&2 pulled
    EXPECT_EQ(registrations(), 1);

    // Suspended (a departure), then pulled while asleep (another), then woken.
    for (int i = 0; i < 2; ++i) sendWith(1, {{kConnector1, 0x01}});
    EXPECT_EQ(registrations(), 2);
    machine.pnp().sleep();
    machine.settle();
    EXPECT_EQ(registrations(), 0);
    machine.pnp().resume();
    machine.settle();
    EXPECT_EQ(registrations(), 2);
    sendWith(1, {{kConnector1, 0x00}});
    EXPECT_EQ(registrations(), 1);
    EXPECT_EQ(childTypes(1), (std::set<ULONG>{fsimbus::kChildYoke}));
}

}  // namespace
}  // namespace bus_scenario
