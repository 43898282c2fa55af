// The control panel's page in the lab as a person runs it: live in the
// terminal while the controller moves, drawn as a PNG, and refused for a
// device that is no game controller.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(LabCommand, PanelShowsTheLivePageAndDrawsItAsAPicture) {
    ASSERT_EQ(runJson("plug 0x0407")["device"]["productId"], 0x0407);

    // As on a terminal: every frame goes back over the last one.
    Outcome live = run("panel 1 --seconds 1 --live");
    ASSERT_EQ(live.status, 0) << live.out << live.err;
    EXPECT_TRUE(contains(live.out, "QZ Throttle Quadrant (0x0407), controller 0")) << live.out;
    EXPECT_TRUE(contains(live.out, "Firmware:  4.05"));
    EXPECT_TRUE(contains(live.out, "  X   ["));
    EXPECT_TRUE(contains(live.out, "(*) Q-Eng 1&2"));
    EXPECT_TRUE(contains(live.out, "\x1b[10A"));  // back over a frame's lines
    EXPECT_TRUE(contains(live.out, "t=1.0 s"));

    // The picture, and what the page drew last.
    json drawn = runJson("panel 1 --seconds 1 --png page.png --width 600 --height 627");
    EXPECT_EQ(drawn["png"], "page.png");
    EXPECT_EQ(drawn["controllerId"], 0);
    EXPECT_EQ(drawn["firmware"], "Firmware:  4.05");
    EXPECT_TRUE(drawn["axes"].contains("X"));
    std::ifstream png(dir / "page.png", std::ios::binary);
    ASSERT_TRUE(png.good());
    unsigned char header[24] = {};
    png.read(reinterpret_cast<char*>(header), sizeof header);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 1, 3), "PNG");
    EXPECT_EQ(header[16] << 24 | header[17] << 16 | header[18] << 8 | header[19], 600);
    EXPECT_EQ(header[20] << 24 | header[21] << 16 | header[22] << 8 | header[23], 627);

    // Not a terminal: one frame a second, no escapes.
    Outcome plain = run("panel 1 --seconds 2 --still");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(contains(plain.out, "\x1b["));
    EXPECT_TRUE(contains(plain.out, "t=2.0 s"));
}

TEST_F(LabCommand, PanelRefusesWhatIsNoGameController) {
    ASSERT_EQ(runJson("plug 3")["device"]["kind"], "bulk");
    Outcome refused = run("panel 1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err + refused.out, "not a HID controller")) << refused.err;
    Outcome missing = run("panel 1 --seconds x");
    EXPECT_EQ(missing.status, 1);
}

}  // namespace
