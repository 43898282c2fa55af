// The parallel (default) queue: the codes that touch neither the answer
// buffer nor the bulk command exchanges, or only park the request
// elsewhere. Everything else goes on to the sequential queue.
#include <cstring>

#include "driverutils/usb_control.h"
#include "driverutils/usb_descriptors.h"
#include "kx7bulk/transport/bulk_async_write.h"
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/control/control_codes.h"
#include "kx7bulk/control/notification_requests.h"
#include "kx7bulk/control/request_buffers.h"
#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/lifecycle/device_queues.h"
#include "kx7bulk/transport/pending_reads.h"
#include "kx7bulk/reader/continuous_reader.h"
#include "kx7bulk/sector/sector_storage.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/usb/urb.h"

namespace kx7bulk {

namespace {

using namespace control;

// Sent as a vendor device request with no data stage.
inline constexpr ULONG kCompanionRequest = 0xF2;
// Timeout for every control or bulk exchange this queue starts itself.
inline constexpr ULONG kRequestTimeoutMs = 500;
// Pause used between descriptor reads when the caller sends only the count.
inline constexpr ULONG kDefaultRepeatPauseMs = 2;
// Only the fixed header of the configuration descriptor is read, and its contents are discarded.
inline constexpr ULONG kConfigurationHeaderBytes = 9;

// The companion's vendor request; the device's answer does not matter.
void companionVendorRequest(WDFDEVICE device, WDFREQUEST request) {
    // The upper half of companionId goes with the request: for example, 0x12345678 gives 0x1234.
    const USHORT companionProduct = USHORT(FdoGetData(device)->companionId >> 16);
    (void)driverutils::ControlVendorOrClassRequest(device, URB_FUNCTION_VENDOR_DEVICE, kCompanionRequest, 0,
                                                   companionProduct, USBD_TRANSFER_DIRECTION_OUT, nullptr, nullptr,
                                                   0, nullptr, kRequestTimeoutMs, nullptr, 0);
    // Completes with success and no data, whatever the control transfer returned.
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}

void writeBulkOut(WDFDEVICE device, WDFREQUEST request) {
    PFDO_DATA fdo = FdoGetData(device);
    const ULONG packet = fdo->bulkOutMaxPacket;
    PVOID input = nullptr;
    // A zero packet size fails with STATUS_INVALID_DEVICE_STATE before the input is looked at.
    // Otherwise exactly bulkOutMaxPacket bytes of the input are sent.
    NTSTATUS status = packet == 0 ? STATUS_INVALID_DEVICE_STATE : InputOf(request, packet, &input);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    PVOID output = nullptr;
    // An output of at least 8 bytes selects the asynchronous send, which owns the request from
    // here. An output of at least 4 bytes selects the synchronous send below.
    if (NT_SUCCESS(OutputOf(request, sizeof(ULONG64), &output))) {
        // Completes the request on every path.
        (void)SendBulkBufferAsync(device, request, input, packet);
        return;
    }
    status = OutputOf(request, sizeof(ULONG), &output);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    ULONG written = 0;
    status = FirmwareSendBulk(device, static_cast<const UCHAR*>(input), packet, kRequestTimeoutMs, 1, &written);
    std::memcpy(output, &written, sizeof(written));
    // The byte count is copied even on failure, but the information length is 4 only on success,
    // so a failed caller is told of no output.
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
}

// Reads the configuration descriptor `count` times with `pause` between
// reads; the stop signal ends the pause, and the loop, at once.
void repeatConfigurationRead(WDFDEVICE device, WDFREQUEST request, std::size_t inputLength) {
    PVOID input = nullptr;
    // The second ULONG, the pause in milliseconds, is read only when the input holds 8 bytes;
    // otherwise the pause stays kDefaultRepeatPauseMs.
    const bool withPause = inputLength >= 2 * sizeof(ULONG);
    NTSTATUS status = InputOf(request, withPause ? 2 * sizeof(ULONG) : sizeof(ULONG), &input);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    ULONG values[2] = {0, kDefaultRepeatPauseMs};
    std::memcpy(values, input, withPause ? sizeof(values) : sizeof(ULONG));
    PFDO_DATA fdo = FdoGetData(device);
    LARGE_INTEGER pause;
    // A negative value is a relative wait in 100 ns units: 2 ms gives -20000.
    pause.QuadPart = -10'000LL * LONGLONG(values[1]);
    UCHAR header[kConfigurationHeaderBytes];
    // A count of 0 reads nothing and still succeeds.
    for (ULONG i = 0; i < values[0]; ++i) {
        // Once the device is no longer reachable, the loop stops before the next read.
        if (!FdoFlagSet(fdo, FDO_FLAG_DEVICE_REACHABLE)) break;
        ULONG returned = 0;
        (void)driverutils::GetUSBDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, header, sizeof(header),
                                            &returned, kRequestTimeoutMs, nullptr);
        // STATUS_SUCCESS means stopSignal was signaled during the pause; a timeout returns
        // STATUS_TIMEOUT and the loop goes on.
        if (KeWaitForSingleObject(&fdo->stopSignal, Executive, KernelMode, FALSE, &pause) == STATUS_SUCCESS) break;
    }
    // Always succeeds, however many reads happened or failed.
    WdfRequestComplete(request, STATUS_SUCCESS);
}

// A pending start or stop has been accepted: it counts as done.
void completeReaderChange(WDFREQUEST request, NTSTATUS status) {
    WdfRequestComplete(request, status == STATUS_PENDING ? STATUS_SUCCESS : status);
}

void readerState(WDFDEVICE device, WDFREQUEST request) {
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(request, sizeof(ULONG), &output);
    ULONG running = 0;
    // running is written to the output only when the output check and the reader's state query
    // both succeed.
    if (NT_SUCCESS(status)) status = GetContinuousReaderStartState(device, &running);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    std::memcpy(output, &running, sizeof(running));
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(running));
}

void moduleBusy(WDFDEVICE device, WDFREQUEST request) {
    const BT_MODULE_CAPS* module = FdoGetData(device)->caps.btModuleCaps;
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(request, sizeof(ULONG), &output);
    // The output check comes first, so a short buffer reports its own error even on a device
    // without module caps.
    if (NT_SUCCESS(status) && module == nullptr) status = STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    // Read atomically, like the flags. The const_cast only lets a const caps pointer reach the
    // interlocked call, and the raw value is returned.
    const ULONG busy = ULONG(InterlockedCompareExchange(const_cast<volatile LONG*>(&module->moduleConnected), 0, 0));
    std::memcpy(output, &busy, sizeof(busy));
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(busy));
}

// The sector storage's queueing codes: the buffers are checked here, the
// request then waits in the storage's queue (or fails with the status).
void queueSectorRequest(WDFDEVICE device, WDFREQUEST request, std::size_t inputMinimum, std::size_t outputMinimum,
                        NTSTATUS (*queue)(WDFDEVICE, WDFREQUEST)) {
    PVOID buffer = nullptr;
    NTSTATUS status = InputOf(request, inputMinimum, &buffer);
    // Both buffers are only checked for size; the pointer itself is not kept.
    if (NT_SUCCESS(status)) status = OutputOf(request, outputMinimum, &buffer);
    // Once queued, the storage owns the request; only a failure at any step completes it here.
    if (NT_SUCCESS(status)) status = queue(device, request);
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

bool sectorStorageService(PFDO_DATA fdo) {
    // A device without extended caps counts as having no sector storage.
    return fdo->caps.extendedCaps != nullptr && fdo->caps.extendedCaps->bulkFsService != 0;
}

void sectorStatistics(PFDO_DATA fdo, WDFREQUEST request) {
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(request, sector::kSectorStatisticsBytes, &output);
    // As with the module-busy code, a short output is reported before a missing storage service.
    if (NT_SUCCESS(status) && !sectorStorageService(fdo)) status = STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    UCHAR counters[sector::kSectorStatisticsBytes];
    // The counters go into a stack copy, and the request completes with that copy.
    CopySectorStatistics(fdo, counters);
    CompleteWithRecord(request, counters, sizeof(counters));
}

void logSectorStatistics(WDFDEVICE device, WDFREQUEST request) {
    if (!sectorStorageService(FdoGetData(device))) {
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    // Written to the event log; the request itself carries no data back.
    WriteBulkFsStatsToEventLog(device);
    WdfRequestComplete(request, STATUS_SUCCESS);
}

}  // namespace

void KX7BulkDeviceEvtIoDeviceControlParallel(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                             std::size_t inputLength, ULONG code) {
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    PFDO_DATA fdo = FdoGetData(device);
    switch (code) {
    case kIoctlCompanionVendorRequest:
        companionVendorRequest(device, request);
        return;
    case kIoctlStatisticsOrSerial:
        // The output length picks the meaning of the code: at least kStatisticsBlockSize bytes
        // returns a snapshot taken under statisticsLock. A shorter output falls through to the
        // sequential queue.
        if (outputLength >= kStatisticsBlockSize) {
            STATISTICS_BLOCK copy;
            CopyStatistics(&fdo->statisticsLock, &fdo->statistics, &copy);
            CompleteWithRecord(request, &copy, sizeof(copy));
            return;
        }
        break;  // the serial number, on the sequential queue
    case kIoctlRegisterNotifications:
        RegisterForNotifications(device, request);
        return;
    case kIoctlUnregisterNotifications:
        UnregisterFromNotifications(device, request);
        return;
    case kIoctlWaitForNotification:
        WaitForNotification(device, request);
        return;
    case kIoctlReadBulkPacket: {
        // The request waits for a later bulk packet; only a failure to queue it completes it now.
        const NTSTATUS status = QueueBulkReadBuffer(device, request);
        if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
        return;
    }
    case kIoctlWriteBulkOut:
        writeBulkOut(device, request);
        return;
    case kIoctlModuleBusy:
        moduleBusy(device, request);
        return;
    case kIoctlQueueSectorWrite:
        queueSectorRequest(device, request, sector::kWriteRequestBytes, sector::kWriteResultBytes,
                           &QueueBulkFsWriteRequest);
        return;
    case kIoctlQueueSectorRead:
        queueSectorRequest(device, request, sector::kReadRequestBytes, sector::kReadResultBytes,
                           &QueueBulkFsReadRequest);
        return;
    case kIoctlSectorStatistics:
        sectorStatistics(fdo, request);
        return;
    case kIoctlLogSectorStatistics:
        logSectorStatistics(device, request);
        return;
    case kIoctlRepeatConfigurationRead:
    case kIoctlRepeatConfigurationReadAlias:
        repeatConfigurationRead(device, request, inputLength);
        return;
    case kIoctlStartReader:
        // A pending start is reported to the caller as success.
        completeReaderChange(request, StartContinuousReader(device, false));
        return;
    case kIoctlStopReader:
        completeReaderChange(request, StopContinuousReader(device, false));
        return;
    case kIoctlReaderState:
        readerState(device, request);
        return;
    case kIoctlResetStatistics:
        // Both the general and the sector counters are reset, and the request always succeeds.
        ResetStatistics(&fdo->statisticsLock, &fdo->statistics);
        ResetSectorStatistics(fdo);
        WdfRequestComplete(request, STATUS_SUCCESS);
        return;
    default:
        break;
    }
    // Every code not handled above, including unknown codes and the short-output serial request,
    // goes to the sequential queue. If the forward fails, the request completes with that status.
    const NTSTATUS status = WdfRequestForwardToIoQueue(request, fdo->sequentialQueue);
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

}  // namespace kx7bulk
