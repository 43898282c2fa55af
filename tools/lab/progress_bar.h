// The update's progress as a person sees it: on a terminal one bar redrawn
// in place; elsewhere (a pipe, a log, a test) a line each time another
// tenth is done or the phase changes, so the output stays short and reads
// the same every run, and one last line with the end's numbers.
#pragma once

#include <ostream>

#include "tools/lab/firmware_update_run.h"

namespace lab {

class ProgressBar {
public:
    ProgressBar(std::ostream& out, bool redrawInPlace);

    void show(const UpdateProgress& progress);
    // The end's state (drawn unless the last line showed it), and the end
    // of the bar's line.
    void finish(const UpdateProgress& progress);

private:
    void draw(const UpdateProgress& progress);

    std::ostream& out_;
    const bool redrawInPlace_;
    int tenthsShown_ = -1;
    const char* phaseShown_ = nullptr;
    bool drawn_ = false;
    UpdateProgress last_;  // what the last line showed
};

// The share of the update's work that is done, 0 to 100: the bytes it
// programs, and on a device that echoes them, their echoes read back (each
// half of the work).
int percentDone(const UpdateProgress& progress);
// What the update is doing as the device sees it: "preparing" before the
// first byte is programmed (a second-family device reads its memory
// first), "programming", "verifying" while the driver reads the echoes of
// what was programmed, then "finishing" (verification, the checksum,
// leaving the bootloader).
const char* phaseOf(const UpdateProgress& progress);

}  // namespace lab
