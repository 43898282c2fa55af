/*
 * Reads flags shared across processors by a no-op compare-exchange, and maps product code 24 to
 * index 2.
 */
#include "PelHidUsbDeviceLower/device/filter_context.h"

#include "platform/kernel/interlocked.h"

namespace pelhid {

LONG ReadFlag(volatile LONG* flag) { return InterlockedCompareExchange(flag, 0, 0); }

ULONG ProductIndexCode(ULONG productCode) { return productCode == 24 ? 2 : productCode; }

}  // namespace pelhid
