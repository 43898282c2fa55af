/*
 * Brings a freshly created device context from the framework's zeroed state to a usable one. It
 * records the product, the reader configuration and the WDM device objects, puts the parameters
 * back to their defaults, and initialises the locks, lists and events the rest of the driver
 * takes.
 */
#include "kx7bulk/device/fdo_data.h"

#include "kx7bulk/reader/continuous_reader.h"
#include "kx7bulk/reader/reader_internal.h"
#include "platform/kernel/interlocked.h"

namespace kx7bulk {

namespace {

// Used for both the free and the filled capture list: its lock, an empty head and a zero count.
void initializeCaptureList(CAPTURE_LIST& list) {
    KeInitializeSpinLock(&list.lock);
    ListInitialize(&list.head);
    list.count = 0;
}

}  // namespace

void InitializeFdoData(WDFDEVICE device, const READER_CONFIGURATION& configuration) {
    PFDO_DATA fdo = FdoGetData(device);
    fdo->productCode = configuration.productCode;
    fdo->readerConfiguration = configuration;
    fdo->device = device;
    fdo->wdmDevice = WdfDeviceWdmGetDeviceObject(device);
    fdo->lowerDevice = WdfDeviceWdmGetAttachedDevice(device);
    // The defaults the struct declares; ReadDriverParameters expects them in place before it
    // overwrites what the registry holds.
    fdo->parameters = DRIVER_PARAMETERS{};
    KeInitializeMutex(&fdo->hardwareMutex, 0);
    KeInitializeSpinLock(&fdo->ioAcceptLock);
    InitializeSectorStorage(fdo);
    KeInitializeSpinLock(&fdo->notificationFilesLock);

    KeInitializeSpinLock(&fdo->bulkLock);
    fdo->bulkReferences = 0;
    fdo->stopping = FALSE;

    KeInitializeSpinLock(&fdo->answerLock);
    // An auto-reset event releases one waiter and clears itself, while the stop signal below is a
    // notification event that every waiter sees.
    KeInitializeEvent(&fdo->answerEvent, SynchronizationEvent, FALSE);

    initializeCaptureList(fdo->captureFree);
    initializeCaptureList(fdo->captureFilled);
    KeInitializeSpinLock(&fdo->captureStateLock);
    KeInitializeEvent(&fdo->captureEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&fdo->stopSignal, NotificationEvent, FALSE);

    CONTINUOUS_READER& r = fdo->reader;
    KeInitializeSpinLock(&r.listLock);
    ListInitialize(&r.freeList);
    ListInitialize(&r.readyList);
    KeInitializeSpinLock(&r.orderLock);
    KeInitializeMutex(&r.controlMutex, 0);
    KeInitializeDpc(&r.resendDpc, &reader_internal::ResendDeferredRoutine, fdo);
    InterlockedExchange(&r.enabled, 1);
    InitContinuousReaderOrderParams(fdo);

    KeInitializeSpinLock(&fdo->statisticsLock);
    KeInitializeSpinLock(&fdo->deviceCaps2Lock);
    // The statistics lock is initialised first because ResetStatistics takes it to write version
    // 1, size 2100 and zero counters.
    ResetStatistics(&fdo->statisticsLock, &fdo->statistics);
}

}  // namespace kx7bulk
