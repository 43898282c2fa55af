// The update's progress as a person reads it: the share done and the phase
// for a device that only programs and for one whose echoes the driver reads
// back, and the two ways the bar is drawn.
#include "tools/lab/progress_bar.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;
using lab::UpdateProgress;

UpdateProgress progress(ULONG programmed, ULONG toProgram, bool echoesBack = false, ULONG echoed = 0) {
    UpdateProgress p;
    p.programmed = programmed;
    p.toProgram = toProgram;
    p.echoesBack = echoesBack;
    p.echoed = echoed;
    return p;
}

TEST(ProgressBar, ShareAndPhaseFollowWhatTheDeviceHasDone) {
    struct Case {
        UpdateProgress progress;
        int percent;
        const char* phase;
    } cases[] = {
        {progress(0, 4096), 0, "preparing"},
        {progress(1024, 4096), 25, "programming"},
        {progress(4096, 4096), 100, "finishing"},
        // Echoes read back are the second half of the work.
        {progress(0, 4096, true), 0, "preparing"},
        {progress(2048, 4096, true, 1024), 37, "programming"},
        {progress(4096, 4096, true, 0), 50, "verifying"},
        {progress(4096, 4096, true, 2048), 75, "verifying"},
        {progress(4096, 4096, true, 4096), 100, "finishing"},
        // More echoes than bytes (a device echoing a packet twice) never
        // makes it more than done.
        {progress(1024, 4096, true, 4096), 25, "programming"},
        // Nothing to program: nothing to show a share of.
        {progress(0, 0), 0, "preparing"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lab::percentDone(c.progress), c.percent)
            << c.progress.programmed << " " << c.progress.echoed << " of " << c.progress.toProgram;
        EXPECT_STREQ(lab::phaseOf(c.progress), c.phase)
            << c.progress.programmed << " " << c.progress.echoed << " of " << c.progress.toProgram;
    }
}

TEST(ProgressBar, ALogGetsALinePerTenthOrPhaseWithThePhasesOwnFigure) {
    std::ostringstream out;
    lab::ProgressBar bar(out, false);
    UpdateProgress p = progress(119808, 119808, true, 0);
    p.busTransfers = 4184;
    p.elapsed = 300ms;
    bar.show(p);
    p.echoed = 1000;  // the same tenth, the same phase: no line
    bar.show(p);
    p.echoed = 60000;
    p.elapsed = 1500ms;
    bar.show(p);
    p.echoed = 119808;
    p.elapsed = 2700ms;
    bar.finish(p);
    EXPECT_EQ(out.str(),
              "[###############...............]  50%  verifying   0 of 119808 bytes read back, 4184 USB transfers, "
              "0.300 s\n"
              "[######################........]  75%  verifying   60000 of 119808 bytes read back, 4184 USB transfers, "
              "1.500 s\n"
              "[##############################] 100%  finishing   119808 of 119808 bytes programmed, 4184 USB "
              "transfers, 2.700 s\n");
}

// Once everything is programmed and read back the update still verifies
// and leaves the bootloader: a log shows that end once, with the end's
// numbers, not a line when the work is done and another when the update is.
TEST(ProgressBar, ALogEndsWithOneLineForTheEnd) {
    std::ostringstream out;
    lab::ProgressBar bar(out, false);
    UpdateProgress p = progress(108096, 119808, true, 108096);
    p.busTransfers = 5798;
    p.elapsed = 2100ms;
    bar.show(p);
    p.programmed = p.echoed = 119808;
    p.busTransfers = 5971;
    p.elapsed = 2400ms;
    bar.show(p);
    p.busTransfers = 8000;
    p.elapsed = 2600ms;
    bar.show(p);
    p.busTransfers = 10070;
    p.elapsed = 2719ms;
    bar.finish(p);
    EXPECT_EQ(out.str(),
              "[###########################...]  90%  programming 108096 of 119808 bytes programmed, 5798 USB "
              "transfers, 2.100 s\n"
              "[##############################] 100%  finishing   119808 of 119808 bytes programmed, 10070 USB "
              "transfers, 2.719 s\n");
}

TEST(ProgressBar, ABarRedrawnInPlaceFitsAnEightyColumnTerminal) {
    std::ostringstream out;
    lab::ProgressBar bar(out, true);
    // The widest figures an update of the largest flash reaches.
    UpdateProgress p = progress(16u << 20, 16u << 20, true, 8u << 20);
    p.busTransfers = 9'999'999;
    p.elapsed = 999s;
    bar.show(p);
    bar.finish(p);
    const std::string text = out.str();
    ASSERT_EQ(text.back(), '\n');
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start + 1);
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.front() == '\r') line.erase(0, 1);
        // What the terminal shows of it: the erase-to-end-of-line code takes no column.
        const std::size_t erase = line.find("\x1b[K");
        if (erase != std::string::npos) line.erase(erase);
        EXPECT_LT(line.size(), 80u) << line;
        if (end == std::string::npos) break;
        start = end;
    }
    EXPECT_NE(text.find("\r[#########...]  75% verifying   8388608/16777216, 9999999 transfers, 999.000 s"),
              std::string::npos)
        << text;
}

}  // namespace
