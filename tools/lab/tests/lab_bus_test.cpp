// A composite flight controller in the lab as a person runs it: the bus
// driver's parent with its children, a quadrant connected, and one unit's
// input reports read as an application reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(LabCommand, AYokesQuadrantArrivesAndLeavesAndEachUnitIsReadOnItsOwn) {
    ASSERT_EQ(runJson("plug fsim:yoke")["device"]["productId"], 0x0409);

    Outcome shown = run("show 1");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(contains(shown.out, "Children (1)")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "unit yoke, product 0x0409, 16-byte input reports")) << shown.out;

    json connected = runJson("quadrant 1 connect 1");
    ASSERT_EQ(connected["units"].size(), 2u) << connected.dump();
    EXPECT_EQ(connected["units"][1]["unit"], "quadrant 1&2");
    EXPECT_EQ(connected["units"][1]["productId"], 0x04FD);
    EXPECT_EQ(connected["units"][1]["state"], "started");

    // The yoke's own unit, read by an application from its HID collection.
    Outcome read = run("hid 1:0x0409 read --count 2");
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_TRUE(contains(read.out, "from unit yoke (0x0409)")) << read.out;

    // The connector is kept: the next run plugs the yoke with its quadrant.
    json again = runJson("show 1");
    EXPECT_TRUE(contains(again.dump(), "quadrant 1&2")) << again.dump();
    json pulled = runJson("quadrant 1 pull 1");
    ASSERT_EQ(pulled["units"].size(), 1u) << pulled.dump();
    EXPECT_EQ(pulled["units"][0]["unit"], "yoke");
    Outcome gone = run("hid 1:0x04FD read --count 1");
    EXPECT_NE(gone.status, 0);
}

// Each connector's state survives the runs in between: connected in one
// run, listed by `show` in the next and readable, pulled, gone in the next.
TEST_F(LabCommand, QuadrantConnectorsAreKeptAcrossRuns) {
    struct Step {
        const char* command;         // empty: only look
        std::vector<std::string> units;  // what `show` lists in the next run
    };
    ASSERT_EQ(runJson("plug fsim:yoke")["device"]["productId"], 0x0409);
    ASSERT_EQ(runJson("plug fsim:pilot")["device"]["productId"], 0x040E);
    const Step yokeSteps[] = {
        {"quadrant 1 connect 1", {"yoke", "quadrant 1&2"}},
        {"quadrant 1 connect 2", {"yoke", "quadrant 1&2", "quadrant 3&4"}},
        {"", {"yoke", "quadrant 1&2", "quadrant 3&4"}},
        {"quadrant 1 pull 1", {"yoke"}},  // the second quadrant hangs off the first
        {"quadrant 1 connect 1", {"yoke", "quadrant 1&2", "quadrant 3&4"}},  // connector 2 stayed connected
        {"quadrant 1 pull 2", {"yoke", "quadrant 1&2"}},
        {"quadrant 1 pull 1", {"yoke"}},
        {"quadrant 1 pull 1", {"yoke"}},
    };
    auto unitsOf = [](const json& shown) {
        std::vector<std::string> units;
        for (const json& unit : shown["children"]) units.push_back(unit["unit"].get<std::string>());
        std::sort(units.begin(), units.end());
        return units;
    };
    for (const Step& step : yokeSteps) {
        if (*step.command) runJson(step.command);
        std::vector<std::string> expected = step.units;
        std::sort(expected.begin(), expected.end());
        const json shown = runJson("show 1");
        EXPECT_EQ(unitsOf(shown), expected) << step.command << "\n" << shown.dump();
    }
    // The sidestick's one connector, and a quadrant read in a later run.
    runJson("quadrant 2 connect 1");
    Outcome read = run("hid 2:0x04FC read --count 1");
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_EQ(unitsOf(runJson("show 2")), (std::vector<std::string>{"pilot quadrant", "pilot sidestick"}));
    runJson("quadrant 2 pull 1");
    EXPECT_EQ(unitsOf(runJson("show 2")), (std::vector<std::string>{"pilot sidestick"}));
}

TEST_F(LabCommand, TheBusCommandSendsOneControlCodeToTheParent) {
    ASSERT_EQ(runJson("plug fsim:pilot")["device"]["kind"], "fsim");
    Outcome unknown = run("bus 1 0x12345678");
    EXPECT_NE(unknown.status, 0);
    Outcome bad = run("bus 1 notacode");
    EXPECT_EQ(bad.status, 1);
}

}  // namespace
