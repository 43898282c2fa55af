/*
 * Acts as the port of one emulated USB device. It takes URBs from IRPs sent to its PDO, hands each
 * transfer to the device model, and completes the IRP when the model answers, when the IRP is
 * cancelled, or when the device leaves. Every transfer in flight sits in pending_ under the
 * device's mutex, keyed by an id stored in the IRP's driver context so that the cancel routine can
 * find it. While the model's submit() holds a transfer, cancel and takeLocked only set endWith on
 * an entry still marked submitting, and start() ends that transfer once submit() returns. Answers
 * go through the bus's completion scheduler, after a delay per pipe, to finish(), and both
 * directions are recorded in the bus capture.
 */
#include "platform/usb/usb_device.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/io_manager.h"
#include "platform/usb/bus_capture.h"
#include "platform/usb/usb_bus.h"

namespace usb {

// busNumber_ is the controller's index plus one, the bus number the capture reports.
UsbDevice::UsbDevice(Bus& bus, Hub& hub, USHORT port, USHORT address, std::shared_ptr<DeviceModel> model,
                     USB_TOPOLOGY_ADDRESS topology, pnp::DeviceDescription description)
    : bus_(&bus),
      hub_(&hub),
      port_(port),
      address_(address),
      busNumber_(USHORT(hub.controller().index() + 1)),
      model_(std::move(model)),
      topology_(topology),
      description_(std::move(description)) {
    description_.behaviour = nullptr;  // the root bus holds the device, not the other way round
}

UsbDevice::~UsbDevice() = default;

pnp::OperationPtr UsbDevice::operation() const {
    std::lock_guard lk(mutex_);
    return operation_;
}

void UsbDevice::setOperation(pnp::OperationPtr operation) {
    std::lock_guard lk(mutex_);
    operation_ = std::move(operation);
}

PDEVICE_OBJECT UsbDevice::pdo() const {
    std::lock_guard lk(mutex_);
    return pdo_;
}

bool UsbDevice::connected() const {
    std::lock_guard lk(mutex_);
    return connected_;
}

std::size_t UsbDevice::pendingTransfers() const {
    std::lock_guard lk(mutex_);
    return pending_.size();
}

void UsbDevice::setIrpSuccessOnUsbdError(bool on) {
    std::lock_guard lk(mutex_);
    irpSuccessOnUsbdError_ = on;
}

void UsbDevice::setWithholdOnAbort(bool on) {
    std::lock_guard lk(mutex_);
    withholdOnAbort_ = on;
}

std::vector<sim::Time> UsbDevice::pipeAbortTimes() const {
    std::lock_guard lk(mutex_);
    return abortTimes_;
}

sim::Time UsbDevice::now() const { return bus_->scheduler().now(); }

// ---- Transfers ----------------------------------------------------------------

NTSTATUS UsbDevice::start(PIRP irp, Pending pending) {
    // Ids come from one counter shared by all devices, so no two transfers anywhere share an id.
    static std::atomic<TransferId> nextId{1};
    const TransferId id = nextId.fetch_add(1);
    pending.transfer.id = id;
    pending.irp = irp;
    const Transfer transfer = pending.transfer;
    // The IRP is marked pending before anything can complete it, which is why every path below
    // returns STATUS_PENDING, even those that complete it at once.
    IoMarkIrpPending(irp);
    irp->Tail.Overlay.DriverContext[0] = this;
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(std::uintptr_t(id));
    {
        std::unique_lock lk(mutex_);
        // A disconnected device fails the transfer with device gone and never hands it to the
        // model.
        if (!connected_) {
            lk.unlock();
            completeUrb(irp, pending.urb, USBD_STATUS_DEVICE_GONE);
            return STATUS_PENDING;
        }
        auto [it, inserted] = pending_.emplace(id, std::move(pending));
        // The cancel routine is set first and Cancel checked after. An IRP cancelled earlier whose
        // routine can still be taken back ends here as cancelled; if the routine cannot be taken
        // back, it is already running and will end the transfer.
        IoSetCancelRoutine(irp, &UsbDevice::cancelRoutine);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            Pending cancelled = std::move(it->second);
            pending_.erase(it);
            lk.unlock();
            completeUrb(irp, cancelled.urb, USBD_STATUS_CANCELED);
            return STATUS_PENDING;
        }
        // The outgoing half of the transfer (the setup packet and any out data) is recorded before
        // the model sees it.
        record(it->second, false, USBD_STATUS_SUCCESS, {}, false);
    }
    // This is called without mutex_, since the model may answer, disconnect or re-enumerate from
    // inside submit().
    model_->submit(transfer);
    // Whatever ended the transfer while the model held it is done now.
    std::unique_lock lk(mutex_);
    auto it = pending_.find(id);
    // Another path has already completed and removed it.
    if (it == pending_.end()) return STATUS_PENDING;
    if (!it->second.endWith) {
        // Nothing ended the transfer during submit(). Clearing the mark lets cancel and takeLocked
        // end it directly from now on.
        it->second.submitting = false;
        return STATUS_PENDING;
    }
    Pending ended = std::move(it->second);
    pending_.erase(it);
    lk.unlock();
    // Ended while the model held it, but the model answered first: its data
    // left the device, so the transfer completes with the answer (its
    // scheduled delivery then finds nothing to do).
    if (ended.answer) {
        completeTransfer(ended, ended.answer->status, ended.answer->in, ended.answer->outAccepted);
        return STATUS_PENDING;
    }
    // The model is told of the cancel, then the IRP completes with the status held in endWith.
    model_->cancelled(id);
    completeTransfer(ended, *ended.endWith, {}, std::nullopt);
    return STATUS_PENDING;
}

bool UsbDevice::complete(TransferId id, TransferResult result, sim::Duration delay) {
    PipeKey key;
    {
        std::lock_guard lk(mutex_);
        auto it = pending_.find(id);
        // Only the first answer counts, so a repeat answer, or an answer to an ended transfer,
        // returns false. The answer is stored at once, where start() and goAway look for it, and
        // delivered to finish() after the delay on the pipe's queue.
        if (it == pending_.end() || it->second.answer) return false;  // cancelled or answered already
        key = pipe(it->second.transfer.endpoint);
        it->second.answer = result;
    }
    // Capturing this holds because the bus keeps every device for its own lifetime.
    bus_->completions().schedule(key, delay, [this, id, result = std::move(result)] { finish(id, result); });
    return true;
}

void UsbDevice::finish(TransferId id, const TransferResult& result) {
    Pending pending;
    {
        std::lock_guard lk(mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        // A cancel routine already running owns the IRP now.
        if (IoSetCancelRoutine(it->second.irp, nullptr) == nullptr) return;
        pending = std::move(it->second);
        pending_.erase(it);
        // A selection commits its configuration only on success, still under the lock and before
        // the IRP completes.
        if (pending.selection && USBD_SUCCESS(result.status)) commitSelection(*pending.selection);
    }
    completeTransfer(pending, result.status, result.in, result.outAccepted);
}

void UsbDevice::cancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    // The cancel spin lock is released first; the device and the id come from the driver context
    // that start() filled in.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<UsbDevice*>(irp->Tail.Overlay.DriverContext[0]);
    self->cancelTransfer(TransferId(reinterpret_cast<std::uintptr_t>(irp->Tail.Overlay.DriverContext[1])));
}

void UsbDevice::cancelTransfer(TransferId id) {
    Pending pending;
    {
        std::lock_guard lk(mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        // A transfer inside submit() is only marked here, and start() completes it as cancelled
        // once submit() returns.
        if (it->second.submitting) {
            it->second.endWith = USBD_STATUS_CANCELED;
            return;
        }
        pending = std::move(it->second);
        pending_.erase(it);
    }
    model_->cancelled(id);
    completeTransfer(pending, USBD_STATUS_CANCELED, {}, std::nullopt);
}

// Removes and returns the entries that which selects, with their cancel routines taken back, for
// the caller to complete outside the lock. An entry still inside submit() gets status in endWith
// instead and stays for start().
std::vector<UsbDevice::Pending> UsbDevice::takeLocked(const std::function<bool(const Pending&)>& which,
                                                      USBD_STATUS status) {
    std::vector<Pending> taken;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!which(it->second) || IoSetCancelRoutine(it->second.irp, nullptr) == nullptr) {
            ++it;  // not asked for, or its cancel routine is on the way
            continue;
        }
        if (it->second.submitting) {
            it->second.endWith = status;
            ++it;
            continue;
        }
        taken.push_back(std::move(it->second));
        it = pending_.erase(it);
    }
    return taken;
}

void UsbDevice::endAll(std::vector<Pending> taken, USBD_STATUS status, bool tellModel) {
    for (Pending& each : taken) {
        if (tellModel) model_->cancelled(each.transfer.id);
        completeTransfer(each, status, {}, std::nullopt);
    }
}

// An IN answer is copied up to the buffer's length, and a longer answer turns a success into a
// buffer overrun. Example: 64 bytes answered into a 16-byte buffer move 16 bytes and end with
// USBD_STATUS_BUFFER_OVERRUN. The capture gets only the bytes moved.
void UsbDevice::completeTransfer(Pending& pending, USBD_STATUS status, const std::vector<UCHAR>& in,
                                 std::optional<ULONG> outAccepted) {
    ULONG moved = 0;
    std::vector<UCHAR> delivered;
    if (pending.transfer.isIn()) {
        moved = ULONG(std::min<std::size_t>(in.size(), pending.length));
        if (moved > 0) std::memcpy(pending.buffer, in.data(), moved);
        if (in.size() > pending.length && USBD_SUCCESS(status)) status = USBD_STATUS_BUFFER_OVERRUN;
        delivered.assign(in.begin(), in.begin() + moved);
    } else if (USBD_SUCCESS(status)) {
        // An OUT transfer reports what the model accepted, defaulting to the whole buffer and
        // capped at its length, so 10 accepted of 8 reports 8. A failed OUT reports 0.
        moved = std::min(outAccepted.value_or(pending.length), pending.length);
    }
    // The length is written only when the request reports one, through the bulk-or-interrupt view
    // of the URB.
    if (pending.reportsLength) pending.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = moved;
    record(pending, true, status, std::move(delivered), false);
    completeUrb(pending.irp, pending.urb, status);
}

// USBD errors with a matching NTSTATUS map to it. Any other error becomes STATUS_UNSUCCESSFUL, or
// STATUS_SUCCESS when setIrpSuccessOnUsbdError is on, in which case only the URB status shows the
// failure.
NTSTATUS UsbDevice::irpStatusFor(USBD_STATUS status) const {
    if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
    switch (status) {
        case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE: return STATUS_NO_SUCH_DEVICE;
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE: return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
        default: {
            std::lock_guard lk(mutex_);
            return irpSuccessOnUsbdError_ ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        }
    }
}

NTSTATUS UsbDevice::completeUrb(PIRP irp, URB* urb, USBD_STATUS status) {
    // A null URB still completes the IRP, only without a USBD status.
    if (urb != nullptr) urb->UrbHeader.Status = status;
    const NTSTATUS result = irpStatusFor(status);
    irp->IoStatus.Status = result;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return result;
}

void UsbDevice::record(const Pending& pending, bool toHost, USBD_STATUS status, std::vector<UCHAR> data,
                       bool) {
    BusCapture& capture = bus_->capture();
    CapturedTransfer base;
    base.time = now();
    base.irpId = pending.transfer.id;
    base.usbdStatus = ULONG(status);
    base.function = pending.urb != nullptr ? pending.urb->UrbHeader.Function : URB_FUNCTION_CONTROL_TRANSFER;
    // A selection is captured as a control transfer whatever its URB function is.
    if (pending.selection) base.function = URB_FUNCTION_CONTROL_TRANSFER;
    base.toHost = toHost;
    base.bus = busNumber_;
    base.device = address_;
    const Transfer& t = pending.transfer;
    switch (t.type) {
        case EndpointType::Control: base.transfer = TransferType::Control; break;
        case EndpointType::Isochronous: base.transfer = TransferType::Isochronous; break;
        case EndpointType::Bulk: base.transfer = TransferType::Bulk; break;
        case EndpointType::Interrupt: base.transfer = TransferType::Interrupt; break;
    }
    if (t.type != EndpointType::Control) {
        base.endpoint = t.endpoint;
        base.data = toHost ? std::move(data) : t.out;
        capture.record(base);
        return;
    }
    // Control transfers are captured on endpoint 0, with 0x80 marking the IN direction. The way
    // down records a setup stage plus a data stage for any out data, and the way up records one
    // complete stage.
    base.endpoint = t.isIn() ? 0x80 : 0x00;
    if (toHost) {
        base.stage = ControlStage::Complete;
        base.data = std::move(data);
        capture.record(base);
        return;
    }
    base.stage = ControlStage::Setup;
    base.data.resize(sizeof(USB_SETUP_PACKET));
    std::memcpy(base.data.data(), &t.setup, sizeof(USB_SETUP_PACKET));
    capture.record(base);
    if (!t.out.empty()) {
        base.stage = ControlStage::Data;
        base.data = t.out;
        capture.record(base);
    }
}

// ---- Configuration and the port ------------------------------------------------

void UsbDevice::unconfigure() {
    std::vector<Pending> taken;
    {
        std::lock_guard lk(mutex_);
        pipes_.clear();
        configurationHandle_ = 0;
        configuration_.reset();
        // Only non-control transfers are cancelled; control transfers stay pending for their
        // answers.
        taken = takeLocked([](const Pending& p) { return p.transfer.type != EndpointType::Control; },
                           USBD_STATUS_CANCELED);
    }
    endAll(std::move(taken), USBD_STATUS_CANCELED, true);
}

void UsbDevice::disconnect() {
    // The model may call this holding its own lock, from submit() even: the
    // rest happens on the completion thread.
    {
        std::lock_guard lk(mutex_);
        // Only the first call posts the departure; later calls find connected_ cleared and return.
        if (!connected_) return;
        connected_ = false;
    }
    bus_->completions().post([this] { goAway(true); });
}

void UsbDevice::reenumerate(std::shared_ptr<DeviceModel> replacement) {
    {
        std::lock_guard lk(mutex_);
        if (!connected_) return;
        connected_ = false;
    }
    // The replacement is plugged through Bus::replace on the completion thread, as disconnect does
    // with goAway.
    bus_->completions().post([this, replacement = std::move(replacement)]() mutable {
        bus_->replace(*this, std::move(replacement));
    });
}

pnp::OperationPtr UsbDevice::goAway(bool tellPnp) {
    std::vector<Pending> taken;
    bool detach;
    {
        std::lock_guard lk(mutex_);
        // gone_ lets goAway run once. Later calls return null, which tells replace there is no
        // removal to wait for.
        if (gone_) return nullptr;
        gone_ = true;
        connected_ = false;
        pipes_.clear();
        configuration_.reset();
        // What the device answered before it left is delivered with its
        // answer (a reboot command's acknowledgement), not failed; one still
        // inside submit() is finished by its scheduled answer.
        taken = takeLocked([](const Pending& each) { return !(each.submitting && each.answer); },
                           USBD_STATUS_DEVICE_GONE);
        // detached() follows only an attachAndPlug, and only once, since attached_ is cleared
        // here.
        detach = attached_;
        attached_ = false;
    }
    for (Pending& each : taken) {
        if (each.answer) {
            completeTransfer(each, each.answer->status, each.answer->in, each.answer->outAccepted);
        } else {
            model_->cancelled(each.transfer.id);
            completeTransfer(each, USBD_STATUS_DEVICE_GONE, {}, std::nullopt);
        }
    }
    if (detach) model_->detached();
    // The slot and the address are freed only after every taken transfer has completed and the
    // model is detached.
    bus_->portVacated(*this);
    // The callers passing false are the Plug and Play removal callbacks and the shutdown paths.
    // Otherwise the returned unplug lets replace wait for the old node to go.
    if (!tellPnp || bus_->shuttingDown()) return nullptr;
    return bus_->pnp().unplug(description_.instanceId);
}

// ---- The PDO ------------------------------------------------------------------

void UsbDevice::created(PDEVICE_OBJECT pdo) {
    std::lock_guard lk(mutex_);
    pdo_ = pdo;
}

void UsbDevice::surpriseRemoved(PDEVICE_OBJECT) { goAway(false); }

void UsbDevice::removed(PDEVICE_OBJECT, bool gone) {
    // gone means the node is deleted: the device leaves the bus and forgets its PDO.
    if (gone) {
        goAway(false);
        std::lock_guard lk(mutex_);
        pdo_ = nullptr;
        return;
    }
    // Disabled: the device stays on the bus, unconfigured.
    unconfigure();
}

NTSTATUS UsbDevice::internalDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // Requests other than URBs complete here synchronously with no information.
    auto finishWith = [irp](NTSTATUS status) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    switch (location->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return submitUrb(irp, static_cast<URB*>(location->Parameters.Others.Argument1));
        case IOCTL_INTERNAL_USB_RESET_PORT:
            // Resets and cycles are counted even on a disconnected device, which fails them with
            // STATUS_NO_SUCH_DEVICE.
            ++portResets_;
            if (!connected()) return finishWith(STATUS_NO_SUCH_DEVICE);
            // A port reset drops the configuration and cancels non-control transfers before the
            // model hears of the reset.
            unconfigure();
            model_->portReset();
            return finishWith(STATUS_SUCCESS);
        case IOCTL_INTERNAL_USB_CYCLE_PORT:
            ++portCycles_;
            if (!connected()) return finishWith(STATUS_NO_SUCH_DEVICE);
            // The cycle reports success at once, while the re-enumeration with the same model runs
            // later on the completion thread.
            reenumerate(nullptr);
            return finishWith(STATUS_SUCCESS);
        case IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS: {
            auto* address = static_cast<USB_TOPOLOGY_ADDRESS*>(location->Parameters.Others.Argument1);
            // The caller's buffer receives the topology fixed when the device was plugged.
            if (address == nullptr) return finishWith(STATUS_INVALID_PARAMETER);
            *address = topology_;
            return finishWith(STATUS_SUCCESS);
        }
        default:
            return finishWith(STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace usb
