// The order of the steps of one write pass of the second-family update. The
// echoes of what was sent are checked before and after each scan for the
// next run of differing blocks, and a run is sent only when neither check
// found a wrong echo; the last run's echoes are checked before the pass
// ends. A wrong echo moves the pass back to the block that holds it (which
// spends a retry of the update's budget) and the scan goes on from there:
// after a wrong echo found right after a scan, the check before the next
// scan is not made again, so one wrong echo costs one retry.
#pragma once

#include "kx7bulk/update/block_scan.h"

namespace kx7bulk {

// What a write pass does at each step; the update implements it on the
// device, the tests on a script.
class WritePassSteps {
public:
    // kEchoesGood, or the data address of the first wrong echo.
    virtual ULONG checkEchoes() = 0;
    // Spends a retry and moves the position back to the block holding
    // `dataAddress`; a failure (the budget spent) ends the pass.
    virtual NTSTATUS restartAt(ULONG dataAddress) = 0;
    // The position has reached the payload's end.
    virtual bool atEnd() const = 0;
    // The next run of differing blocks from the position on (length 0 when
    // the blocks examined were equal); the position moves past them.
    virtual NTSTATUS scanNextRun(BLOCK_RUN* run) = 0;
    virtual NTSTATUS sendRun(const BLOCK_RUN& run) = 0;

protected:
    ~WritePassSteps() = default;
};

// Runs the pass to the payload's end; the first failing step's status.
NTSTATUS RunWritePass(WritePassSteps& steps);

}  // namespace kx7bulk
