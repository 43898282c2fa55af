/*
 * Wraps an IRP in a request whose address is kept in a DriverContext slot, so Request::of finds it
 * from the IRP. A completion clears that slot, destroys and retires the request, completes the IRP
 * and only then tells the delivering queue. Sending sets the framework's completion routine, which
 * returns the IRP to the framework and then wakes a waiting sender, calls the driver's routine, or
 * completes a delivered request. Buffers are found by major function and transfer method. The Wdf
 * entry points check for a null handle and forward to the matching method.
 */
#include "platform/wdf/request.h"

#include <fmt/format.h>

#include "platform/kernel/verifier.h"
#include "platform/wdf/device.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/queue.h"

namespace wdf {
namespace {

// The framework keeps a request's address in its IRP.
constexpr int kRequestSlot = 0;

}  // namespace

// Delegates with the device as parent.
Request::Request(Device* device, PIRP irp, FileObject* file) : Request(device, irp, file, device) {}

Request::Request(Device* device, PIRP irp, FileObject* file, Object* parent)
    : Object("request", parent, nullptr), irp_(irp), device_(device), file_(file) {
    // The cancel routine and the completion paths find the request through this slot.
    irp_->Tail.Overlay.DriverContext[kRequestSlot] = this;
    // Kept a while after completion (Device::retire) so that a second
    // completion is caught, not a use of freed memory.
    reference();
}

Request* Request::of(PIRP irp) { return static_cast<Request*>(irp->Tail.Overlay.DriverContext[kRequestSlot]); }

// ownsIrp_ makes teardown free the IRP rather than wait for a completion, and keeps
// sentRequestReturned from completing it.
Request* Request::create(Device* device, CHAR stackSize) {
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp == nullptr) return nullptr;
    auto* request = new Request(device, irp, nullptr);
    request->ownsIrp_ = true;
    return request;
}

// Same as create but with no parent, so the device's deletion does not destroy it.
Request* Request::createDetached(Device* device, CHAR stackSize) {
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp == nullptr) return nullptr;
    auto* request = new Request(device, irp, nullptr, nullptr);
    request->ownsIrp_ = true;
    return request;
}

// Replacing the format while sent would drop the object sentRequestReturned calls returned() on.
void Request::setFormat(std::unique_ptr<RequestFormat> format) {
    if (sent_) {
        km::verifier::fail(fmt::format("request {} formatted again while a target still holds it",
                                       static_cast<const void*>(this)));
    }
    format_ = std::move(format);
}

// A sent request is still referenced by the target's completion routine.
void Request::teardown() {
    if (sent_) {
        km::verifier::fail(fmt::format("request {} deleted while a target still holds it",
                                       static_cast<const void*>(this)));
    }
    // The IRP is freed here rather than completed, since nothing else completes a driver-made
    // request.
    if (ownsIrp_) {
        IoFreeIrp(irp_);
        irp_ = nullptr;
        // A request the driver made is not completed: give back the
        // reference kept for after completion.
        dereference();
        return;
    }
    // complete sets completed_ before destroy, so a completed request keeps the constructor's
    // reference for Device::retire.
    if (!completed_) dereference();
}

// IoReuseIrp reinitializes the IRP, so the slot is written again and the previous send's
// completion parameters are cleared.
void Request::reuse(NTSTATUS status) {
    if (sent_) km::verifier::fail("WdfRequestReuse of a request a target still holds");
    IoReuseIrp(irp_, status);
    irp_->Tail.Overlay.DriverContext[kRequestSlot] = this;
    completionParams_ = WDF_REQUEST_COMPLETION_PARAMS{};
}

// The IRP's status is copied first so the format and any routine see it.
NTSTATUS Request::sentRequestReturned(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<Request*>(context);
    request->completionParams_.IoStatus = irp->IoStatus;
    if (request->format_ != nullptr) request->format_->returned(*request, request->completionParams_);
    // Cleared before waking the sender or calling the routine, so either may reformat, resend or
    // delete the request without a verifier finding.
    request->sent_ = false;
    if (request->waiting_) {
        KeSetEvent(&request->returned_, IO_NO_INCREMENT, FALSE);
    } else if (request->completionRoutine_ != nullptr) {
        request->completionRoutine_(request, request->sentTo_, &request->completionParams_,
                                    request->completionContext_);
    } else if (!request->ownsIrp_) {
        request->complete(irp->IoStatus.Status, irp->IoStatus.Information, "completing a sent request");
    }
    // The framework owns the IRP again (the request's completion, if any,
    // has sent it further up).
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// exchange makes a second concurrent send fail once, not race.
void Request::prepareSend(IoTarget* target, bool synchronous) {
    if (sent_.exchange(true)) km::verifier::fail("a request was sent while a target still held it");
    sentTo_ = target;
    waiting_ = synchronous;
    // The caller has formatted the next stack location; its major function and arguments become
    // the completion parameters the routine sees.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    completionParams_ = WDF_REQUEST_COMPLETION_PARAMS{};
    completionParams_.Size = sizeof(WDF_REQUEST_COMPLETION_PARAMS);
    completionParams_.Type = next->MajorFunction;
    completionParams_.Parameters.Others.Argument1 = next->Parameters.Others.Argument1;
    completionParams_.Parameters.Others.Argument2 = next->Parameters.Others.Argument2;
    completionParams_.Parameters.Others.Argument3 = next->Parameters.Others.Argument3;
    completionParams_.Parameters.Others.Argument4 = next->Parameters.Others.Argument4;
    // The event is only needed, and only reset, for a synchronous send.
    if (synchronous) KeInitializeEvent(&returned_, NotificationEvent, FALSE);
    // The three TRUEs run the routine on success, error and cancellation alike, so every return
    // clears sent_.
    IoSetCompletionRoutine(irp_, &sentRequestReturned, this, TRUE, TRUE, TRUE);
}

NTSTATUS Request::sendAsync(IoTarget* target) {
    prepareSend(target, false);
    IoCallDriver(target->target(), irp_);
    return STATUS_PENDING;
}

NTSTATUS Request::sendAndWait(IoTarget* target, const LONGLONG* timeout) {
    // It blocks on an event, which is only allowed at passive level.
    km::verifier::requirePassive("a synchronous send");
    prepareSend(target, true);
    IoCallDriver(target->target(), irp_);
    LARGE_INTEGER limit;
    // The value goes to KeWaitForSingleObject unchanged; by the kernel's convention a negative
    // value is a relative time in 100-nanosecond units.
    if (timeout != nullptr) limit.QuadPart = *timeout;
    NTSTATUS waited =
        KeWaitForSingleObject(&returned_, Executive, KernelMode, FALSE, timeout != nullptr ? &limit : nullptr);
    bool timedOut = false;
    if (waited == STATUS_TIMEOUT) {
        timedOut = true;
        // After a time-out the IRP is still below; it is cancelled and waited for without a limit,
        // because the completion routine still writes into the request.
        IoCancelIrp(irp_);
        KeWaitForSingleObject(&returned_, Executive, KernelMode, FALSE, nullptr);
    }
    waiting_ = false;
    return timedOut ? STATUS_IO_TIMEOUT : irp_->IoStatus.Status;
}

// The target gets the current stack location as is, so it sees the same parameters the driver
// received.
void Request::sendAndForget(IoTarget* target) {
    IoSkipCurrentIrpStackLocation(irp_);
    irp_->Tail.Overlay.DriverContext[kRequestSlot] = nullptr;
    // Set so that a later completion by the driver is caught as a second one.
    completed_ = true;  // the IRP is the target's now
    // Saved before destroy, which the queue notification must outlive.
    Queue* queue = deliveredBy_;
    deliveredBy_ = nullptr;
    PIRP irp = irp_;
    destroy();
    device_->retire(this);
    IoCallDriver(target->target(), irp);
    // The queue learns the request is done only after the IRP has left, as in complete.
    if (queue != nullptr) queue->deliveredRequestDone();
}

// false when no target holds the request; otherwise whether IoCancelIrp found a cancel routine to
// call.
bool Request::cancelSent() { return sent_ ? IoCancelIrp(irp_) != 0 : false; }

void Request::complete(NTSTATUS status, const char* call) {
    // The IRP is gone after a completion: look at it only when there was none.
    if (completed_) complete(status, 0, call);
    // Passes the count already in the IRP, so a value set by WdfRequestSetInformation survives
    // WdfRequestComplete.
    complete(status, irp_->IoStatus.Information, call);
}

void Request::complete(NTSTATUS status, ULONG_PTR information, const char* call) {
    // exchange lets only the first of two racing completions through.
    if (completed_.exchange(true)) {
        km::verifier::fail(fmt::format("{} of request {} (IRP {}), which was completed already", call,
                                       static_cast<const void*>(this), static_cast<const void*>(irp_)));
    }
    // A cancel routine the driver set and the IRP still holds must be removed by unmarkCancelable
    // before completion.
    if (cancelRoutine_ != nullptr && irp_->CancelRoutine != nullptr) {
        km::verifier::fail(fmt::format("{} of request {}, which is still marked cancelable", call,
                                       static_cast<const void*>(this)));
    }
    irp_->IoStatus.Status = status;
    irp_->IoStatus.Information = information;
    irp_->Tail.Overlay.DriverContext[kRequestSlot] = nullptr;
    Queue* queue = deliveredBy_;
    deliveredBy_ = nullptr;
    PIRP irp = irp_;
    // The device learns how a create ended for this file object before the IRP is completed.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) device_->createFinished(file_, status);
    destroy();
    device_->retire(this);
    // The IRP is completed last: after this the I/O manager may free it, so no field of it is read
    // afterwards.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // After the IRP: a sequential queue hands out its next request now.
    if (queue != nullptr) queue->deliveredRequestDone();
}

void Request::cancelInDriver(PDEVICE_OBJECT, PIRP irp) {
    // The spin lock is released first so the driver's routine runs without it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Request* request = Request::of(irp);
    PFN_WDF_REQUEST_CANCEL routine = request->cancelRoutine_;
    // Cleared before the call, so completing from within the routine does not count as still
    // cancelable.
    request->cancelRoutine_ = nullptr;
    routine(request);
}

// The routine is set before Cancel is read, closing the window against a concurrent cancel. If
// Cancel is set and the routine is taken back, the caller completes the request. If
// IoSetCancelRoutine returns null, IoCancelIrp has already taken the routine and will run it, so
// success is returned.
NTSTATUS Request::markCancelable(PFN_WDF_REQUEST_CANCEL routine) {
    if (routine == nullptr) km::verifier::fail("WdfRequestMarkCancelable given no cancel routine");
    cancelRoutine_ = routine;
    IoSetCancelRoutine(irp_, &cancelInDriver);
    if (irp_->Cancel && IoSetCancelRoutine(irp_, nullptr) != nullptr) {
        // Cancelled before it was marked: the caller completes it.
        cancelRoutine_ = nullptr;
        return STATUS_CANCELLED;
    }
    return STATUS_SUCCESS;
}

// Null back means IoCancelIrp already took the routine, so the request is not the caller's to
// complete.
NTSTATUS Request::unmarkCancelable() {
    if (IoSetCancelRoutine(irp_, nullptr) == nullptr) {
        // The cancel routine runs or ran; it completes the request.
        return STATUS_CANCELLED;
    }
    cancelRoutine_ = nullptr;
    return STATUS_SUCCESS;
}

namespace {

// A zero-length buffer fails even when minimum is 0; with available 8 and minimum 16 it also
// fails. length is optional.
NTSTATUS bufferOf(PVOID base, std::size_t available, std::size_t minimum, PVOID* buffer, std::size_t* length) {
    if (base == nullptr || available == 0 || available < minimum) return STATUS_BUFFER_TOO_SMALL;
    *buffer = base;
    if (length != nullptr) *length = available;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS Request::retrieveInput(std::size_t minimum, PVOID* buffer, std::size_t* length) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp_);
    switch (stack->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
            ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
            // METHOD_NEITHER passes user addresses, not a system buffer, so no input buffer is
            // given.
            if (METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER) return STATUS_INVALID_DEVICE_REQUEST;
            return bufferOf(irp_->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
                            minimum, buffer, length);
        }
        case IRP_MJ_WRITE:
            // A direct write is described by an MDL, mapped into system space; its byte count is
            // the length.
            if (irp_->MdlAddress != nullptr) {
                PVOID mapped = MmGetSystemAddressForMdlSafe(irp_->MdlAddress, NormalPagePriority);
                if (mapped == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
                return bufferOf(mapped, MmGetMdlByteCount(irp_->MdlAddress), minimum, buffer, length);
            }
            return bufferOf(irp_->AssociatedIrp.SystemBuffer, stack->Parameters.Write.Length, minimum, buffer,
                            length);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS Request::retrieveOutput(std::size_t minimum, PVOID* buffer, std::size_t* length) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp_);
    std::size_t available;
    switch (stack->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
            ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
            ULONG method = METHOD_FROM_CTL_CODE(code);
            available = stack->Parameters.DeviceIoControl.OutputBufferLength;
            // METHOD_NEITHER has no system buffer; METHOD_BUFFERED shares the one buffer with
            // input; the direct methods fall through to the MDL.
            if (method == METHOD_NEITHER) return STATUS_INVALID_DEVICE_REQUEST;
            if (method == METHOD_BUFFERED) {
                return bufferOf(irp_->AssociatedIrp.SystemBuffer, available, minimum, buffer, length);
            }
            break;
        }
        case IRP_MJ_READ:
            available = stack->Parameters.Read.Length;
            // A buffered read uses the system buffer; a direct read falls through to the MDL.
            if (irp_->MdlAddress == nullptr) {
                return bufferOf(irp_->AssociatedIrp.SystemBuffer, available, minimum, buffer, length);
            }
            break;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A direct transfer with no MDL, as for a zero-length output, has no buffer to give.
    if (irp_->MdlAddress == nullptr) return STATUS_BUFFER_TOO_SMALL;
    PVOID mapped = MmGetSystemAddressForMdlSafe(irp_->MdlAddress, NormalPagePriority);
    if (mapped == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    return bufferOf(mapped, MmGetMdlByteCount(irp_->MdlAddress), minimum, buffer, length);
}

// Only the MDL is checked; the major function and method are not.
NTSTATUS Request::retrieveOutputMdl(PMDL* mdl) {
    if (irp_->MdlAddress == nullptr) return STATUS_BUFFER_TOO_SMALL;
    *mdl = irp_->MdlAddress;
    return STATUS_SUCCESS;
}

void Request::parameters(WDF_REQUEST_PARAMETERS& out) const {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp_);
    out.MinorFunction = stack->MinorFunction;
    out.Type = stack->MajorFunction;
    switch (stack->MajorFunction) {
        case IRP_MJ_READ:
            out.Parameters.Read.Length = stack->Parameters.Read.Length;
            out.Parameters.Read.Key = stack->Parameters.Read.Key;
            out.Parameters.Read.DeviceOffset = stack->Parameters.Read.ByteOffset.QuadPart;
            break;
        case IRP_MJ_WRITE:
            out.Parameters.Write.Length = stack->Parameters.Write.Length;
            out.Parameters.Write.Key = stack->Parameters.Write.Key;
            out.Parameters.Write.DeviceOffset = stack->Parameters.Write.ByteOffset.QuadPart;
            break;
        case IRP_MJ_DEVICE_CONTROL:
            out.Parameters.DeviceIoControl.OutputBufferLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
            out.Parameters.DeviceIoControl.InputBufferLength = stack->Parameters.DeviceIoControl.InputBufferLength;
            out.Parameters.DeviceIoControl.IoControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
            out.Parameters.DeviceIoControl.Type3InputBuffer = stack->Parameters.DeviceIoControl.Type3InputBuffer;
            break;
        // Internal device control lands here, so its control code is read through the
        // DeviceIoControl layout into Others.IoControlCode.
        default:
            out.Parameters.Others.Arg1 = stack->Parameters.Others.Argument1;
            out.Parameters.Others.Arg2 = stack->Parameters.Others.Argument2;
            out.Parameters.Others.IoControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
            out.Parameters.Others.Arg4 = stack->Parameters.Others.Argument4;
            break;
    }
}

}  // namespace wdf

namespace {

wdf::Request& checked(WDFREQUEST request, const char* call) {
    // A null handle is reported with the name of the API that got it.
    if (request == nullptr) km::verifier::fail(fmt::format("{} given a null request", call));
    return *request;
}

}  // namespace

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    checked(Request, "WdfRequestComplete").complete(Status, "WdfRequestComplete");
}

void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
    checked(Request, "WdfRequestCompleteWithInformation")
        .complete(Status, Information, "WdfRequestCompleteWithInformation");
}

void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
    checked(Request, "WdfRequestSetInformation").setInformation(Information);
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request) {
    return checked(Request, "WdfRequestGetInformation").irp()->IoStatus.Information;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, std::size_t MinimumRequiredLength, PVOID* Buffer,
                                       std::size_t* Length) {
    return checked(Request, "WdfRequestRetrieveInputBuffer").retrieveInput(MinimumRequiredLength, Buffer, Length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, std::size_t MinimumRequiredSize, PVOID* Buffer,
                                        std::size_t* Length) {
    return checked(Request, "WdfRequestRetrieveOutputBuffer").retrieveOutput(MinimumRequiredSize, Buffer, Length);
}

NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST Request, PMDL* Mdl) {
    return checked(Request, "WdfRequestRetrieveOutputWdmMdl").retrieveOutputMdl(Mdl);
}

void WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters) {
    checked(Request, "WdfRequestGetParameters").parameters(*Parameters);
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request) {
    return checked(Request, "WdfRequestGetFileObject").file();
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST Request) { return checked(Request, "WdfRequestWdmGetIrp").irp(); }

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request) {
    return checked(Request, "WdfRequestGetRequestorMode").irp()->RequestorMode;
}

void WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
    wdf::Request& request = checked(Request, "WdfRequestMarkCancelable");
    // Unlike the Ex form, which returns STATUS_CANCELLED to the driver, this one calls the cancel
    // routine at once.
    if (request.markCancelable(EvtRequestCancel) == STATUS_CANCELLED) {
        // Already cancelled: the framework runs the cancel routine itself.
        EvtRequestCancel(Request);
    }
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
    return checked(Request, "WdfRequestMarkCancelableEx").markCancelable(EvtRequestCancel);
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request) {
    return checked(Request, "WdfRequestUnmarkCancelable").unmarkCancelable();
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request) {
    return checked(Request, "WdfRequestIsCanceled").isCanceled() ? TRUE : FALSE;
}
