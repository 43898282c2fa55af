#include "kx7bulk/update/write_pass.h"

#include "kx7bulk/update/write_echo_check.h"

namespace kx7bulk {

NTSTATUS RunWritePass(WritePassSteps& steps) {
    // Set when the echoes were just checked and the pass restarted: the
    // restart dropped every echo still queued, so a check now would find
    // nothing new (or a late echo of the abandoned run, charged twice).
    bool restartedAfterScan = false;
    for (;;) {
        if (!restartedAfterScan) {
            const ULONG mismatch = steps.checkEchoes();
            if (mismatch != kEchoesGood) {
                const NTSTATUS status = steps.restartAt(mismatch);
                if (!NT_SUCCESS(status)) return status;
            }
        }
        restartedAfterScan = false;
        if (steps.atEnd()) return STATUS_SUCCESS;
        BLOCK_RUN run{};
        NTSTATUS status = steps.scanNextRun(&run);
        if (!NT_SUCCESS(status)) return status;
        const ULONG mismatch = steps.checkEchoes();
        if (mismatch != kEchoesGood) {
            status = steps.restartAt(mismatch);
            if (!NT_SUCCESS(status)) return status;
            restartedAfterScan = true;
            continue;
        }
        if (run.length == 0) continue;
        status = steps.sendRun(run);
        if (!NT_SUCCESS(status)) return status;
    }
}

}  // namespace kx7bulk
