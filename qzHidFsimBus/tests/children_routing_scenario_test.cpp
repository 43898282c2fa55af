// Input routing seen from applications: each unit's HID collection gets its
// slice of every packet, quadrants arrive and leave with the status bytes,
// and packets shorter than a unit's slice give that unit nothing.
#include "qzHidFsimBus/tests/children_fixture.h"

namespace bus_scenario {
namespace {

using devices::FsimProduct;
using StatusBytes = std::initializer_list<std::pair<std::size_t, UCHAR>>;

constexpr std::size_t kConnector1 = 16;
constexpr std::size_t kConnector2 = 32;
constexpr std::size_t kSidestickStatus = 13;

struct UnitSlice {
    USHORT productId;
    std::size_t offset;  // of the bytes after the report ID in the packet
    std::size_t length;  // the report with its ID
};

Bytes sliceOf(const Bytes& packet, const UnitSlice& unit) {
    Bytes report(unit.length, 0);
    report[0] = 0x01;
    for (std::size_t i = 1; i < unit.length; ++i) report[i] = packet.at(unit.offset + i - 1);
    return report;
}

Bytes packetOf(const devices::FsimController& model) {
    auto bytes = model.packet();
    return Bytes(bytes.begin(), bytes.end());
}

class ChildRouting : public ChildScenario {
protected:
    Bytes readOne(HANDLE handle, std::size_t length) {
        Bytes report;
        EXPECT_TRUE(hid::readInputReports(process, handle, ULONG(length), report).ok());
        return report;
    }
};

// One fixture packet, every unit of the three controllers: the report each
// unit's collection reads is 0x01 and its bytes of the packet.
TEST_F(ChildRouting, EachUnitReadsItsSliceOfOneFixturePacket) {
    struct Case {
        FsimProduct product;
        std::vector<std::pair<std::size_t, UCHAR>> statuses;  // plug every quadrant
        std::set<ULONG> children;
        std::vector<UnitSlice> units;
    };
    const Case cases[] = {
        {FsimProduct::Yoke, {{kConnector1, 0x01}, {kConnector2, 0x03}}, {2, 3, 4},
         {{0x0409, 1, 16}, {0x04FD, 17, 16}, {0x04FE, 33, 10}}},
        {FsimProduct::PilotSidestick, {{kSidestickStatus, 0x04}}, {7, 10}, {{0x040E, 1, 14}, {0x04FC, 14, 20}}},
        {FsimProduct::CopilotSidestick, {{kSidestickStatus, 0x20}}, {9, 11}, {{0x040F, 1, 14}, {0x04FB, 14, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("product {:04X}", USHORT(c.product)));
        auto model = controller(c.product);
        fillFixturePacket(*model);
        for (auto [offset, value] : c.statuses) model->setStatusByte(offset, value);
        ASSERT_NE(plug(model, 1), nullptr);
        // The first packet is only remembered; each later one plugs a quadrant.
        for (int i = 0; i < 3; ++i) sendWith(1, {});
        ASSERT_EQ(childTypes(1), c.children);

        std::vector<HANDLE> handles;
        for (const UnitSlice& unit : c.units) {
            handles.push_back(openUnit(unit.productId));
            ASSERT_NE(handles.back(), nullptr) << unit.productId;
        }
        sendWith(1, {});
        const Bytes packet = packetOf(*model);
        for (std::size_t i = 0; i < c.units.size(); ++i) {
            EXPECT_EQ(readOne(handles[i], c.units[i].length), sliceOf(packet, c.units[i])) << c.units[i].productId;
        }
        for (auto& [from, handle] : opened) (void)from->closeHandle(handle);
        opened.clear();
        unplug(1);
    }
}

// Status bytes in, quadrant children out: one fresh parent per sequence
// (the first packet after a parent's creation is only remembered).
TEST_F(ChildRouting, YokeQuadrantsFollowTheirConnectorsAsPacketSequences) {
    struct Step {
        UCHAR connector1;
        UCHAR connector2;
        std::set<ULONG> after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"connected bit plugs quadrant 1&2", {{0x01, 0x00, {2}}, {0x01, 0x00, {2, 3}}}},
        {"state 1 without the connected bit plugs it", {{0x02, 0x00, {2}}, {0x02, 0x00, {2, 3}}}},
        {"state 3 does not", {{0x06, 0x00, {2}}, {0x06, 0x00, {2}}}},
        {"quadrant 3&4 only behind a present 1&2",
         {{0x00, 0x03, {2}}, {0x00, 0x03, {2}}, {0x01, 0x03, {2, 3}}, {0x01, 0x03, {2, 3, 4}}}},
        {"connector 1 dropping removes both at once",
         {{0x01, 0x03, {2}}, {0x01, 0x03, {2, 3}}, {0x01, 0x03, {2, 3, 4}}, {0x00, 0x03, {2}}}},
        {"state 0 on connector 2 removes 3&4 whatever its connected bit",
         {{0x01, 0x03, {2}}, {0x01, 0x03, {2, 3}}, {0x01, 0x03, {2, 3, 4}}, {0x01, 0x01, {2, 3}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = controller(FsimProduct::Yoke);
        ASSERT_NE(plug(model, 1), nullptr);
        std::size_t index = 0;
        for (const Step& step : c.steps) {
            sendWith(1, {{kConnector1, step.connector1}, {kConnector2, step.connector2}});
            EXPECT_EQ(childTypes(1), step.after) << "after packet " << index;
            ++index;
        }
        unplug(1);
    }
}

TEST_F(ChildRouting, SidestickQuadrantFollowsTheStatusFieldsAsPacketSequences) {
    struct Case {
        FsimProduct product;
        std::vector<UCHAR> statuses;
        std::vector<std::set<ULONG>> after;
    };
    const Case cases[] = {
        {FsimProduct::PilotSidestick, {0x04, 0x04}, {{7}, {7, 10}}},           // A = 2
        {FsimProduct::PilotSidestick, {0x20, 0x20}, {{7}, {7, 10}}},           // B = 2
        {FsimProduct::PilotSidestick, {0x06, 0x36}, {{7}, {7, 10}}},           // A = 3, B = 3
        {FsimProduct::CopilotSidestick, {0x04, 0x04}, {{9}, {9, 11}}},
        {FsimProduct::PilotSidestick, {0x02, 0x12}, {{7}, {7}}},               // fields of 1 plug nothing
        {FsimProduct::PilotSidestick, {0x04, 0x04, 0x80}, {{7}, {7, 10}, {7}}},  // bit 7 is no field
        {FsimProduct::CopilotSidestick, {0x04, 0x04, 0x01}, {{9}, {9, 11}, {9}}},
        {FsimProduct::PilotSidestick, {0x04, 0x04, 0x12}, {{7}, {7, 10}, {7, 10}}},  // A = 1 keeps it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("product {:04X} first status {:02X}", USHORT(c.product), c.statuses[0]));
        ASSERT_NE(plug(controller(c.product), 1), nullptr);
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            sendWith(1, {{kSidestickStatus, c.statuses[i]}});
            EXPECT_EQ(childTypes(1), c.after[i]) << "after packet " << i;
        }
        unplug(1);
    }
}

// A quadrant pulled and connected again comes back as the same device
// instance (its identifier is the parent's, not a new one).
TEST_F(ChildRouting, AQuadrantThatComesBackKeepsItsIdentifier) {
    auto model = controller(FsimProduct::Yoke);
    WDFDEVICE parent = plug(model, 1);
    ASSERT_NE(parent, nullptr);
    sendWith(1, {{kConnector1, 0x01}});
    sendWith(1, {});
    WDFDEVICE first = child(1, fsimbus::kChildVardenQuadrant12);
    ASSERT_NE(first, nullptr);
    const ULONG64 id = fsimbus::PdoGetData(first)->childId;
    EXPECT_EQ(id, fdo(parent)->childIds.firstQuadrant);
    sendWith(1, {{kConnector1, 0x00}});
    EXPECT_EQ(child(1, fsimbus::kChildVardenQuadrant12), nullptr);
    sendWith(1, {{kConnector1, 0x01}});
    WDFDEVICE again = child(1, fsimbus::kChildVardenQuadrant12);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(fsimbus::PdoGetData(again)->childId, id);
    std::size_t quadrants = 0;
    for (const pnp::NodeInfo& node : children(1)) {
        if (node.hardwareIds == std::vector<std::string>{"USB\\VID_3A9C&PID_04FD"}) {
            ++quadrants;
            EXPECT_EQ(node.instanceId, fmt::format("USB\\VID_3A9C&PID_04FD\\{:X}", id));
        }
    }
    EXPECT_EQ(quadrants, 1u);
}

// A short packet: a unit whose slice the device's bytes do not cover gets
// nothing from it (its read stays waiting, counted as missed) and the
// status bytes it lacks neither plug nor remove anything.
TEST_F(ChildRouting, ShortPacketsDeliverOnlyCoveredSlicesAndNeverChangeTheQuadrants) {
    const std::vector<UnitSlice> units = {{0x0409, 1, 16}, {0x04FD, 17, 16}, {0x04FE, 33, 10}};
    struct Case {
        std::size_t received;
        std::vector<bool> covered;  // yoke, quadrant 1&2, quadrant 3&4
    };
    const Case cases[] = {
        {0, {false, false, false}},  {8, {false, false, false}}, {16, {true, false, false}},
        {33, {true, true, false}},   {42, {true, true, true}},   {63, {true, true, true}},
    };
    auto model = controller(FsimProduct::Yoke);
    fillFixturePacket(*model);
    WDFDEVICE parent = plug(model, 1);
    ASSERT_NE(parent, nullptr);
    for (int i = 0; i < 3; ++i) sendWith(1, {{kConnector1, 0x01}, {kConnector2, 0x03}});
    ASSERT_EQ(childTypes(1), (std::set<ULONG>{2, 3, 4}));
    std::vector<HANDLE> handles;
    for (const UnitSlice& unit : units) handles.push_back(openUnit(unit.productId));
    ASSERT_TRUE(std::all_of(handles.begin(), handles.end(), [](HANDLE h) { return h != nullptr; }));

    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes", c.received));
        // Status bytes of 0 where the packet reaches them: a whole packet
        // like this would remove both quadrants.
        Bytes shortPacket(c.received);
        for (std::size_t i = 0; i < shortPacket.size(); ++i) shortPacket[i] = UCHAR(0x80 + i);
        if (c.received > kConnector1) shortPacket[kConnector1] = 0;
        if (c.received > kConnector2) shortPacket[kConnector2] = 0;
        const LONG missedBefore = fdo(parent)->statistics.missedChildReports;
        model->sendRaw(shortPacket);
        machine.settle();
        const auto uncovered = std::count(c.covered.begin(), c.covered.end(), false);
        EXPECT_EQ(fdo(parent)->statistics.missedChildReports - missedBefore, uncovered);
        EXPECT_EQ(childTypes(1), (std::set<ULONG>{2, 3, 4}));

        sendWith(1, {});
        const Bytes whole = packetOf(*model);
        for (std::size_t u = 0; u < units.size(); ++u) {
            if (c.covered[u]) {
                Bytes padded = shortPacket;
                padded.resize(64);
                EXPECT_EQ(readOne(handles[u], units[u].length), sliceOf(padded, units[u])) << units[u].productId;
            }
            EXPECT_EQ(readOne(handles[u], units[u].length), sliceOf(whole, units[u])) << units[u].productId;
        }
    }
}

// Completions of the parent's reads released out of order (0, 2, 1): every
// unit still reads the packets in the order the device sent them. (Three:
// the HID stack keeps three reads waiting, and a burst longer than that
// finds a unit without one.)
TEST_F(ChildRouting, OutOfOrderCompletionsReachTheUnitsInTheDevicesOrder) {
    auto model = controller(FsimProduct::Yoke);
    WDFDEVICE parent = plug(model, 1);
    ASSERT_NE(parent, nullptr);
    for (int i = 0; i < 2; ++i) sendWith(1, {{kConnector1, 0x01}});
    ASSERT_EQ(childTypes(1), (std::set<ULONG>{2, 3}));
    HANDLE yoke = openUnit(0x0409);
    HANDLE quadrant = openUnit(0x04FD);
    ASSERT_TRUE(yoke && quadrant);
    const LONG outOfOrder = fdo(parent)->statistics.readerErrors[fsimbus::kReaderErrorOutOfOrder];
    machine.usb().completions().script(ports[1]->pipe(devices::HidDevice::kInterruptIn), {0, 2, 1});
    for (UCHAR k = 0; k < 3; ++k) {
        model->setBody(1, {UCHAR(0x10 + k)});
        model->setBody(17, {UCHAR(0x20 + k)});
        sendWith(1, {});
    }
    Bytes reports;
    ASSERT_TRUE(hid::readInputReports(process, yoke, 3 * 16, reports).ok());
    ASSERT_EQ(reports.size(), 48u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(reports[16 * k + 1], 0x10 + k) << k;
    ASSERT_TRUE(hid::readInputReports(process, quadrant, 3 * 16, reports).ok());
    ASSERT_EQ(reports.size(), 48u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(reports[16 * k + 1], 0x20 + k) << k;
    EXPECT_GT(fdo(parent)->statistics.readerErrors[fsimbus::kReaderErrorOutOfOrder], outOfOrder);
    machine.usb().completions().unscript(ports[1]->pipe(devices::HidDevice::kInterruptIn));
}

// One unit disabled: its HID stack aborts and resets "its" pipe, which is
// the parent's one interrupt IN pipe under the child's name. Nothing of
// that reaches the device: the other units keep receiving.
TEST_F(ChildRouting, AUnitDisabledLeavesTheOthersReceiving) {
    auto model = controller(FsimProduct::Yoke);
    fillFixturePacket(*model);
    WDFDEVICE parent = plug(model, 1);
    ASSERT_NE(parent, nullptr);
    for (int i = 0; i < 3; ++i) sendWith(1, {{kConnector1, 0x01}, {kConnector2, 0x03}});
    ASSERT_EQ(childTypes(1), (std::set<ULONG>{2, 3, 4}));
    EXPECT_EQ(fdo(parent)->routing.registrations, 3);
    WDFDEVICE q12 = child(1, fsimbus::kChildVardenQuadrant12);
    const std::string q12Instance =
        fmt::format("USB\\VID_3A9C&PID_04FD\\{:X}", fsimbus::PdoGetData(q12)->childId);
    const std::size_t abortsBefore = ports[1]->pipeAbortTimes().size();

    auto disabled = machine.pnp().disable(q12Instance);
    machine.settle();
    ASSERT_EQ(disabled->status(), STATUS_SUCCESS);
    EXPECT_EQ(fdo(parent)->routing.registrations, 2);
    EXPECT_EQ(ports[1]->pipeAbortTimes().size(), abortsBefore);
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(parent)->reader.running), 1);

    HANDLE yoke = openUnit(0x0409);
    HANDLE q34 = openUnit(0x04FE);
    ASSERT_TRUE(yoke && q34);
    EXPECT_EQ(openUnit(0x04FD), nullptr);
    sendWith(1, {});
    const Bytes packet = packetOf(*model);
    EXPECT_EQ(readOne(yoke, 16), sliceOf(packet, {0x0409, 1, 16}));
    EXPECT_EQ(readOne(q34, 10), sliceOf(packet, {0x04FE, 33, 10}));

}

// After the machine sleeps and wakes, every unit receives again (a child's
// waiting transfers were cancelled at suspend; it takes new ones at restart).
TEST_F(ChildRouting, EveryUnitReceivesAgainAfterSleep) {
    auto model = controller(FsimProduct::PilotSidestick);
    fillFixturePacket(*model);
    WDFDEVICE parent = plug(model, 1);
    ASSERT_NE(parent, nullptr);
    for (int i = 0; i < 2; ++i) sendWith(1, {{kSidestickStatus, 0x04}});
    ASSERT_EQ(childTypes(1), (std::set<ULONG>{7, 10}));
    HANDLE stick = openUnit(0x040E);
    HANDLE quadrant = openUnit(0x04FC);
    ASSERT_TRUE(stick && quadrant);
    machine.pnp().sleep();
    machine.settle();
    machine.pnp().resume();
    machine.settle();
    EXPECT_EQ(fdo(parent)->routing.registrations, 2);
    sendWith(1, {});
    const Bytes packet = packetOf(*model);
    EXPECT_EQ(readOne(stick, 14), sliceOf(packet, {0x040E, 1, 14}));
    EXPECT_EQ(readOne(quadrant, 20), sliceOf(packet, {0x04FC, 14, 20}));
}

}  // namespace
}  // namespace bus_scenario
