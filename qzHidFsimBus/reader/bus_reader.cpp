#include "qzHidFsimBus/reader/bus_reader.h"

#include <fmt/format.h>

#include "driverutils/event_log.h"
#include "driverutils/options.h"
#include "driverutils/reader_recovery.h"
#include "driverutils/work_item.h"
#include "platform/core/unicode.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/mutex.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/usb_pipe.h"

namespace fsimbus {
namespace {

using driverutils::reader::AnomalyType;
using driverutils::reader::kNoSequence;
using driverutils::reader::OrderAnomaly;
using driverutils::reader::OrderedPacket;
using driverutils::reader::PacketOrderSink;

constexpr ULONG kReaderTag = MakeTag("QZrd");
constexpr LONGLONG kDrainStep100ns = 50 * 10000;  // 50 ms
constexpr LONGLONG kStartSettle100ns = 100 * 10000;  // 100 ms

void delay(LONGLONG interval100ns) {
    LARGE_INTEGER step;
    step.QuadPart = -interval100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &step);
}

class ControlLock {
public:
    explicit ControlLock(BUS_READER& reader) : reader_(reader) {
        KeWaitForSingleObject(&reader_.controlMutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~ControlLock() { KeReleaseMutex(&reader_.controlMutex, FALSE); }
    ControlLock(const ControlLock&) = delete;
    ControlLock& operator=(const ControlLock&) = delete;

private:
    BUS_READER& reader_;
};

// Set on a thread while it sends a read: a completion that finds it set
// came back inside its own send.
thread_local bool tSending = false;

void makeReady(BUS_READER& reader, ULONG index) {
    if (reader.readyCount < kReaderElements) reader.readyIndexes[reader.readyCount++] = index;
}

class Sink final : public PacketOrderSink {
public:
    explicit Sink(PFDO_DATA fdo) : fdo_(fdo) {}
    void deliver(const OrderedPacket& packet) override {
        auto* element = static_cast<BUS_READER_ELEMENT*>(packet.element);
        if (fdo_->reader.sink != nullptr) {
            std::size_t size = 0;
            auto* bytes = static_cast<const UCHAR*>(WdfMemoryGetBuffer(element->memory, &size));
            fdo_->reader.sink(fdo_, bytes, packet.byteCount);
        }
        InterlockedIncrement64(&fdo_->reader.packetsDelivered);
        makeReady(fdo_->reader, element->index);
    }
    void anomaly(const OrderAnomaly& anomaly) override {
        ULONG counter = kReaderErrorUnused;
        switch (anomaly.type) {
            case AnomalyType::OutOfOrder: counter = kReaderErrorOutOfOrder; break;
            case AnomalyType::NoSequence: counter = kReaderErrorNoSlot; break;
            case AnomalyType::SlotTaken: counter = kReaderErrorSlotFilled; break;
            case AnomalyType::Overflow: counter = kReaderErrorOverflow; break;
            case AnomalyType::ResumeGood: break;
        }
        if (counter != kReaderErrorUnused) InterlockedIncrement(&fdo_->statistics.readerErrors[counter]);
        if (fdo_->parameters.verboseContReaderSeq == 0 && anomaly.type == AnomalyType::OutOfOrder) return;
        // This driver's message table has one error message for every line.
        core::OwnedUnicodeString text(core::toUtf16(
            fmt::format("ContReader: prod:{}, type:{}, mode:{}, rcv:{}, exp:{}, last:{}", fdo_->productCode,
                        ULONG(anomaly.type), anomaly.mode, anomaly.receivedSlot, anomaly.expectedSlot,
                        anomaly.lastSlot)));
        driverutils::LogEvent(fdo_->ownDevice, driverutils::kEventErrorCode, text.get()->Buffer);
    }

private:
    PFDO_DATA fdo_;
};

void readComplete(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);

// Sends the ready elements, one thread at a time (see the header).
void pump(PFDO_DATA fdo) {
    BUS_READER& reader = fdo->reader;
    for (;;) {
        if (InterlockedCompareExchange(&reader.pumping, 1, 0) != 0) return;
        for (;;) {
            KLOCK_QUEUE_HANDLE hold;
            KeAcquireInStackQueuedSpinLock(&reader.deliveryLock, &hold);
            if (reader.readyCount == 0 || ReadFlag(&reader.running) == 0) {
                KeReleaseInStackQueuedSpinLock(&hold);
                break;
            }
            BUS_READER_ELEMENT& element = reader.elements[reader.readyIndexes[0]];
            for (ULONG i = 1; i < reader.readyCount; ++i) reader.readyIndexes[i - 1] = reader.readyIndexes[i];
            --reader.readyCount;
            element.sequence = reader.sequencer.next();
            KeReleaseInStackQueuedSpinLock(&hold);

            WDF_REQUEST_REUSE_PARAMS reuse;
            WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, 0, STATUS_SUCCESS);
            WdfRequestReuse(element.request, &reuse);
            // A disabled reader (its device gone) sends nothing.
            NTSTATUS status = ReadFlag(&reader.enabled) == 0
                                  ? STATUS_NO_SUCH_DEVICE
                                  : WdfUsbTargetPipeFormatRequestForRead(reader.pipe, element.request, element.memory,
                                                                         nullptr);
            if (NT_SUCCESS(status)) {
                WdfRequestSetCompletionRoutine(element.request, &readComplete, &element);
                InterlockedExchange(&element.sent, 1);
                InterlockedIncrement(&reader.outstanding);
                tSending = true;
                const BOOLEAN sent = WdfRequestSend(element.request, WdfUsbTargetPipeGetIoTarget(reader.pipe), nullptr);
                tSending = false;
                if (!sent) {
                    status = WdfRequestGetStatus(element.request);
                    InterlockedExchange(&element.sent, 0);
                    InterlockedDecrement(&reader.outstanding);
                }
            }
            if (!NT_SUCCESS(status)) {
                // A read that never went gives its number back, so no gap
                // holds later packets; it stays parked until the next start.
                InterlockedIncrement(&reader.sendFailures);
                Sink sink(fdo);
                KeAcquireInStackQueuedSpinLock(&reader.deliveryLock, &hold);
                reader.order.release(sink, element.sequence);
                KeReleaseInStackQueuedSpinLock(&hold);
            }
        }
        InterlockedExchange(&reader.pumping, 0);
        // An element made ready after the last look but before the flag
        // dropped would wait for the next completion: look once more.
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&reader.deliveryLock, &hold);
        const bool more = reader.readyCount != 0 && ReadFlag(&reader.running) != 0;
        KeReleaseInStackQueuedSpinLock(&hold);
        if (!more) return;
    }
}

NTSTATUS startReader(PFDO_DATA fdo, bool fromRecovery);

// The recovery, at passive level: a device that no longer answers leaves
// the reader disabled and stopped; one that answers has its reader stopped,
// and started again (after a pipe reset) when the driver's callback agrees
// and the restarts in a row stay within the budget.
void recoveryWorker(WDFWORKITEM workItem) {
    PUTILS_WORKITEM_CONTEXT context = UtilsGetWorkItemContext(workItem);
    auto* record = static_cast<driverutils::reader::RECOVERY_RECORD*>(context->record);
    PFDO_DATA fdo = FdoGetData(context->device);
    BUS_READER& reader = fdo->reader;
    {
        ControlLock control(reader);
        NTSTATUS probeStatus = STATUS_SUCCESS;
        if (!driverutils::reader::ProbeDevice(fdo->device, true, &probeStatus) || ReadFlag(&reader.enabled) == 0) {
            InterlockedExchange(&reader.enabled, 0);
            InterlockedExchange(&reader.recoveryQueued, 0);
            StopContinuousReader(fdo);
        } else {
            core::OwnedUnicodeString text(core::toUtf16(
                fmt::format("WDM Cont Reader Recovery, irpStatus:0x{:X}, urbStatus:0x{:X}, prod:{}, pres:{}",
                            ULONG(record->irpStatus), ULONG(record->urbStatus), fdo->productCode,
                            ReadFlag(&reader.enabled))));
            driverutils::LogEvent(fdo->ownDevice, driverutils::kEventErrorCode, text.get()->Buffer);
            if (record->readersFailed != nullptr) {
                StopContinuousReader(fdo);
                // From here a new failure may queue a new recovery: it waits
                // for this one on the control mutex.
                InterlockedExchange(&reader.recoveryQueued, 0);
                if (record->readersFailed(record->pipe, record->irpStatus, record->urbStatus) &&
                    InterlockedIncrement(&reader.recoveryRestarts) <= driverutils::reader::kRecoveryRestartBudget) {
                    WdfUsbTargetPipeResetSynchronously(reader.pipe, WDF_NO_HANDLE, nullptr);
                    startReader(fdo, true);
                }
            }
        }
        InterlockedExchange(&reader.recoveryQueued, 0);
    }
    driverutils::reader::EndRecovery(workItem, record);
}

// A read that failed: a departed device disables the reader, a cancelled
// read is only parked, any other failure queues one recovery at a time.
void readFailed(PFDO_DATA fdo, NTSTATUS status, USBD_STATUS usbdStatus) {
    BUS_READER& reader = fdo->reader;
    if (status == STATUS_NO_SUCH_DEVICE) InterlockedExchange(&reader.enabled, 0);
    if (status == STATUS_NO_SUCH_DEVICE || status == STATUS_CANCELLED) return;
    if (ReadFlag(&reader.enabled) == 0 || ReadFlag(&reader.running) == 0) return;
    if (InterlockedCompareExchange(&reader.recoveryQueued, 1, 0) != 0) return;
    const driverutils::reader::RECOVERY_RECORD record{fdo->device, status, usbdStatus, reader.pipe,
                                                      reader.readersFailed};
    if (!driverutils::reader::QueueRecovery(fdo->device, &recoveryWorker, record)) {
        InterlockedExchange(&reader.recoveryQueued, 0);
    }
}

void readComplete(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    auto* element = static_cast<BUS_READER_ELEMENT*>(context);
    PFDO_DATA fdo = element->fdo;
    BUS_READER& reader = fdo->reader;
    const NTSTATUS status = params->IoStatus.Status;
    ULONG length = 0;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
    if (params->Parameters.Usb.Completion != nullptr) {
        length = ULONG(params->Parameters.Usb.Completion->Parameters.PipeRead.Length);
        usbdStatus = params->Parameters.Usb.Completion->UsbdStatus;
    }
    // Counted, not an error of the device: the element is picked up by the
    // sending loop this completion runs inside of.
    if (tSending) InterlockedIncrement(&fdo->statistics.readerErrors[kReaderErrorInsideSend]);
    {
        Sink sink(fdo);
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&reader.deliveryLock, &hold);
        if (NT_SUCCESS(status) && ReadFlag(&reader.running) != 0) {
            reader.order.arrive(sink, OrderedPacket{element, element->sequence, length});
        } else {
            // Failed, cancelled or stopping: the number is given back; the
            // element is sent again only while the reader runs and the read
            // merely failed (the device stays).
            reader.order.release(sink, element->sequence);
            if (NT_SUCCESS(status)) makeReady(reader, element->index);
        }
        KeReleaseInStackQueuedSpinLock(&hold);
    }
    if (NT_SUCCESS(status)) {
        // A good read gives the recovery its budget back.
        InterlockedExchange(&reader.recoveryRestarts, 0);
    } else {
        readFailed(fdo, status, usbdStatus);
    }
    InterlockedExchange(&element->sent, 0);
    InterlockedDecrement(&reader.outstanding);
    if (NT_SUCCESS(status)) pump(fdo);
}

// Sends every read not held by the USB stack; `fromRecovery`: the
// recovery's own restart, which spends its budget (any other start gives it
// back). Control mutex held by the caller or taken here.
NTSTATUS startReader(PFDO_DATA fdo, bool fromRecovery) {
    BUS_READER& reader = fdo->reader;
    if (reader.pipe == nullptr || ReadFlag(&reader.enabled) == 0) return STATUS_INVALID_DEVICE_STATE;
    ControlLock control(reader);
    if (InterlockedCompareExchange(&reader.running, 1, 0) != 0) return STATUS_SUCCESS;
    // Forbidden by an application: not started, and that is no failure.
    if (ReadFlag(&reader.startPermitted) == 0) {
        InterlockedExchange(&reader.running, 0);
        return STATUS_SUCCESS;
    }
    if (!fromRecovery) InterlockedExchange(&reader.recoveryRestarts, 0);
    {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&reader.deliveryLock, &hold);
        Sink sink(fdo);
        reader.order.reset(sink);
        reader.sequencer.reset();
        reader.readyCount = 0;
        for (ULONG i = 0; i < kReaderElements; ++i) {
            if (ReadFlag(&reader.elements[i].sent) == 0) makeReady(reader, i);
        }
        KeReleaseInStackQueuedSpinLock(&hold);
    }
    // A recovery mark left from before (its worker waiting for this mutex)
    // would otherwise keep every later failure from being recovered.
    InterlockedExchange(&reader.recoveryQueued, 0);
    const LONG failuresBefore = ReadFlag(&reader.sendFailures);
    pump(fdo);
    NTSTATUS status = STATUS_SUCCESS;
    if (ReadFlag(&reader.sendFailures) != failuresBefore) {
        status = STATUS_UNSUCCESSFUL;
        StopContinuousReader(fdo);
    }
    // The device gets a moment with its reads before the caller goes on.
    delay(kStartSettle100ns);
    return status;
}

}  // namespace

void InitContinuousReaderOrderParams(PFDO_DATA fdo) {
    KeInitializeSpinLock(&fdo->reader.deliveryLock);
    KeInitializeMutex(&fdo->reader.controlMutex, 0);
    Sink sink(fdo);
    fdo->reader.order.reset(sink);
    fdo->reader.sequencer.reset();
    fdo->reader.readyCount = 0;
}

NTSTATUS ConfigContReaderForDevice(PFDO_DATA fdo, WDFUSBPIPE pipe, PFN_BUS_PACKET_SINK sink,
                                   driverutils::reader::PFN_READERS_FAILED readersFailed) {
    BUS_READER& reader = fdo->reader;
    if (pipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
    BUS_READER_PIPE_CONTEXT* pipeContext = BusReaderPipeContext(pipe);
    if (pipeContext == nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, BUS_READER_PIPE_CONTEXT);
        PVOID context = nullptr;
        const NTSTATUS status = WdfObjectAllocateContext(pipe, &attributes, &context);
        if (!NT_SUCCESS(status)) return status;
        pipeContext = static_cast<BUS_READER_PIPE_CONTEXT*>(context);
    }
    pipeContext->fdo = fdo;
    reader.pipe = pipe;
    reader.sink = sink;
    reader.readersFailed = readersFailed;
    for (ULONG i = 0; i < kReaderElements; ++i) {
        BUS_READER_ELEMENT& element = reader.elements[i];
        element.fdo = fdo;
        element.index = i;
        element.sequence = kNoSequence;
        if (element.request != nullptr) continue;  // made at an earlier prepare
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = fdo->device;
        NTSTATUS status = WdfRequestCreate(&attributes, WdfUsbTargetPipeGetIoTarget(pipe), &element.request);
        if (!NT_SUCCESS(status)) {
            element.request = nullptr;
            return status;
        }
        PVOID buffer = nullptr;
        status = WdfMemoryCreate(&attributes, NonPagedPool, kReaderTag, kReaderBufferBytes, &element.memory, &buffer);
        if (!NT_SUCCESS(status)) {
            WdfObjectDelete(element.request);
            element.request = nullptr;
            element.memory = nullptr;
            return status;
        }
    }
    InterlockedExchange(&reader.enabled, 1);
    InterlockedExchange(&reader.startPermitted, 1);
    return STATUS_SUCCESS;
}

NTSTATUS StartContinuousReader(PFDO_DATA fdo) { return startReader(fdo, false); }

NTSTATUS StopContinuousReader(PFDO_DATA fdo) {
    BUS_READER& reader = fdo->reader;
    ControlLock control(reader);
    InterlockedExchange(&reader.running, 0);
    for (;;) {
        for (BUS_READER_ELEMENT& element : reader.elements) {
            if (element.request != nullptr && ReadFlag(&element.sent) != 0) WdfRequestCancelSentRequest(element.request);
        }
        if (ReadFlag(&reader.outstanding) == 0 && ReadFlag(&reader.pumping) == 0) break;
        delay(kDrainStep100ns);
    }
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&reader.deliveryLock, &hold);
    Sink sink(fdo);
    reader.order.flush(sink);
    reader.readyCount = 0;
    KeReleaseInStackQueuedSpinLock(&hold);
    return STATUS_SUCCESS;
}

NTSTATUS GetContinuousReaderStartState(PFDO_DATA fdo, ULONG* running) {
    *running = ReadFlag(&fdo->reader.running) != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

void SetContinuousReaderPermission(PFDO_DATA fdo, bool permitted) {
    InterlockedExchange(&fdo->reader.startPermitted, permitted ? 1 : 0);
}

}  // namespace fsimbus

namespace fsimbus {

BOOLEAN EvtUsbBulkPipeReadersFailed(WDFUSBPIPE pipe, NTSTATUS, USBD_STATUS usbdStatus) {
    BUS_READER_PIPE_CONTEXT* pipeContext = pipe == nullptr ? nullptr : BusReaderPipeContext(pipe);
    if (pipeContext == nullptr || pipeContext->fdo == nullptr) return TRUE;
    if (usbdStatus == USBD_STATUS_STALL_PID) WdfUsbTargetPipeResetSynchronously(pipe, WDF_NO_HANDLE, nullptr);
    return ReadFlag(&pipeContext->fdo->reader.enabled) != 0 ? TRUE : FALSE;
}

}  // namespace fsimbus
