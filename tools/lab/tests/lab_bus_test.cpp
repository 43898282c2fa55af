// A composite flight controller in the lab as a person runs it: the bus
// driver's parent with its children, a quadrant connected, and one unit's
// input reports read as an application reads them.
#include <gtest/gtest.h>

#include <string>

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

    // The connectors are not kept between runs yet: a new run starts with
    // the quadrant pulled, and pulling it again leaves the yoke alone.
    json pulled = runJson("quadrant 1 pull 1");
    ASSERT_EQ(pulled["units"].size(), 1u) << pulled.dump();
    EXPECT_EQ(pulled["units"][0]["unit"], "yoke");
    Outcome gone = run("hid 1:0x04FD read --count 1");
    EXPECT_NE(gone.status, 0);
}

TEST_F(LabCommand, TheBusCommandSendsOneControlCodeToTheParent) {
    ASSERT_EQ(runJson("plug fsim:pilot")["device"]["kind"], "fsim");
    Outcome unknown = run("bus 1 0x12345678");
    EXPECT_NE(unknown.status, 0);
    Outcome bad = run("bus 1 notacode");
    EXPECT_EQ(bad.status, 1);
}

}  // namespace
