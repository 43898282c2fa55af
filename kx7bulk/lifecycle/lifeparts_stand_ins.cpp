/*
 * Keeps the driver-wide record and a count of open files across all devices, and implements the
 * registry parameters, persisted statistics, release statistics entry, file-object callbacks and
 * descriptor serial that the lifecycle calls. The driver entry initializes the record and the
 * driver's clean-up frees it. File create and close pair up through both the global and the
 * per-device open-file counters. The first open across all devices requests a finer system timer
 * resolution, and the last close withdraws that request.
 */
#include "kx7bulk/lifecycle/lifeparts_stand_ins.h"

#include <cstdio>
#include <cstring>

#include "driverutils/event_log.h"
#include "driverutils/registry.h"
#include "kx7bulk/control/notification_requests.h"
#include "kx7bulk/fdo_data.h"
#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/lifecycle/hardware_mutex.h"
#include "kx7bulk/pending_reads.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/time.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/request.h"

namespace kx7bulk {

namespace {

driverutils::DriverRecord gRecord{};
// Counts open files over every device; a change from 0 to 1 or from 1 to 0 is what switches the
// timer-resolution request.
volatile LONG gOpenFiles = 0;

constexpr const WCHAR* kDeviceStats = u"DeviceStats";

// Parses at most count hex digits of either case and stops at a terminator or the first non-hex
// character: "1aZ" gives 0x1a. A ULONG keeps only the last eight digits parsed.
ULONG hexValue(const WCHAR* text, std::size_t count) {
    ULONG value = 0;
    for (std::size_t i = 0; i < count && text[i] != 0; ++i) {
        const WCHAR c = text[i];
        ULONG digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            break;
        value = (value << 4) | digit;
    }
    return value;
}

}  // namespace

NTSTATUS InitializeDriverGlobals(PDRIVER_OBJECT, PCUNICODE_STRING registryPath) {
    return driverutils::InitializeDriverRecord(&gRecord, registryPath);
}

void FreeDriverGlobals() { driverutils::FreeDriverRecord(&gRecord); }

driverutils::DriverRecord* DriverGlobalRecord() { return &gRecord; }

NTSTATUS ReadDriverParameters(WDFDEVICE device, DRIVER_PARAMETERS* p) {
    struct Value {
        const WCHAR* name;
        ULONG DRIVER_PARAMETERS::*field;
    };
    static constexpr Value kValues[] = {
        {u"NoUpdateHandshake", &DRIVER_PARAMETERS::noUpdateHandshake},
        {u"SectorSize", &DRIVER_PARAMETERS::sectorSize},
        {u"SerialModeWorkaround", &DRIVER_PARAMETERS::serialModeWorkaround},
        {u"SerialModeWorkaroundTestLimit", &DRIVER_PARAMETERS::serialModeWorkaroundTestLimit},
        {u"SendAllPackets", &DRIVER_PARAMETERS::sendAllPackets},
        {u"FailSectorNoInput", &DRIVER_PARAMETERS::failSectorNoInput},
    };
    // Each value is read on its own and its result is discarded, so the routine always reports
    // success whatever the registry holds.
    for (const Value& v : kValues) (void)driverutils::ReadRegGlobalParameterDword(device, v.name, &(p->*v.field));
    return STATUS_SUCCESS;
}

void LoadStatisticsFromRegistry(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    STATISTICS_BLOCK stored{};
    ULONG dataLength = 0;
    ULONG copied = 0;
    const NTSTATUS status = driverutils::ReadDeviceKeyRegBinaryData(device, driverutils::kSerialNamedDeviceKey,
                                                                    kDeviceStats, stored.bytes, kStatisticsBlockSize,
                                                                    &dataLength, &copied);
    // The reset comes before the result is checked, so a missing or wrongly sized stored block
    // still leaves zeroed counters.
    ResetStatistics(&fdo->statisticsLock, &fdo->statistics);
    // Only a stored block of exactly kStatisticsBlockSize bytes is restored; a shorter or longer
    // one is ignored.
    if (!NT_SUCCESS(status) || dataLength != kStatisticsBlockSize) return;
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&fdo->statisticsLock);
    // The first 8 bytes keep what ResetStatistics gave them; only bytes 8 onward come from the
    // registry.
    std::memcpy(fdo->statistics.bytes + 8, stored.bytes + 8, kStatisticsBlockSize - 8);
    KeReleaseSpinLock(&fdo->statisticsLock, old);
}

void StoreStatisticsToRegistry(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    STATISTICS_BLOCK copy;
    // The copy is taken under the statistics lock, so the registry write sees one consistent
    // snapshot and runs without holding the spin lock.
    CopyStatistics(&fdo->statisticsLock, &fdo->statistics, &copy);
    (void)driverutils::WriteDeviceKeyRegBinaryData(device, driverutils::kSerialNamedDeviceKey, kDeviceStats,
                                                   copy.bytes, kStatisticsBlockSize);
}

void LogReleaseStatistics(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    ULONG counters[kReaderErrorCounters];
    bool errors = false;
    for (ULONG i = 0; i < kReaderErrorCounters; ++i) {
        counters[i] = ReadStatistic(&fdo->statisticsLock, &fdo->statistics,
                                    StatisticsOffset(kStatReaderErrorsFirst + 4 * i));
        errors = errors || counters[i] != 0;
    }
    char narrow[96];
    const int length = std::snprintf(narrow, sizeof narrow, "RelHW, %scStats: %lu %lu %lu %lu %lu %lu",
                                     errors ? "ERRORS " : "", static_cast<unsigned long>(counters[0]),
                                     static_cast<unsigned long>(counters[1]), static_cast<unsigned long>(counters[2]),
                                     static_cast<unsigned long>(counters[3]), static_cast<unsigned long>(counters[4]),
                                     static_cast<unsigned long>(counters[5]));
    WCHAR text[96] = {};
    for (int i = 0; i < length && i < 95; ++i) text[i] = WCHAR(UCHAR(narrow[i]));
    // The error or informational message ID is chosen by the same flag that adds the "ERRORS "
    // prefix to the text.
    driverutils::kx7utils_LogEvent(fdo->wdmDevice, errors ? 0xC008000E : 0x4008000D, text, 0);
}

void KX7BulkEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
    PFDO_DATA fdo = FdoGetData(device);
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    {
        // The mutex keeps the prepared check and the file's registration from interleaving with a
        // prepare or a release.
        HardwareMutexHold hold(fdo);
        // Before the device is prepared, no file is registered and the create completes with
        // STATUS_INVALID_DEVICE_STATE.
        if (FdoFlagSet(fdo, FDO_FLAG_HARDWARE_PREPARED)) status = PendingReadsAddFile(device, file);
        if (NT_SUCCESS(status)) {
            // Only the first successful open across all devices asks for a resolution of 1 (in 100
            // ns units), which requests the finest resolution the system supports.
            if (InterlockedIncrement(&gOpenFiles) == 1) ExSetTimerResolution(1, TRUE);
            InterlockedIncrement(&fdo->openFiles);
        }
    }
    WdfRequestComplete(request, status);
}

// The file leaves both collections whether or not the device is still
// prepared: a file closed after a removal must not stay referenced.
void KX7BulkEvtFileCleanup(WDFFILEOBJECT file) {
    WDFDEVICE device = WdfFileObjectGetDevice(file);
    PFDO_DATA fdo = FdoGetData(device);
    HardwareMutexHold hold(fdo);
    PendingReadsRemoveFile(device, file);
    ForgetNotificationFile(device, file);
}

void KX7BulkEvtFileClose(WDFFILEOBJECT file) {
    PFDO_DATA fdo = FdoGetData(WdfFileObjectGetDevice(file));
    // A close that would take the device count below zero is undone and leaves the global count
    // alone, so neither counter goes negative.
    if (InterlockedDecrement(&fdo->openFiles) < 0) {
        InterlockedIncrement(&fdo->openFiles);
        return;
    }
    // The last open file across all devices withdraws the resolution request.
    if (InterlockedDecrement(&gOpenFiles) == 0) ExSetTimerResolution(0, FALSE);
}

ULONG64 DescriptorSerialFromString(const WCHAR* serial) {
    // A null or empty string gives serial 0, and the scan below counts at most 127 characters.
    if (serial == nullptr || serial[0] == 0) return 0;
    std::size_t length = 0;
    while (length < 127 && serial[length] != 0) ++length;
    // The first character is never parsed. The high half comes from the four characters after it,
    // and the low half from index 4 on; each half stops at the first non-hex character.
    const ULONG high = hexValue(serial + 1, length > 1 ? 4 : 0);
    const ULONG low = length > 4 ? hexValue(serial + 4, length - 4) : 0;
    return (ULONG64(high) << 32) | low;
}

}  // namespace kx7bulk
