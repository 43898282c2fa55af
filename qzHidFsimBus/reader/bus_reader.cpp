#include "qzHidFsimBus/reader/bus_reader.h"

#include <fmt/format.h>

#include "driverutils/event_log.h"
#include "driverutils/options.h"
#include "platform/core/unicode.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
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
            NTSTATUS status = WdfUsbTargetPipeFormatRequestForRead(reader.pipe, element.request, element.memory, nullptr);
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
                // A read that never went gives its number back, so no gap holds later packets.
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

void readComplete(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    auto* element = static_cast<BUS_READER_ELEMENT*>(context);
    PFDO_DATA fdo = element->fdo;
    BUS_READER& reader = fdo->reader;
    const NTSTATUS status = params->IoStatus.Status;
    ULONG length = 0;
    if (params->Parameters.Usb.Completion != nullptr) {
        length = ULONG(params->Parameters.Usb.Completion->Parameters.PipeRead.Length);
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
    InterlockedExchange(&element->sent, 0);
    InterlockedDecrement(&reader.outstanding);
    if (NT_SUCCESS(status)) pump(fdo);
}

}  // namespace

void InitContinuousReaderOrderParams(PFDO_DATA fdo) {
    KeInitializeSpinLock(&fdo->reader.deliveryLock);
    Sink sink(fdo);
    fdo->reader.order.reset(sink);
    fdo->reader.sequencer.reset();
    fdo->reader.readyCount = 0;
}

NTSTATUS ConfigContReaderForDevice(PFDO_DATA fdo, WDFUSBPIPE pipe, PFN_BUS_PACKET_SINK sink) {
    BUS_READER& reader = fdo->reader;
    if (pipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
    reader.pipe = pipe;
    reader.sink = sink;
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

NTSTATUS StartContinuousReader(PFDO_DATA fdo) {
    BUS_READER& reader = fdo->reader;
    if (ReadFlag(&reader.enabled) == 0 || ReadFlag(&reader.startPermitted) == 0 || reader.pipe == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&reader.deliveryLock, &hold);
        if (ReadFlag(&reader.running) != 0) {
            KeReleaseInStackQueuedSpinLock(&hold);
            return STATUS_SUCCESS;
        }
        Sink sink(fdo);
        reader.order.reset(sink);
        reader.sequencer.reset();
        reader.readyCount = 0;
        for (ULONG i = 0; i < kReaderElements; ++i) {
            if (ReadFlag(&reader.elements[i].sent) == 0) makeReady(reader, i);
        }
        InterlockedExchange(&reader.running, 1);
        KeReleaseInStackQueuedSpinLock(&hold);
    }
    pump(fdo);
    return STATUS_SUCCESS;
}

NTSTATUS StopContinuousReader(PFDO_DATA fdo) {
    BUS_READER& reader = fdo->reader;
    InterlockedExchange(&reader.running, 0);
    for (;;) {
        for (BUS_READER_ELEMENT& element : reader.elements) {
            if (element.request != nullptr && ReadFlag(&element.sent) != 0) WdfRequestCancelSentRequest(element.request);
        }
        if (ReadFlag(&reader.outstanding) == 0 && ReadFlag(&reader.pumping) == 0) break;
        LARGE_INTEGER step;
        step.QuadPart = -kDrainStep100ns;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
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
