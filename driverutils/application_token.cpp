/*
 * Hands out application tokens from one process-wide atomic counter, and stores one token per slot
 * on first use.
 */
#include "driverutils/application_token.h"

#include <atomic>

#include "platform/kernel/interlocked.h"

namespace driverutils {

namespace {
// One counter for every driver built with these utilities.
std::atomic<ULONG64> gLastToken{0};
}  // namespace

// fetch_add returns the old value, so the first token is 1 and 0 is never issued.
ULONG64 qzutils_NewApplicationToken() { return gLastToken.fetch_add(1) + 1; }

ULONG64 qzutils_ApplicationTokenOf(volatile LONG64* slot) {
    // A compare-exchange of 0 with 0 reads the slot atomically and never changes it.
    const LONG64 current = InterlockedCompareExchange64(slot, 0, 0);
    if (current != 0) return ULONG64(current);
    const LONG64 fresh = LONG64(qzutils_NewApplicationToken());
    // A racing loser's token is dropped and the winner's is returned.
    const LONG64 before = InterlockedCompareExchange64(slot, fresh, 0);
    return ULONG64(before == 0 ? fresh : before);
}

}  // namespace driverutils
