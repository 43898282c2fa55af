/*
 * Helpers the module store operations share: finding the module record, clamping request values,
 * and waiting or reading the time in milliseconds.
 */
#include "kx7bulk/module/nvds_common.h"

#include "kx7bulk/device/fdo_data.h"
#include "platform/kernel/time.h"

namespace kx7bulk::nvds {

const BT_MODULE_CAPS* ModuleStoreCaps(WDFDEVICE device) {
    const BASIC_DEVICE_CAPS& caps = FdoGetData(device)->caps;
    return caps.btDisplayModule != 0 ? caps.btModuleCaps : nullptr;
}

STORE_FORMAT FormatOf(const BT_MODULE_CAPS& module) { return {UCHAR(module.fillByte), module.word72}; }

ULONG BoundedAttempts(const char* what, ULONG attempts) {
    // For example, 0 becomes 1 and 250 becomes 100.
    const ULONG bounded = attempts == 0 ? 1 : attempts > kMostAttempts ? kMostAttempts : attempts;
    if (bounded != attempts) NVDS_TRACE("module store: {} {} taken as {}", what, attempts, bounded);
    return bounded;
}

ULONG BoundedMs(const char* what, ULONG ms) {
    if (ms <= kLongestWaitMs) return ms;
    NVDS_TRACE("module store: {} {} ms taken as {} ms", what, ms, kLongestWaitMs);
    return kLongestWaitMs;
}

void WaitMs(ULONG ms) {
    if (ms == 0) return;
    LARGE_INTEGER delay;
    // A negative interval is relative, and 10,000 units of 100 ns make one millisecond.
    delay.QuadPart = -10'000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Interrupt time counts 100-ns units, so dividing by 10,000 gives milliseconds.
ULONGLONG NowMs() { return KeQueryInterruptTime() / 10'000; }

}  // namespace kx7bulk::nvds
