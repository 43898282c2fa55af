/*
 * A framework test driver that puts the kx7bulk device code under test. driverEntry sets up the
 * driver globals and the framework driver; deviceAdd builds the device with its two contexts, its
 * queues, the notification collection and the device interface; prepare and release start and stop
 * the continuous reader around each hardware lifetime. Tests steer every step through the one
 * process-wide Settings, which they set between reset() and plugging a device, and read back what
 * happened from the one Recorded, whose fields are only touched under its mutex. Reads go to the
 * pending reads, the async-write code to SendBulkBufferAsync, the wait-notification code to the
 * manual notification queue, and every other control code to an optional sequential queue.
 */
#include "kx7bulk/tests/bulk_test_driver.h"

#include "driverutils/device_context.h"
#include "driverutils/driver_record.h"
#include "driverutils/notification_registrations.h"
#include "driverutils/options.h"
#include "kx7bulk/transport/bulk_async_write.h"
#include "kx7bulk/transport/bulk_pipes.h"
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/identity/device_caps.h"
#include "kx7bulk/device/driver_globals.h"
#include "kx7bulk/control/file_objects.h"
#include "kx7bulk/transport/pending_reads.h"
#include "kx7bulk/reader/continuous_reader.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/interlocked.h"
#include "platform/wdf/collection.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/request.h"

namespace bt {

// A function-local static, so the callbacks and the tests share one instance, built on first use.
Settings& settings() {
    static Settings instance;
    return instance;
}

// One shared record; driver callbacks may run on other threads, so every reader and writer below
// takes its mutex.
Recorded& recorded() {
    static Recorded instance;
    return instance;
}

void reset() {
    // The whole Settings is replaced rather than edited field by field, so a hook, flag or handler
    // left by an earlier test cannot survive; the header of 4 plus the transfer of 8 fills the
    // 12-byte answer length.
    Settings fresh{};
    fresh.configuration.productCode = 5;  // classic frames, the framework's own configuration selection
    fresh.configuration.continuousReader = TRUE;
    fresh.configuration.answerLength = kAnswerLength;
    fresh.configuration.frameHeaderLength = 4;
    fresh.configuration.flashMaxTransfer = 8;
    settings() = fresh;
    // The record is cleared under its mutex because a reader still running from a previous device
    // could be appending at the same moment.
    std::lock_guard lk(recorded().mutex);
    recorded().packets.clear();
    recorded().devices.clear();
    recorded().prepareStatuses.clear();
    recorded().readersFailedCalls = 0;
    recorded().afterCleanup.clear();
}

// Returns a copy taken under the lock, so a test can inspect it while the reader goes on
// appending.
std::vector<std::vector<UCHAR>> packets() {
    std::lock_guard lk(recorded().mutex);
    return recorded().packets;
}

// The last device still prepared, because release erases its device; nullptr when none is
// prepared.
WDFDEVICE lastDevice() {
    std::lock_guard lk(recorded().mutex);
    return recorded().devices.empty() ? nullptr : recorded().devices.back();
}

namespace {

// The reader's completion hook when recordPackets is set. The copy is clipped to the memory's
// size, so a byte count beyond the buffer is never read: with a 12-byte buffer, a count of 5
// records 5 bytes and a count of 20 records 12.
void recordPacket(WDFUSBPIPE, WDFMEMORY memory, ULONG byteCount, WDFDEVICE) {
    std::size_t size = 0;
    auto* bytes = static_cast<const UCHAR*>(WdfMemoryGetBuffer(memory, &size));
    std::lock_guard lk(recorded().mutex);
    recorded().packets.emplace_back(bytes, bytes + std::min<std::size_t>(byteCount, size));
}

// The count is taken in its own scope so the driver's handler is never called with the mutex held.
BOOLEAN readersFailed(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbdStatus) {
    {
        std::lock_guard lk(recorded().mutex);
        ++recorded().readersFailedCalls;
    }
    // The driver's handler always runs, so its own effects happen; only its restart answer is
    // overridden when restartOnFailure is off.
    const BOOLEAN restart = kx7bulk::EvtUsbBulkPipeReadersFailed(pipe, status, usbdStatus);
    return settings().restartOnFailure ? restart : FALSE;
}

// Each step runs only if every step before it succeeded, so the first failure skips the rest and
// becomes the prepare's result.
NTSTATUS prepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    kx7bulk::PFDO_DATA fdo = kx7bulk::FdoGetData(device);
    NTSTATUS status = STATUS_SUCCESS;
    // The USB target is created only the first time; a later prepare of the same device reuses the
    // one in the device context.
    if (fdo->usbDevice == nullptr) status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &fdo->usbDevice);
    if (NT_SUCCESS(status)) status = kx7bulk::SelectInterfaces(device);
    // With capsProductCode left at zero no capability records are built and the caps field is left
    // as it is.
    if (NT_SUCCESS(status) && settings().capsProductCode != 0) {
        USB_DEVICE_DESCRIPTOR descriptor{};
        WdfUsbTargetDeviceGetDeviceDescriptor(fdo->usbDevice, &descriptor);
        status = kx7utils_GetBasicDeviceCaps(device, &descriptor, settings().capsProductCode, u"test", fdo->bulkInMaxPacket,
                                             fdo->bulkOutMaxPacket, &fdo->caps);
    }
    if (NT_SUCCESS(status) && settings().prepareHook != nullptr) status = settings().prepareHook(device);
    if (NT_SUCCESS(status)) {
        // With recordPackets, recordPacket takes the place of the product's own hook, so the
        // delivered packets land in the record instead.
        status = kx7bulk::ConfigContReaderForBulkDevice(
            device, settings().recordPackets ? &recordPacket : kx7bulk::ReadCompleteHookFor(fdo->productCode),
            &readersFailed);
    }
    if (NT_SUCCESS(status) && settings().startReader) status = kx7bulk::StartContinuousReader(device, true);
    // The hardware-prepared flag is set only after every step succeeded and markPrepared is on.
    if (NT_SUCCESS(status) && settings().markPrepared) {
        InterlockedOr(&fdo->flags, kx7bulk::FDO_FLAG_HARDWARE_PREPARED);
    }
    // Every prepare's status is kept, a failure included, but only a successful prepare lists the
    // device as prepared.
    std::lock_guard lk(recorded().mutex);
    recorded().prepareStatuses.push_back(status);
    if (NT_SUCCESS(status)) recorded().devices.push_back(device);
    return status;
}

NTSTATUS release(WDFDEVICE device, WDFCMRESLIST) {
    // The flag is cleared before the reader is stopped, then the capability records are freed and
    // the device leaves the prepared list.
    InterlockedAnd(&kx7bulk::FdoGetData(device)->flags, ~LONG(kx7bulk::FDO_FLAG_HARDWARE_PREPARED));
    kx7bulk::StopContinuousReader(device, true);
    FreeDeviceCapsRecords(&kx7bulk::FdoGetData(device)->caps);
    std::lock_guard lk(recorded().mutex);
    std::erase(recorded().devices, device);
    return STATUS_SUCCESS;
}

// The device context holding the sequential queue; the queue stays nullptr when no sequential
// handler is configured.
struct SEQUENTIAL_QUEUE_CONTEXT {
    WDFQUEUE queue;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SEQUENTIAL_QUEUE_CONTEXT, SequentialQueueOf)

WDFQUEUE sequentialQueue(WDFDEVICE device) { return SequentialQueueOf(device)->queue; }

void sequentialControl(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength, std::size_t inputLength,
                       ULONG code) {
    // The handler is read from settings at each dispatch.
    settings().sequentialControl(queue, request, outputLength, inputLength, code);
}

NTSTATUS createSequentialQueue(WDFDEVICE device) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, SEQUENTIAL_QUEUE_CONTEXT);
    PVOID context = nullptr;
    // The context is allocated even without a handler, so sequentialQueue can always read it and
    // see nullptr.
    NTSTATUS status = WdfObjectAllocateContext(device, &attributes, &context);
    if (!NT_SUCCESS(status)) return status;
    auto* holder = static_cast<SEQUENTIAL_QUEUE_CONTEXT*>(context);
    holder->queue = nullptr;
    if (settings().sequentialControl == nullptr) return STATUS_SUCCESS;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoDeviceControl = &sequentialControl;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &holder->queue);
}

void fileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
    // In driver mode the driver's create callback owns the request; otherwise the file joins the
    // pending reads and the request completes with that status.
    if (settings().driverFileCallbacks) {
        kx7bulk::KX7BulkEvtDeviceFileCreate(device, request, file);
        return;
    }
    WdfRequestComplete(request, kx7bulk::PendingReadsAddFile(device, file));
}

void fileCleanup(WDFFILEOBJECT file) {
    WDFDEVICE device = WdfFileObjectGetDevice(file);
    // In plain mode the file only leaves the pending reads and nothing is recorded.
    if (!settings().driverFileCallbacks) {
        kx7bulk::PendingReadsRemoveFile(device, file);
        return;
    }
    kx7bulk::KX7BulkEvtFileCleanup(file);
    kx7bulk::PFDO_DATA fdo = kx7bulk::FdoGetData(device);
    std::lock_guard lk(recorded().mutex);
    // The compare-exchange of 0 with 0 reads openFiles atomically without changing it.
    recorded().afterCleanup.push_back({WdfCollectionGetCount(fdo->pendingReadFiles),
                                       WdfCollectionGetCount(fdo->notificationFiles),
                                       InterlockedCompareExchange(&fdo->openFiles, 0, 0)});
}

void fileClose(WDFFILEOBJECT file) {
    // Close does nothing unless the driver's own file callbacks are on.
    if (settings().driverFileCallbacks) kx7bulk::KX7BulkEvtFileClose(file);
}

void waitNotification(WDFDEVICE device, WDFREQUEST request) {
    kx7bulk::PFDO_DATA fdo = kx7bulk::FdoGetData(device);
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    // The check before the add keeps one file from being entered in the collection twice by
    // repeated waits.
    if (!driverutils::qzutilskmdf_IsWdfFileObjectInNotificationCollection(fdo->notificationFiles,
                                                                          &fdo->notificationFilesLock, file)) {
        driverutils::qzutilskmdf_AddWdfFileObjectToNotificationCollection(fdo->notificationFiles,
                                                                          &fdo->notificationFilesLock, file);
    }
    PVOID output = nullptr;
    std::size_t length = 0;
    // The output must hold at least a notification record; the filled request is then parked in
    // the manual queue, and any failing step completes it with that step's status.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, driverutils::kBulkDriverOptions.notificationRecordSize,
                                                     &output, &length);
    if (NT_SUCCESS(status)) status = driverutils::FillNotificationRecord(output, ULONG(length), nullptr);
    if (NT_SUCCESS(status)) status = WdfRequestForwardToIoQueue(request, fdo->notificationQueue);
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

// Closes the device keys a test opened through the utilities.
void deviceCleanup(WDFOBJECT object) {
    // Nothing to close when the device has no utilities context; each handle is set to nullptr
    // after closing, so it is never closed twice.
    auto* utils = driverutils::ContextOf(static_cast<WDFDEVICE>(object));
    if (utils == nullptr) return;
    for (HANDLE* key : {&utils->serialKeyHandle, &utils->vendorProductKeyHandle}) {
        if (*key != nullptr) ZwClose(*key);
        *key = nullptr;
    }
}

void ioRead(WDFQUEUE queue, WDFREQUEST request, std::size_t) {
    // On success the pending-read code holds the request; only a failure to queue it is completed
    // here.
    const NTSTATUS status = kx7bulk::QueueBulkReadBuffer(WdfIoQueueGetDevice(queue), request);
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

void ioControl(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t inputLength, ULONG code) {
    if (code == kIoctlWaitNotification) {
        waitNotification(WdfIoQueueGetDevice(queue), request);
        return;
    }
    // Every code other than the two handled here goes to the sequential queue, or fails as an
    // invalid request when no such queue was made.
    if (code != kIoctlAsyncBulkWrite) {
        WDFQUEUE sequential = sequentialQueue(WdfIoQueueGetDevice(queue));
        const NTSTATUS status =
            sequential != nullptr ? WdfRequestForwardToIoQueue(request, sequential) : STATUS_INVALID_DEVICE_REQUEST;
        if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
        return;
    }
    PVOID input = nullptr;
    PVOID output = nullptr;
    // A write needs at least one input byte and room for an eight-byte count; an empty write is
    // completed here with the retrieval status.
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &input, nullptr);
    if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONGLONG), &output, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    // Completes the request itself, whatever happens.
    kx7bulk::SendBulkBufferAsync(WdfIoQueueGetDevice(queue), request, input, ULONG(inputLength));
}

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    // Only prepare and release are hooked, so the reader's lifetime follows the hardware's.
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = &prepare;
    pnp.EvtDeviceReleaseHardware = &release;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, &fileCreate, &fileClose, &fileCleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WDF_OBJECT_ATTRIBUTES attributes;
    {
        using namespace kx7bulk;
        // The macro names the context type unqualified, so the namespace is opened just around it.
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FDO_DATA);
    }
    // Runs when the device object is cleaned up and closes the registry keys the utilities left
    // open.
    attributes.EvtCleanupCallback = &deviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    WDF_OBJECT_ATTRIBUTES utilsAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&utilsAttributes, UTILS_DEVICE_CONTEXT);
    PVOID utilsContext = nullptr;
    // The utilities context is attached after creation and filled with the options, the driver
    // record, the device objects and the product code from settings.
    status = WdfObjectAllocateContext(device, &utilsAttributes, &utilsContext);
    if (!NT_SUCCESS(status)) return status;
    auto* utils = static_cast<PUTILS_DEVICE_CONTEXT>(utilsContext);
    utils->options = &driverutils::kBulkDriverOptions;
    utils->driverRecord = kx7bulk::DriverGlobalRecord();
    utils->ownDeviceObject = WdfDeviceWdmGetDeviceObject(device);
    utils->lowerDeviceObject = WdfDeviceWdmGetAttachedDevice(device);
    utils->lowerIoTarget = WdfDeviceGetIoTarget(device);
    utils->productCode = settings().configuration.productCode;

    // The device, transport and command state are set from the settings as they stand at add.
    kx7bulk::InitializeFdoData(device, settings().configuration);
    kx7bulk::InitializeBulkTransport(device, settings().capabilities);
    kx7bulk::InitializeDeviceCommands(device, settings().commands);
    status = kx7bulk::CreatePendingReadQueue(device);
    if (!NT_SUCCESS(status)) return status;
    status = createSequentialQueue(device);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_QUEUE_CONFIG queue;
    // The default parallel queue takes reads and control codes; no handle is kept because requests
    // reach it by default.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoRead = &ioRead;
    queue.EvtIoDeviceControl = &ioControl;
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(status)) return status;
    kx7bulk::PFDO_DATA fdo = kx7bulk::FdoGetData(device);
    WDF_IO_QUEUE_CONFIG notifications;
    // A manual queue dispatches nothing by itself, so notification requests wait there until
    // driver code retrieves them.
    WDF_IO_QUEUE_CONFIG_INIT(&notifications, WdfIoQueueDispatchManual);
    status = WdfIoQueueCreate(device, &notifications, WDF_NO_OBJECT_ATTRIBUTES, &fdo->notificationQueue);
    if (!NT_SUCCESS(status)) return status;
    WDF_OBJECT_ATTRIBUTES collectionAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&collectionAttributes);
    // Parented to the device, so the collection is deleted with it.
    collectionAttributes.ParentObject = device;
    status = WdfCollectionCreate(&collectionAttributes, &fdo->notificationFiles);
    if (!NT_SUCCESS(status)) return status;
    // The interface is registered last: if any earlier step fails the device has no interface to
    // open.
    return WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr);
}

// Releases the globals that driverEntry created.
void driverUnload(WDFDRIVER) { kx7bulk::FreeDriverGlobals(); }

}  // namespace

NTSTATUS driverEntry(PDRIVER_OBJECT wdm, PUNICODE_STRING registryPath) {
    driverutils::RegisterMessageTable(wdm, driverutils::kBulkDriverOptions);
    // Registration of the message table comes before the globals, and a failure here returns
    // before any framework driver exists.
    NTSTATUS status = kx7bulk::InitializeDriverGlobals(wdm, registryPath);
    if (!NT_SUCCESS(status)) return status;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &deviceAdd);
    config.EvtDriverUnload = &driverUnload;
    status = WdfDriverCreate(wdm, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
    // Without a framework driver no unload callback will run, so the globals are freed here on
    // failure.
    if (!NT_SUCCESS(status)) kx7bulk::FreeDriverGlobals();
    return status;
}

}  // namespace bt
