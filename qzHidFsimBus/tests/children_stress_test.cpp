// Seeded stress of the children: a composite controller plugged, its
// quadrants connected and pulled by drawn status bytes, the machine put to
// sleep and woken, the controller pulled out and another plugged, with
// numbered packets between. Every unit an application has open (its HID
// stack keeps reads waiting) gets each packet's report exactly once, in
// order; nothing leaks, hangs or fails the verifier. FSIM_SEED and
// FSIM_CHILD_ROUNDS change the seed and the length.
#include <cstdlib>
#include <map>
#include <random>

#include "qzHidFsimBus/tests/children_fixture.h"
#include "platform/sim/testing/stress_budget.h"

namespace bus_scenario {
namespace {

using devices::FsimProduct;

using sim::testing::fromEnvironment;

constexpr FsimProduct kProducts[] = {FsimProduct::Yoke, FsimProduct::PilotSidestick, FsimProduct::CopilotSidestick};

struct Unit {
    USHORT productId;
    std::size_t counterOffset;  // in the packet: where the unit's report (after its ID) begins
    ULONG reportLength;
};
// By child type.
const std::map<ULONG, Unit> kUnits = {
    {2, {0x0409, 1, 16}}, {3, {0x04FD, 17, 16}}, {4, {0x04FE, 33, 10}}, {7, {0x040E, 1, 14}},
    {9, {0x040F, 1, 14}}, {10, {0x04FC, 14, 20}}, {11, {0x04FB, 14, 20}},
};

class ChildStress : public ChildScenario {
protected:
    void closeAll() {
        for (auto& [type, handle] : handles_) (void)process.closeHandle(handle);
        handles_.clear();
        opened.clear();
    }
    // Handles on every unit present now; units gone are closed.
    void refresh() {
        const std::set<ULONG> present = childTypes(1);
        for (auto it = handles_.begin(); it != handles_.end();) {
            if (present.count(it->first) == 0) {
                (void)process.closeHandle(it->second);
                it = handles_.erase(it);
            } else {
                ++it;
            }
        }
        for (ULONG type : present) {
            if (handles_.count(type) != 0) continue;
            if (HANDLE handle = openUnit(kUnits.at(type).productId)) handles_[type] = handle;
        }
        opened.clear();  // closed here, not by the fixture
    }

    std::map<ULONG, HANDLE> handles_;
};

TEST_F(ChildStress, EachPacketReachesEveryListeningUnitOnceThroughChurnSleepAndRemoval) {
    const std::uint64_t seed = fromEnvironment("FSIM_SEED", 1);
    const std::uint64_t rounds = fromEnvironment("FSIM_CHILD_ROUNDS", 80);
    std::mt19937_64 random(seed);
    const UCHAR yokeStatuses[] = {0x00, 0x01, 0x02, 0x03, 0x06};
    const UCHAR stickStatuses[] = {0x00, 0x04, 0x06, 0x20, 0x02, 0x80};
    USHORT counter = 0;
    FsimProduct product = kProducts[random() % 3];
    ASSERT_NE(plug(controller(product), 1), nullptr);
    std::size_t delivered = 0;
    sim::testing::StressBudget budget(machine.scheduler(), seed, machine.scheduler().horizon());
    for (std::uint64_t round = 0; round < rounds; ++round) {
        budget.startCycle(round);
        const int action = int(random() % 10);
        SCOPED_TRACE(fmt::format("seed {} round {} action {}", seed, round, action));
        auto model = models[1];
        if (action < 6) {
            ++counter;
            for (const auto& [type, unit] : kUnits) {
                model->setBody(unit.counterOffset, {UCHAR(counter & 0xFF), UCHAR(counter >> 8)});
            }
            const std::set<ULONG> before = childTypes(1);
            model->sendPacket();
            machine.settle();
            const std::set<ULONG> after = childTypes(1);
            for (const auto& [type, handle] : handles_) {
                // A unit removed by this packet had its report, but its
                // collection is gone before the application reads it.
                if (before.count(type) == 0 || after.count(type) == 0) continue;
                Bytes report;
                ASSERT_TRUE(hid::readInputReports(process, handle, kUnits.at(type).reportLength, report).ok()) << type;
                ASSERT_EQ(report.size(), kUnits.at(type).reportLength);
                EXPECT_EQ(report[0], 0x01);
                EXPECT_EQ(USHORT(report[1] | (report[2] << 8)), counter) << "unit " << type;
                ++delivered;
            }
            refresh();
        } else if (action < 8) {
            if (product == FsimProduct::Yoke) {
                model->setStatusByte(16, yokeStatuses[random() % std::size(yokeStatuses)]);
                model->setStatusByte(32, yokeStatuses[random() % std::size(yokeStatuses)]);
            } else {
                model->setStatusByte(13, stickStatuses[random() % std::size(stickStatuses)]);
            }
        } else if (action == 8) {
            machine.pnp().sleep();
            machine.settle();
            machine.pnp().resume();
            machine.settle();
        } else {
            closeAll();
            unplug(1);
            product = kProducts[random() % 3];
            ASSERT_NE(plug(controller(product), 1), nullptr);
            refresh();
        }
    }
    // A report delivered twice would be read in place of the next packet's:
    // one more numbered packet, with no status change, shows the last one
    // was delivered once too.
    ++counter;
    for (const auto& [type, unit] : kUnits) {
        models[1]->setBody(unit.counterOffset, {UCHAR(counter & 0xFF), UCHAR(counter >> 8)});
    }
    const std::set<ULONG> before = childTypes(1);
    models[1]->sendPacket();
    machine.settle();
    const std::set<ULONG> after = childTypes(1);
    for (const auto& [type, handle] : handles_) {
        if (before.count(type) == 0 || after.count(type) == 0) continue;
        Bytes report;
        ASSERT_TRUE(hid::readInputReports(process, handle, kUnits.at(type).reportLength, report).ok()) << type;
        EXPECT_EQ(USHORT(report[1] | (report[2] << 8)), counter) << "unit " << type << ": a report came twice";
    }
    closeAll();
    EXPECT_GT(delivered, 0u);
}

}  // namespace
}  // namespace bus_scenario
