/*
 * Moves the statistics block between the device context and the registry, and writes the release
 * event-log line. Loading and storing each go through a pool copy, so the registry helpers never
 * run under the statistics spin lock; the lock is held only for the memory copy.
 * LogReleaseStatistics takes a snapshot of the six reader error counters under the lock, then
 * formats and logs the line outside it.
 */
#include "kx7bulk/device/statistics_persistence.h"

#include <cstring>

#include "driverutils/event_log.h"
#include "driverutils/registry.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/reader/anomaly_text.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {
namespace {

const PCWSTR kValueName = u"DeviceStats";
// The block's copy on its way to or from the registry.
constexpr ULONG kStatisticsCopyTag = MakeTag("stRg");
// The version and size words: a load keeps the freshly reset header and takes only the bytes after
// these eight.
constexpr ULONG kHeaderBytes = 8;
// A line holds the longest text with six 10-digit numbers.
constexpr std::size_t kReleaseLineChars = 128;

ULONG wordAt(const UCHAR* bytes, ULONG offset) {
    return ULONG(bytes[offset]) | ULONG(bytes[offset + 1]) << 8 | ULONG(bytes[offset + 2]) << 16 |
           ULONG(bytes[offset + 3]) << 24;
}

void traceFailure(const char* what, NTSTATUS status) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTracePnp, "kx7bulk", "DeviceStats {}: {}", what,
               core::statusName(status));
}

}  // namespace

void LoadStatisticsFromRegistry(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    // Reset first, so an allocation failure or a rejected value still leaves a version 1 block
    // with zero counters.
    ResetStatistics(&fdo->statisticsLock, &fdo->statistics);

    auto* stored =
        static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kStatisticsBlockSize, kStatisticsCopyTag));
    if (stored == nullptr) {
        traceFailure("load", STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    ULONG dataLength = 0;
    ULONG copied = 0;
    const NTSTATUS status = driverutils::ReadDeviceKeyRegBinaryData(
        device, driverutils::kSerialNamedDeviceKey, kValueName, stored, kStatisticsBlockSize, &dataLength, &copied);
    // Both the length the registry reports and the stored header must match; a value of the right
    // length but another version or size is refused.
    const bool ours = status == STATUS_SUCCESS && dataLength == kStatisticsBlockSize &&
                      wordAt(stored, kStatVersion) == kStatisticsVersion &&
                      wordAt(stored, kStatSize) == kStatisticsBlockSize;
    if (ours) {
        const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->statisticsLock);
        // Copies 2092 bytes, offsets 8 to 2099, so the header stays the one ResetStatistics wrote.
        std::memcpy(fdo->statistics.bytes + kHeaderBytes, stored + kHeaderBytes, kStatisticsBlockSize - kHeaderBytes);
        KeReleaseSpinLock(&fdo->statisticsLock, old);
    } else {
        // A success or STATUS_BUFFER_OVERFLOW means a value was there, but of another length or
        // header; any other status is traced as a failed load.
        traceFailure(NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? "of another layout ignored" : "load",
                     status);
    }
    ExFreePoolWithTag(stored, kStatisticsCopyTag);
}

void StoreStatisticsToRegistry(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    auto* copy = static_cast<STATISTICS_BLOCK*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(STATISTICS_BLOCK), kStatisticsCopyTag));
    if (copy == nullptr) {
        traceFailure("store", STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // Written from a copy: the registry call may not run under the spin lock.
    CopyStatistics(&fdo->statisticsLock, &fdo->statistics, copy);
    // All 2100 bytes go out, header included, which is exactly what a later load checks.
    const NTSTATUS status = driverutils::WriteDeviceKeyRegBinaryData(device, driverutils::kSerialNamedDeviceKey,
                                                                    kValueName, copy->bytes, kStatisticsBlockSize);
    if (!NT_SUCCESS(status)) traceFailure("store", status);
    ExFreePoolWithTag(copy, kStatisticsCopyTag);
}

void LogReleaseStatistics(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    ULONG counters[kReaderErrorCounters];
    bool anyError = false;
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->statisticsLock);
    for (ULONG i = 0; i < kReaderErrorCounters; ++i) {
        // Counter i sits at 56 + 4i, so the six words are at 56, 60, 64, 68, 72 and 76.
        counters[i] = wordAt(fdo->statistics.bytes, kStatReaderErrorsFirst + 4 * i);
        anyError = anyError || counters[i] != 0;
    }
    KeReleaseSpinLock(&fdo->statisticsLock, old);

    WCHAR line[kReleaseLineChars];
    reader::FormatReaderLine(line, kReleaseLineChars,
                             anyError ? "RelHW, ERRORS cStats: %u %u %u %u %u %u" : "RelHW, cStats: %u %u %u %u %u %u",
                             {counters[0], counters[1], counters[2], counters[3], counters[4], counters[5]});
    // The message ID follows the same test as the text, so the event's severity and the "ERRORS"
    // wording always agree.
    const ULONG messageId = anyError ? kReleaseStatisticsErrorsMessageId : kReleaseStatisticsMessageId;
    driverutils::kx7utils_LogEvent(fdo->wdmDevice, messageId, line, 0);
}

}  // namespace kx7bulk
