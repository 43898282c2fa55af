/*
 * The USB miniport behind the HID class driver: start reads the device and configuration
 * descriptors, selects the configuration for the first HID interface, takes its interrupt pipes
 * and fetches the report descriptor, and later calls rely on the interface number, pipes and
 * device descriptor it leaves behind. Control transfers go through submit, which blocks with a
 * time-out. Input comes from kPendingReads Read slots that startReading issues and readBack
 * re-issues after each good completion. A failed read queues recover on a work item, which aborts
 * the pipe, waits for every read, resets the pipe and issues them again. lock_ guards the reading
 * state, and the counters with their events let stopReading wait until no read or recovery still
 * uses the object.
 */
#include "platform/hid/usb_miniport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/core/trace.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/io_work_item.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/spinlock.h"
#include "platform/usb/usbd_config.h"

namespace hid {
namespace {

// USB interface class code for HID, passed to USBD_ParseConfigurationDescriptorEx to pick the
// interface.
constexpr UCHAR kHidClass = 0x03;

// True when the failure means the device is no longer there; readBack never queues a recovery for
// such a failure.
bool deviceGone(NTSTATUS status, USBD_STATUS usbd) {
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED ||
           usbd == USBD_STATUS_DEVICE_GONE;
}

// Completion routine for submit: returning STATUS_MORE_PROCESSING_REQUIRED stops completion here,
// so submit can still read the IRP's status and then free the IRP it allocated itself.
NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class UsbMiniport final : public Miniport {
public:
    // Both events start signaled because nothing is in flight yet; stopping_ also starts true, so
    // nothing is read before startReading.
    UsbMiniport(PDEVICE_OBJECT fdo, PDEVICE_OBJECT lower) : fdo_(fdo), lower_(lower) {
        KeInitializeSpinLock(&lock_);
        KeInitializeEvent(&allBack_, NotificationEvent, TRUE);
        KeInitializeEvent(&recoveryIdle_, NotificationEvent, TRUE);
    }
    // The work item exists only once startReading has allocated it.
    ~UsbMiniport() override {
        if (workItem_ != nullptr) IoFreeWorkItem(workItem_);
    }

    NTSTATUS start(DeviceAttributes& attributes, std::vector<UCHAR>& reportDescriptor) override;
    NTSTATUS startReading(InputSink& sink) override;
    void stopReading() override;
    NTSTATUS getReport(ReportType type, UCHAR id, std::span<UCHAR> report, ULONG& transferred) override;
    NTSTATUS setReport(ReportType type, UCHAR id, std::span<const UCHAR> report) override;
    NTSTATUS writeOutput(UCHAR id, std::span<const UCHAR> report) override;
    NTSTATUS getString(StringKind kind, std::u16string& text) override;

private:
    // One interrupt IN read in flight: its URB and buffer live here; the IRP
    // is made for each read and freed when it comes back.
    struct Read {
        // Set by startReading so the static completion routine can reach the miniport through the
        // Read passed as context.
        UsbMiniport* owner = nullptr;
        URB urb{};
        std::vector<UCHAR> buffer;
    };

    // Sends `urb` down and waits for it, at most `timeoutMs` (then cancels it
    // and reports STATUS_IO_TIMEOUT once it is back).
    NTSTATUS submit(URB& urb, ULONG timeoutMs = kControlTimeoutMs);
    NTSTATUS getDescriptor(USHORT function, UCHAR type, UCHAR index, USHORT languageOrInterface, UCHAR* buffer,
                           ULONG length, ULONG& transferred);
    NTSTATUS classRequest(bool in, UCHAR request, USHORT value, UCHAR* buffer, ULONG length, ULONG& transferred);
    NTSTATUS pipeRequest(USHORT function, USBD_PIPE_HANDLE pipe);
    NTSTATUS selectConfiguration(const USB_INTERFACE_DESCRIPTOR* interface);

    // Reads: issue one (under no lock; counted before), and what comes back.
    void issue(Read& read);
    static NTSTATUS readReturned(PDEVICE_OBJECT, PIRP irp, PVOID context);
    void readBack(Read& read, NTSTATUS status, USBD_STATUS usbd, ULONG length);
    // One read fewer in flight; under lock_.
    void oneBackLocked();
    static void recover(PDEVICE_OBJECT, PVOID context);

    PDEVICE_OBJECT fdo_;
    PDEVICE_OBJECT lower_;
    USB_DEVICE_DESCRIPTOR device_{};
    std::vector<UCHAR> configuration_;
    UCHAR interfaceNumber_ = 0;
    USBD_PIPE_HANDLE inPipe_ = nullptr;
    USBD_PIPE_HANDLE outPipe_ = nullptr;
    // Read buffer size: never below 64, raised to the IN pipe's maximum packet size. A packet size
    // of 8 keeps 64; 512 gives 512.
    ULONG readLength_ = 64;

    KSPIN_LOCK lock_;
    // Under lock_.
    InputSink* sink_ = nullptr;
    bool stopping_ = true;
    // While a recovery is pending, good reads are not re-issued, so outstanding_ drains and
    // recover's wait on allBack_ can end.
    bool recovering_ = false;
    // Recoveries since the last good read; reset by any good read and by startReading.
    int recoveries_ = 0;
    int recoveriesQueued_ = 0;  // queued or running
    // Reads counted as in flight; raised before the reads are issued and lowered only through
    // oneBackLocked.
    LONG outstanding_ = 0;
    KEVENT allBack_;       // set while no read is in flight
    KEVENT recoveryIdle_;  // set while no recovery is queued or running
    PIO_WORKITEM workItem_ = nullptr;
    // The completion context is a pointer into this array, so each Read must stay in place while
    // its IRP is down.
    std::array<Read, kPendingReads> reads_;
};

// Returns the IRP's status only; the USBD status in the URB header is left for the caller to
// check.
NTSTATUS UsbMiniport::submit(URB& urb, ULONG timeoutMs) {
    PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb;
    IoSetCompletionRoutine(irp, &signalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(lower_, irp);
    LARGE_INTEGER timeout;
    // Relative time-outs are negative and in 100 ns units: 5000 ms becomes -50,000,000.
    timeout.QuadPart = -LONGLONG(timeoutMs) * 10000;
    bool timedOut = false;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        timedOut = true;
        IoCancelIrp(irp);
        // The IRP, the URB and the local event must outlive the completion routine, so
        // cancellation is followed by an unbounded wait.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    // A transfer that completed some other way between the time-out and the cancel keeps its own
    // status.
    if (timedOut && status == STATUS_CANCELLED) status = STATUS_IO_TIMEOUT;
    return status;
}

// languageOrInterface fills LanguageId; for the FROM_INTERFACE functions it carries the interface
// number.
NTSTATUS UsbMiniport::getDescriptor(USHORT function, UCHAR type, UCHAR index, USHORT languageOrInterface,
                                    UCHAR* buffer, ULONG length, ULONG& transferred) {
    URB urb{};
    auto& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof request;
    request.Hdr.Function = function;
    request.DescriptorType = type;
    request.Index = index;
    request.LanguageId = languageOrInterface;
    request.TransferBuffer = buffer;
    request.TransferBufferLength = length;
    NTSTATUS status = submit(urb);
    // The reported length is clipped to the buffer, and it is zero on failure.
    transferred = NT_SUCCESS(status) ? std::min(request.TransferBufferLength, length) : 0;
    // A completed IRP whose URB failed on the bus still counts as a failure.
    if (NT_SUCCESS(status) && !USBD_SUCCESS(request.Hdr.Status)) status = STATUS_UNSUCCESSFUL;
    return status;
}

// Index is interfaceNumber_, so start must have found the interface first; IN transfers accept a
// short answer from the device.
NTSTATUS UsbMiniport::classRequest(bool in, UCHAR request, USHORT value, UCHAR* buffer, ULONG length,
                                   ULONG& transferred) {
    URB urb{};
    auto& r = urb.UrbControlVendorClassRequest;
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    r.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
    r.Request = request;
    r.Value = value;
    r.Index = interfaceNumber_;
    // A zero-length request carries no buffer.
    r.TransferBuffer = length != 0 ? buffer : nullptr;
    r.TransferBufferLength = length;
    NTSTATUS status = submit(urb);
    transferred = NT_SUCCESS(status) ? std::min(r.TransferBufferLength, length) : 0;
    if (NT_SUCCESS(status) && !USBD_SUCCESS(r.Hdr.Status)) status = STATUS_UNSUCCESSFUL;
    return status;
}

// Used for ABORT_PIPE and for resetting the pipe and clearing its stall.
NTSTATUS UsbMiniport::pipeRequest(USHORT function, USBD_PIPE_HANDLE pipe) {
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof urb.UrbPipeRequest;
    urb.UrbPipeRequest.Hdr.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipe;
    return submit(urb);
}

// Builds a select-configuration URB listing only the chosen interface; once it succeeds,
// list[0].Interface holds the pipe handles. The URB is freed whether or not the request succeeded.
NTSTATUS UsbMiniport::selectConfiguration(const USB_INTERFACE_DESCRIPTOR* interface) {
    auto* header = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration_.data());
    USBD_INTERFACE_LIST_ENTRY list[2] = {{const_cast<USB_INTERFACE_DESCRIPTOR*>(interface), nullptr},
                                         {nullptr, nullptr}};
    PURB select = USBD_CreateConfigurationRequestEx(header, list);
    if (select == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = submit(*select);
    if (NT_SUCCESS(status)) {
        const USBD_INTERFACE_INFORMATION* info = list[0].Interface;
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            const USBD_PIPE_INFORMATION& pipe = info->Pipes[i];
            if (pipe.PipeType != UsbdPipeTypeInterrupt) continue;
            // Bit 0x80 of an endpoint address marks an IN endpoint; only the first interrupt IN
            // and the first interrupt OUT pipe are taken.
            if (pipe.EndpointAddress & 0x80) {
                if (inPipe_ == nullptr) {
                    inPipe_ = pipe.PipeHandle;
                    readLength_ = std::max<ULONG>(readLength_, pipe.MaximumPacketSize);
                }
            } else if (outPipe_ == nullptr) {
                outPipe_ = pipe.PipeHandle;
            }
        }
    }
    ExFreePool(select);
    return status;
}

NTSTATUS UsbMiniport::start(DeviceAttributes& attributes, std::vector<UCHAR>& reportDescriptor) {
    // Cleared so a repeated start takes its pipes from this selection alone.
    inPipe_ = outPipe_ = nullptr;
    ULONG got = 0;
    NTSTATUS status = getDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                    reinterpret_cast<UCHAR*>(&device_), sizeof device_, got);
    if (!NT_SUCCESS(status)) return status;
    if (got < sizeof device_) return STATUS_DEVICE_PROTOCOL_ERROR;
    attributes = {device_.idVendor, device_.idProduct, device_.bcdDevice};

    USB_CONFIGURATION_DESCRIPTOR header{};
    // The 9-byte header comes first only to learn wTotalLength; the whole configuration is read
    // next.
    status = getDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                           reinterpret_cast<UCHAR*>(&header), sizeof header, got);
    if (!NT_SUCCESS(status)) return status;
    if (got < sizeof header || header.wTotalLength < sizeof header) return STATUS_DEVICE_PROTOCOL_ERROR;
    configuration_.assign(header.wTotalLength, 0);
    status = getDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                           configuration_.data(), ULONG(configuration_.size()), got);
    if (!NT_SUCCESS(status)) return status;
    if (got < sizeof header) return STATUS_DEVICE_PROTOCOL_ERROR;
    configuration_.resize(got);
    // The copy is trimmed to what arrived and its wTotalLength patched to match, so later parsing
    // stays inside the bytes that came: 41 announced with 34 received makes both 34.
    reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration_.data())->wTotalLength = USHORT(got);

    auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration_.data());
    // The first interface of class HID with alternate setting 0, whatever its number, subclass or
    // protocol.
    USB_INTERFACE_DESCRIPTOR* interface =
        USBD_ParseConfigurationDescriptorEx(config, config, -1, 0, kHidClass, -1, -1);
    if (interface == nullptr) return STATUS_DEVICE_PROTOCOL_ERROR;
    interfaceNumber_ = interface->bInterfaceNumber;

    // The HID descriptor as the configuration carries it, after the interface.
    USHORT reportLength = 0;
    // Walks the descriptors after the interface until the next interface descriptor; a length
    // below 2 ends the walk, which also stops a zero length from looping forever.
    for (size_t at = size_t(reinterpret_cast<UCHAR*>(interface) - configuration_.data()) + interface->bLength;
         at + 2 <= configuration_.size();) {
        const UCHAR length = configuration_[at];
        const UCHAR type = configuration_[at + 1];
        if (length < 2 || at + length > configuration_.size() || type == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        // Bytes 7 and 8 of the HID descriptor hold the first class descriptor's length, low byte
        // first: 0x3F, 0x00 gives 63.
        if (type == kHidDescriptorType && length >= 9) reportLength = USHORT(configuration_[at + 7] | (configuration_[at + 8] << 8));
        at += length;
    }

    status = selectConfiguration(interface);
    if (!NT_SUCCESS(status)) return status;
    if (inPipe_ == nullptr) return STATUS_DEVICE_PROTOCOL_ERROR;

    // The HID descriptor from the interface itself; the configuration's copy
    // stands when the device does not answer.
    std::array<UCHAR, 9> hidDescriptor{};
    // The interface's answer replaces the configuration's copy only if it is a full HID descriptor
    // whose first class descriptor is the report descriptor.
    if (NT_SUCCESS(getDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, kHidDescriptorType, 0, interfaceNumber_,
                                 hidDescriptor.data(), ULONG(hidDescriptor.size()), got)) &&
        got >= 9 && hidDescriptor[1] == kHidDescriptorType && hidDescriptor[6] == kReportDescriptorType) {
        reportLength = USHORT(hidDescriptor[7] | (hidDescriptor[8] << 8));
    }
    // Neither source gave a report descriptor length.
    if (reportLength == 0) return STATUS_DEVICE_PROTOCOL_ERROR;

    // SET_IDLE(0): report only on change. Many devices stall it; that is fine.
    ULONG ignored = 0;
    // The result is ignored; start goes on either way.
    classRequest(false, kSetIdle, 0, nullptr, 0, ignored);

    reportDescriptor.assign(reportLength, 0);
    status = getDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, kReportDescriptorType, 0, interfaceNumber_,
                           reportDescriptor.data(), reportLength, got);
    if (!NT_SUCCESS(status)) return status;
    // Trimmed to what the device actually sent.
    reportDescriptor.resize(got);
    return STATUS_SUCCESS;
}

NTSTATUS UsbMiniport::startReading(InputSink& sink) {
    if (inPipe_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // Allocated once and kept for recoveries; the destructor frees it.
    if (workItem_ == nullptr) {
        workItem_ = IoAllocateWorkItem(fdo_);
        if (workItem_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    sink_ = &sink;
    stopping_ = false;
    recoveries_ = 0;
    // All reads are counted before any goes out, so an early completion cannot set allBack_ while
    // the others are still being issued.
    outstanding_ += kPendingReads;
    KeClearEvent(&allBack_);
    KeReleaseSpinLock(&lock_, irql);
    for (Read& read : reads_) {
        read.owner = this;
        issue(read);
    }
    return STATUS_SUCCESS;
}

// The lock is released before IoCallDriver because a lower driver may complete the IRP at once,
// and the completion path takes the same spin lock again.
void UsbMiniport::issue(Read& read) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (stopping_) {
        // Counted as sent, but stopping began first: it never goes out.
        oneBackLocked();
        KeReleaseSpinLock(&lock_, irql);
        return;
    }
    KeReleaseSpinLock(&lock_, irql);
    // The buffer is re-sized on every issue to the current readLength_.
    read.buffer.assign(readLength_, 0);
    read.urb = URB{};
    auto& transfer = read.urb.UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof transfer;
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = inPipe_;
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    transfer.TransferBuffer = read.buffer.data();
    transfer.TransferBufferLength = ULONG(read.buffer.size());
    PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
    if (irp == nullptr) {
        // A missing IRP is handled as a failed read, which may queue a recovery.
        readBack(read, STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &read.urb;
    IoSetCompletionRoutine(irp, &UsbMiniport::readReturned, &read, TRUE, TRUE, TRUE);
    IoCallDriver(lower_, irp);
}

// The IRP is freed before readBack runs, and returning STATUS_MORE_PROCESSING_REQUIRED keeps the
// I/O manager from touching it again.
NTSTATUS UsbMiniport::readReturned(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& read = *static_cast<Read*>(context);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    const auto& transfer = read.urb.UrbBulkOrInterruptTransfer;
    read.owner->readBack(read, status, transfer.Hdr.Status,
                         std::min<ULONG>(transfer.TransferBufferLength, ULONG(read.buffer.size())));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void UsbMiniport::oneBackLocked() {
    if (--outstanding_ == 0) KeSetEvent(&allBack_, IO_NO_INCREMENT, FALSE);
}

// The sink is captured under the lock but called outside it; a good read of zero bytes is not
// delivered but is still re-issued.
void UsbMiniport::readBack(Read& read, NTSTATUS status, USBD_STATUS usbd, ULONG length) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    InputSink* sink = stopping_ ? nullptr : sink_;
    if (NT_SUCCESS(status) && USBD_SUCCESS(usbd)) recoveries_ = 0;
    KeReleaseSpinLock(&lock_, irql);

    if (NT_SUCCESS(status) && USBD_SUCCESS(usbd)) {
        if (sink != nullptr && length != 0) sink->inputReport(std::span<const UCHAR>(read.buffer.data(), length));
        KeAcquireSpinLock(&lock_, &irql);
        // Once stopping or recovering, the read is counted back instead of sent again; recover
        // issues it afresh after the reset.
        const bool again = !stopping_ && !recovering_;
        if (!again) oneBackLocked();
        KeReleaseSpinLock(&lock_, irql);
        if (again) issue(read);
        return;
    }
    KeAcquireSpinLock(&lock_, &irql);
    bool queueRecovery = false;
    // Cancelled reads (from an abort) and a gone device never recover, only one recovery runs at a
    // time, and after kMaxReadRecoveries recoveries without a good read in between the failed read
    // is simply counted back and reading ends.
    if (!stopping_ && !recovering_ && status != STATUS_CANCELLED && !deviceGone(status, usbd) &&
        recoveries_ < kMaxReadRecoveries) {
        recovering_ = true;
        ++recoveries_;
        // The first queued recovery clears recoveryIdle_; recover sets it again when the count
        // returns to zero.
        if (recoveriesQueued_++ == 0) KeClearEvent(&recoveryIdle_);
        queueRecovery = true;
    }
    // Every failed read leaves the count, whether or not a recovery follows.
    oneBackLocked();
    KeReleaseSpinLock(&lock_, irql);
    FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, 0xFFFFFFFF, "hidusb", "interrupt read failed {:#x} (USBD {:#x}){}",
               ULONG(status), ULONG(usbd), queueRecovery ? ", resetting the pipe" : "");
    // Queued only after the lock is released; the miniport itself is the context.
    if (queueRecovery) IoQueueWorkItem(workItem_, &UsbMiniport::recover, DelayedWorkQueue, this);
}

// After a read error: abort what is still pending, reset the pipe (clearing
// a halt on the device), then read again.
void UsbMiniport::recover(PDEVICE_OBJECT, PVOID context) {
    auto* self = static_cast<UsbMiniport*>(context);
    // Aborting cancels the reads still pending so that the wait on allBack_ below can end.
    self->pipeRequest(URB_FUNCTION_ABORT_PIPE, self->inPipe_);
    KeWaitForSingleObject(&self->allBack_, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS reset = self->pipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, self->inPipe_);
    KIRQL irql;
    KeAcquireSpinLock(&self->lock_, &irql);
    self->recovering_ = false;
    // If stopping began or the reset failed, no read is issued again and outstanding_ stays at
    // zero.
    const bool restart = !self->stopping_ && NT_SUCCESS(reset);
    if (restart) {
        self->outstanding_ += kPendingReads;
        KeClearEvent(&self->allBack_);
    }
    KeReleaseSpinLock(&self->lock_, irql);
    if (restart) {
        for (Read& read : self->reads_) self->issue(read);
    }
    // The last use of the miniport here: once the event is set, stopReading
    // may return and the device go. It takes the lock after the event, so
    // this release is over by then.
    KeAcquireSpinLock(&self->lock_, &irql);
    if (--self->recoveriesQueued_ == 0) KeSetEvent(&self->recoveryIdle_, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&self->lock_, irql);
}

// stopping_ is set first so no read is re-issued and no recovery is queued from here on; the pipe
// is aborted only if reads are still in flight.
void UsbMiniport::stopReading() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    stopping_ = true;
    sink_ = nullptr;
    const bool inFlight = outstanding_ != 0;
    KeReleaseSpinLock(&lock_, irql);
    if (inFlight && inPipe_ != nullptr) pipeRequest(URB_FUNCTION_ABORT_PIPE, inPipe_);
    // Any recovery is finished, including reads it counted, before allBack_ is awaited.
    KeWaitForSingleObject(&recoveryIdle_, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&allBack_, Executive, KernelMode, FALSE, nullptr);
    // Whoever set the events did so holding the lock: once it is ours, they
    // are done with this object.
    KeAcquireSpinLock(&lock_, &irql);
    KeReleaseSpinLock(&lock_, irql);
}

NTSTATUS UsbMiniport::getReport(ReportType type, UCHAR id, std::span<UCHAR> report, ULONG& transferred) {
    return classRequest(true, kGetReport, reportValue(type, id), report.data(), ULONG(report.size()), transferred);
}

NTSTATUS UsbMiniport::setReport(ReportType type, UCHAR id, std::span<const UCHAR> report) {
    // The request takes a writable buffer, so the caller's const bytes are copied first.
    std::vector<UCHAR> copy(report.begin(), report.end());
    ULONG sent = 0;
    return classRequest(false, kSetReport, reportValue(type, id), copy.data(), ULONG(copy.size()), sent);
}

NTSTATUS UsbMiniport::writeOutput(UCHAR id, std::span<const UCHAR> report) {
    // Without an interrupt OUT pipe, the report goes as a SET_REPORT of an output report.
    if (outPipe_ == nullptr) return setReport(ReportType::Output, id, report);
    std::vector<UCHAR> copy(report.begin(), report.end());
    URB urb{};
    auto& transfer = urb.UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof transfer;
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = outPipe_;
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    transfer.TransferBuffer = copy.data();
    transfer.TransferBufferLength = ULONG(copy.size());
    // Waits at most the default control time-out.
    NTSTATUS status = submit(urb);
    if (NT_SUCCESS(status) && !USBD_SUCCESS(transfer.Hdr.Status)) status = STATUS_UNSUCCESSFUL;
    return status;
}

NTSTATUS UsbMiniport::getString(StringKind kind, std::u16string& text) {
    text.clear();
    const UCHAR index = kind == StringKind::Manufacturer ? device_.iManufacturer
                        : kind == StringKind::Product    ? device_.iProduct
                                                         : device_.iSerialNumber;
    // A string index of 0 means the device has no such string.
    if (index == 0) return STATUS_NOT_FOUND;
    std::array<UCHAR, 255> buffer{};
    ULONG got = 0;
    // 0x0409 requests the US English string.
    NTSTATUS status = getDescriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_STRING_DESCRIPTOR_TYPE, index, 0x0409,
                                    buffer.data(), ULONG(buffer.size()), got);
    if (!NT_SUCCESS(status)) return status;
    // The descriptor's own length, never more than arrived; an odd last byte
    // is not a character.
    const ULONG length = got >= 2 ? std::min<ULONG>(buffer[0], got) : 0;
    if (length < 2 || buffer[1] != USB_STRING_DESCRIPTOR_TYPE) return STATUS_DEVICE_PROTOCOL_ERROR;
    for (ULONG at = 2; at + 1 < length; at += 2) text.push_back(char16_t(buffer[at] | (buffer[at + 1] << 8)));
    return STATUS_SUCCESS;
}

// The factory handed to the class driver at registration; makeUsbMiniport exposes it outside this
// file.
std::unique_ptr<Miniport> makeMiniport(PDEVICE_OBJECT fdo, PDEVICE_OBJECT lower) {
    return std::make_unique<UsbMiniport>(fdo, lower);
}

}  // namespace

std::unique_ptr<Miniport> makeUsbMiniport(PDEVICE_OBJECT fdo, PDEVICE_OBJECT lower) { return makeMiniport(fdo, lower); }

// Registers the miniport with the HID class driver, so the class driver creates one per device
// through makeMiniport.
NTSTATUS usbMiniportDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    return registerMinidriver(driver, &makeMiniport);
}

}  // namespace hid
