/*
 * Keeps the FDO flag word with interlocked operations and counts the I/O in progress.
 * BeginDeviceIo tests the accepted flag and increments the count under the same spin lock that
 * SetIoAccepted takes. So once SetIoAccepted(false) has returned, no new I/O can count itself.
 * WaitForDeviceIoToDrain then polls until the count reaches zero.
 */
#include "kx7bulk/lifecycle/device_flags.h"

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

// A negative value means a relative time in 100 ns units: -100 × 10,000 = -1,000,000 units, which
// is 100 ms.
inline constexpr LONGLONG kDrainStep = -100LL * 10'000;  // 100 ms, relative

}  // namespace

void SetFdoFlags(PFDO_DATA fdo, LONG flags) { InterlockedOr(&fdo->flags, flags); }

void ClearFdoFlags(PFDO_DATA fdo, LONG flags) { InterlockedAnd(&fdo->flags, ~flags); }

// Comparing 0 with 0 and exchanging never changes the word, so this acts as an interlocked read of
// the current flags.
bool FdoFlagSet(PFDO_DATA fdo, LONG flag) { return (InterlockedCompareExchange(&fdo->flags, 0, 0) & flag) != 0; }

void SetIoAccepted(PFDO_DATA fdo, bool accepted) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->ioAcceptLock);
    if (accepted)
        SetFdoFlags(fdo, FDO_FLAG_IO_ACCEPTED);
    else
        ClearFdoFlags(fdo, FDO_FLAG_IO_ACCEPTED);
    KeReleaseSpinLock(&fdo->ioAcceptLock, old);
}

bool BeginDeviceIo(PFDO_DATA fdo) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->ioAcceptLock);
    const bool accepted = FdoFlagSet(fdo, FDO_FLAG_IO_ACCEPTED);
    if (accepted) InterlockedIncrement(&fdo->ioInProgress);
    KeReleaseSpinLock(&fdo->ioAcceptLock, old);
    return accepted;
}

// There is no lock here, because only BeginDeviceIo needs to be ordered against SetIoAccepted.
void EndDeviceIo(PFDO_DATA fdo) { InterlockedDecrement(&fdo->ioInProgress); }

void WaitForDeviceIoToDrain(PFDO_DATA fdo) {
    while (InterlockedCompareExchange(&fdo->ioInProgress, 0, 0) != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = kDrainStep;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

}  // namespace kx7bulk
