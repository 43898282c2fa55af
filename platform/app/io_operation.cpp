/*
 * Builds one application request as an IRP, sends it and carries it to its end. start() asks
 * layoutFor() where the buffers go, judged by the control code's method or the top device's
 * buffering flags. prepareBuffers() then allocates the system buffer and probes and locks the
 * process's memory. The IRP is filled in and sent to the top of the stack with onCompletion()
 * hooked in, and complete() copies buffered output back, releases the buffers, records the result
 * and wakes waiters. finishWithoutIrp() does the same bookkeeping for requests that never reached
 * a driver, and mutex_ guards the state that cancel(), whenDone() and the completing thread share.
 */
#include "platform/app/io_operation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/app/open_file.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace app::detail {

namespace {

// Names for the completion event, shown in deadlock reports.
const char* eventName(UCHAR majorFunction) {
    // Internal device controls, and any code not listed, take the device-control name.
    switch (majorFunction) {
        case IRP_MJ_CREATE:
            return "end of an open";
        case IRP_MJ_CLEANUP:
            return "end of a cleanup";
        case IRP_MJ_CLOSE:
            return "end of a close";
        case IRP_MJ_READ:
            return "end of a read";
        case IRP_MJ_WRITE:
            return "end of a write";
        default:
            return "end of a device control";
    }
}

}  // namespace

// Where the buffers of one request go.
struct IoOperation::Layout {
    // Zero means no system buffer is allocated at all.
    ULONG systemBufferLength = 0;
    PVOID copyIn = nullptr;  // copied into the system buffer before the IRP is sent
    ULONG copyInLength = 0;
    PVOID copyBack = nullptr;  // receives the system buffer's output at the end
    ULONG copyBackLength = 0;
    PVOID mdlBuffer = nullptr;  // described by an MDL, locked for mdlOperation
    ULONG mdlLength = 0;
    // IoWriteAccess when the driver writes into the pages (out-direct controls, direct reads),
    // IoReadAccess when it only reads them.
    LOCK_OPERATION mdlOperation = IoReadAccess;
    // Set only for METHOD_NEITHER controls, where the driver gets the raw input pointer.
    PVOID type3Input = nullptr;
    // Becomes the IRP's UserBuffer: the output address for controls, the data buffer for reads and
    // writes, null for the rest.
    PVOID userBuffer = nullptr;
};

IoOperation::IoOperation(std::shared_ptr<OpenFile> file, KPROCESSOR_MODE requestorMode, bool tracked)
    : file_(std::move(file)), requestorMode_(requestorMode), tracked_(tracked) {
    // A notification event stays signalled once set, so every waiter and every later wait passes.
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
}

IoOperation::~IoOperation() = default;

// The operation is complete on return, with no file and no IRP, so result() and wait() answer
// `status` at once.
std::shared_ptr<IoOperation> IoOperation::failed(NTSTATUS status) {
    auto operation = std::make_shared<IoOperation>(nullptr, UserMode, false);
    operation->finishWithoutIrp(status);
    return operation;
}

IoOperation::Layout IoOperation::layoutFor(const RequestParameters& request, ULONG deviceFlags) const {
    Layout layout;
    switch (request.majorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            switch (METHOD_FROM_CTL_CODE(request.ioControlCode)) {
                // Example: 16 bytes in and 64 out give a 64-byte system buffer; the 16 input bytes
                // are copied into its start and up to 64 bytes are copied back.
                case METHOD_BUFFERED:
                    // One buffer for both ways: the input in, the output back.
                    layout.systemBufferLength = std::max(request.inputLength, request.outputLength);
                    layout.copyIn = request.input;
                    layout.copyInLength = request.inputLength;
                    layout.copyBack = request.output;
                    layout.copyBackLength = request.outputLength;
                    break;
                case METHOD_IN_DIRECT:
                case METHOD_OUT_DIRECT:
                    layout.systemBufferLength = request.inputLength;
                    layout.copyIn = request.input;
                    layout.copyInLength = request.inputLength;
                    layout.mdlBuffer = request.output;
                    layout.mdlLength = request.outputLength;
                    // IN_DIRECT means the driver reads the second buffer, so its pages are locked
                    // for read; OUT_DIRECT means the driver fills it, so they are locked for
                    // write.
                    layout.mdlOperation =
                        METHOD_FROM_CTL_CODE(request.ioControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
                    break;
                default:  // METHOD_NEITHER: the driver gets the process's pointers
                    layout.type3Input = request.input;
                    break;
            }
            // Every method passes the output address as UserBuffer; METHOD_NEITHER drivers use it
            // directly.
            layout.userBuffer = request.output;
            break;
        case IRP_MJ_READ:
        case IRP_MJ_WRITE: {
            bool read = request.majorFunction == IRP_MJ_READ;
            PVOID buffer = read ? request.output : request.input;
            ULONG length = read ? request.outputLength : request.inputLength;
            // A device with neither flag gets no system buffer and no MDL, only UserBuffer.
            if (deviceFlags & DO_BUFFERED_IO) {
                layout.systemBufferLength = length;
                if (read) {
                    layout.copyBack = buffer;
                    layout.copyBackLength = length;
                } else {
                    layout.copyIn = buffer;
                    layout.copyInLength = length;
                }
            } else if (deviceFlags & DO_DIRECT_IO) {
                layout.mdlBuffer = buffer;
                layout.mdlLength = length;
                // A read fills the caller's pages, so they are locked for write access; a write
                // only reads them.
                layout.mdlOperation = read ? IoWriteAccess : IoReadAccess;
            }
            layout.userBuffer = buffer;
            break;
        }
        default:  // create, cleanup, close: no buffers
            break;
    }
    return layout;
}

// Allocates the system buffer from nonpaged pool. Then, inside the process's address space, it
// probes the copy-back range, copies the input in and builds and locks the MDL. km::guarded turns
// any fault into the returned status.
NTSTATUS IoOperation::prepareBuffers(const Layout& layout) {
    if (layout.systemBufferLength > 0) {
        km::Pool& pool = km::world().pool();
        systemBuffer_ = pool.allocate(km::PoolRequest{.kind = km::PoolKind::NonPaged,
                                                      .size = layout.systemBufferLength,
                                                      .tag = kSystemBufferTag,
                                                      .call = "the I/O manager's system buffer",
                                                      .owner = &pool.machineOwner()});
        // Nothing else is held yet, so failing here needs no cleanup.
        if (systemBuffer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The platform probes the process's buffers in the caller's context
    // before any driver sees the request; a bad one fails the call.
    km::UserSpaceScope scope(file_->space());
    NTSTATUS status = km::guarded([&] {
        // The output range is probed now, so a buffer that cannot be written at issue time fails
        // the call up front.
        if (layout.copyBackLength > 0) km::userBytes(layout.copyBack, layout.copyBackLength, km::UserAccess::Write);
        km::copyFromUser(systemBuffer_, layout.copyIn, layout.copyInLength);
        if (layout.mdlLength > 0) {
            // mdl_ is set before locking, so that when the lock fails the MDL is still there for
            // releaseBuffers to free.
            mdl_ = IoAllocateMdl(layout.mdlBuffer, layout.mdlLength, FALSE, FALSE, nullptr);
            MmProbeAndLockPages(mdl_, requestorMode_, layout.mdlOperation);
        }
    });
    if (!NT_SUCCESS(status)) {
        // Frees the MDL, locked or not, together with the system buffer; start() then finishes the
        // operation without an IRP.
        releaseBuffers(mdl_);
        mdl_ = nullptr;
    }
    return status;
}

// Walks the MDL chain through Next and unlocks only MDLs whose pages were actually locked, so an
// MDL whose probe failed is freed without an unlock. It then frees the system buffer and nulls it,
// so a second call frees nothing twice.
void IoOperation::releaseBuffers(PMDL chain) {
    while (chain != nullptr) {
        PMDL next = chain->Next;
        if (chain->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(chain);
        IoFreeMdl(chain);
        chain = next;
    }
    if (systemBuffer_ != nullptr) {
        km::world().pool().free(systemBuffer_, kSystemBufferTag, "the I/O manager's system buffer");
        systemBuffer_ = nullptr;
    }
}

NTSTATUS IoOperation::start(const RequestParameters& request) {
    // Holds a reference on the top of the stack above the file's device for the whole send.
    auto top = km::ObjectRef<DEVICE_OBJECT>::adopt(IoGetAttachedDeviceReference(file_->device()));
    // The top device's flags, not those of the named device, decide buffered or direct I/O for
    // reads and writes.
    Layout layout = layoutFor(request, top->Flags);
    NTSTATUS status = prepareBuffers(layout);
    if (!NT_SUCCESS(status)) {
        finishWithoutIrp(status);
        return status;
    }
    // Tracking comes after the buffers are ready and before the IRP exists, so a handle closed
    // meanwhile costs only the buffers.
    if (tracked_ && !file_->track(shared_from_this())) {
        // The handle closed under the request (from another thread).
        releaseBuffers(mdl_);
        mdl_ = nullptr;
        finishWithoutIrp(STATUS_INVALID_HANDLE);
        return STATUS_INVALID_HANDLE;
    }
    // Kept for complete(), which sees only the IRP.
    copyBackTo_ = layout.copyBack;
    copyBackLength_ = layout.copyBackLength;
    done_.setDebugName(eventName(request.majorFunction));

    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        // Drops the reference track() took; if that was the last one, the close is queued.
        if (tracked_) file_->untrack(this);
        releaseBuffers(mdl_);
        mdl_ = nullptr;
        finishWithoutIrp(STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The IRP carries the requestor mode, so drivers and MmProbeAndLockPages-style checks treat
    // its pointers as user or kernel ones.
    irp->RequestorMode = requestorMode_;
    irp->AssociatedIrp.SystemBuffer = systemBuffer_;
    irp->MdlAddress = mdl_;
    irp->UserBuffer = layout.userBuffer;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = request.majorFunction;
    location->FileObject = file_->fileObject();
    switch (request.majorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            location->Parameters.DeviceIoControl.OutputBufferLength = request.outputLength;
            location->Parameters.DeviceIoControl.InputBufferLength = request.inputLength;
            location->Parameters.DeviceIoControl.IoControlCode = request.ioControlCode;
            location->Parameters.DeviceIoControl.Type3InputBuffer = layout.type3Input;
            break;
        case IRP_MJ_READ:
            location->Parameters.Read.Length = request.outputLength;
            break;
        case IRP_MJ_WRITE:
            location->Parameters.Write.Length = request.inputLength;
            break;
        default:
            break;
    }
    // In the top driver's own location: called last, with no device.
    IoSetCompletionRoutine(irp, &IoOperation::onCompletion, this, TRUE, TRUE, TRUE);
    {
        std::lock_guard lk(mutex_);
        // irp_ is published before the send, so cancel() from another thread can find the IRP
        // while a driver holds it.
        irp_ = irp;
    }

    {
        // The driver runs in the requester's context: the process's, for
        // what it asks itself.
        km::UserSpaceScope scope(requestorMode_ == UserMode ? file_->space() : nullptr);
        try {
            // This is the dispatch routine's status; completion may already have run inside this
            // call.
            status = IoCallDriver(top.get(), irp);
        } catch (const km::RaisedStatus& raised) {
            // A status raised out of a driver is reported to the verifier rather than passed to
            // the application.
            km::verifier::fail(fmt::format("an exception escaped a driver handling a request to {}: {}",
                                           static_cast<const void*>(top.get()), raised.what()));
        }
    }
    std::lock_guard lk(mutex_);
    // Written after the call returns, so it can land after complete() has already recorded the
    // final result.
    issueStatus_ = status;
    return status;
}

NTSTATUS IoOperation::onCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    static_cast<IoOperation*>(context)->complete(irp);
    // Stops completion here, so the IRP stays for complete() or a pending cancel to free.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void IoOperation::complete(PIRP irp) {
    // The handle's list keeps a tracked operation alive up to here; this
    // keeps it alive until the requester is woken.
    std::shared_ptr<IoOperation> self = shared_from_this();
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    // Output is copied back on success and on warnings such as STATUS_BUFFER_OVERFLOW with partial
    // data, but not on errors.
    if (copyBackLength_ > 0 && !NT_ERROR(status)) {
        if (information > copyBackLength_) {
            km::verifier::fail(fmt::format("IRP {} completed with {} bytes of output for a buffer of {} bytes",
                                           static_cast<const void*>(irp), information, copyBackLength_));
        }
        // Into the process's memory as it is now; a range unmapped
        // meanwhile gets nothing, as the platform's copy faults quietly.
        km::UserAddressSpace* space = file_->space();
        // A null translation (no space, or the range is no longer writable) copies nothing.
        if (UCHAR* to = space != nullptr ? space->translate(copyBackTo_, information, km::UserAccess::Write) : nullptr) {
            std::memcpy(to, systemBuffer_, information);
        }
    }
    // The MDLs are taken from the IRP, and both IRP pointers are cleared, so whoever frees the IRP
    // later finds no buffers on it.
    releaseBuffers(irp->MdlAddress);
    irp->MdlAddress = nullptr;
    irp->AssociatedIrp.SystemBuffer = nullptr;
    mdl_ = nullptr;

    bool freeNow;
    std::function<void(const IoResult&)> call;
    {
        std::lock_guard lk(mutex_);
        result_ = IoResult{status, information};
        completed_ = true;
        // While a cancel is still inside IoCancelIrp, the IRP is left for that cancel to free, and
        // irp_ stays set as its marker.
        freeNow = cancelling_ == 0;
        if (freeNow) irp_ = nullptr;
        call.swap(whenDone_);
    }
    if (freeNow) IoFreeIrp(irp);
    // Untracking may drop the last file reference and queue IRP_MJ_CLOSE.
    if (tracked_) file_->untrack(this);
    // The callback runs before the event is set, so a woken waiter already sees the callback's
    // effects.
    if (call) call(IoResult{status, information});
    KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
}

// The same end as complete() for a request no driver saw: no IRP, no untrack, zero information,
// and issueStatus equal to the final status.
void IoOperation::finishWithoutIrp(NTSTATUS status) {
    std::function<void(const IoResult&)> call;
    {
        std::lock_guard lk(mutex_);
        result_ = IoResult{status, 0};
        issueStatus_ = status;
        completed_ = true;
        call.swap(whenDone_);
    }
    if (call) call(IoResult{status, 0});
    KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
}

// Either stores the callback for the completer or, when the result is already in, calls it outside
// the lock with a copy. A second call before completion replaces the first callback.
void IoOperation::whenDone(std::function<void(const IoResult&)> call) {
    IoResult now;
    {
        std::lock_guard lk(mutex_);
        if (!completed_) {
            whenDone_ = std::move(call);
            return;
        }
        now = result_;
    }
    call(now);
}

// cancelling_ counts the cancels inside IoCancelIrp; while it is nonzero, complete() does not free
// the IRP. Example: completion runs during IoCancelIrp and sees cancelling_ at 1, so it leaves
// irp_ set; this cancel then drops the count to 0 and frees the IRP itself.
bool IoOperation::cancel() {
    PIRP irp;
    {
        std::lock_guard lk(mutex_);
        // Answers false before start() has published the IRP, and after the operation ended.
        if (completed_ || irp_ == nullptr) return false;
        irp = irp_;
        ++cancelling_;
    }
    IoCancelIrp(irp);
    bool freeNow;
    {
        std::lock_guard lk(mutex_);
        --cancelling_;
        freeNow = completed_ && cancelling_ == 0 && irp_ != nullptr;
        if (freeNow) irp_ = nullptr;
    }
    if (freeNow) IoFreeIrp(irp);
    return true;
}

NTSTATUS IoOperation::issueStatus() const {
    std::lock_guard lk(mutex_);
    return issueStatus_;
}

bool IoOperation::done() const {
    std::lock_guard lk(mutex_);
    return completed_;
}

std::optional<IoResult> IoOperation::result() const {
    std::lock_guard lk(mutex_);
    if (!completed_) return std::nullopt;
    return result_;
}

std::optional<IoResult> IoOperation::wait(const LARGE_INTEGER* timeout) {
    // The wait is in user mode; a time-out answers nothing, otherwise the recorded result is
    // returned.
    NTSTATUS waited = KeWaitForSingleObject(&done_, Executive, UserMode, FALSE, const_cast<PLARGE_INTEGER>(timeout));
    if (waited == STATUS_TIMEOUT) return std::nullopt;
    return result();
}

}  // namespace app::detail
