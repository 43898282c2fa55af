#include "qzHidFsimBus/device/fdo_data.h"

#include "platform/kernel/interlocked.h"

namespace fsimbus {

// Atomic read: exchanging 0 for 0 never changes the flag.
LONG ReadFlag(volatile LONG* flag) { return InterlockedCompareExchange(flag, 0, 0); }

}  // namespace fsimbus
