// The life of an IRP: allocation, the walk down the stack, completion back up
// through the completion routines, cancellation, and the synchronous
// device-control requests the I/O manager builds and finishes itself.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/kernel/interlocked.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace {

// Labels an IRP by its address in verifier messages; the pointer is only formatted, never
// dereferenced.
std::string irpName(PIRP irp) { return fmt::format("IRP {}", static_cast<const void*>(irp)); }

// Every call here that takes an IRP starts with this check, so a null or freed IRP becomes a
// verifier finding instead of a use of freed memory. An IRP is live while it is in the I/O
// manager's tracked set, which allocateIrp fills and IoFreeIrp empties.
void requireLiveIrp(PIRP irp, const char* call) {
    if (irp == nullptr) km::verifier::fail(fmt::format("{} given a null IRP", call));
    if (!km::ioManager().isLiveIrp(irp)) {
        km::verifier::fail(fmt::format("{} given {}, which is not an allocated IRP (freed already?)", call,
                                       static_cast<const void*>(irp)));
    }
}

// Location n (1 = the bottom) is stack[n]; stack[0] is a guard that takes
// what a driver writes into the "next" location of an IRP with none left,
// so that IoCallDriver can report it instead of memory being overwritten.
void setStackPosition(PIRP irp, CHAR location) {
    // CurrentLocation and CurrentStackLocation are always set together here, so the number and the
    // pointer never disagree; every position change in this file goes through this function.
    irp->CurrentLocation = location;
    irp->Tail.Overlay.CurrentStackLocation = irp->stack.data() + location;
}

// The end of a request the I/O manager built: copy buffered output back,
// report the status to the sender and free everything.
void finishThreadedIrp(PIRP irp) {
    // Buffered output is copied back only on success, only when the builder made the buffer, and
    // only when the sender gave an output pointer. The count is capped by the sender's length: a
    // driver reporting Information 64 for a 16-byte output buffer copies 16 bytes.
    if (irp->ownsSystemBuffer && irp->outputBuffer != nullptr && NT_SUCCESS(irp->IoStatus.Status) &&
        irp->AssociatedIrp.SystemBuffer != nullptr) {
        ULONG_PTR count = std::min<ULONG_PTR>(irp->IoStatus.Information, irp->outputLength);
        std::memcpy(irp->outputBuffer, irp->AssociatedIrp.SystemBuffer, count);
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    // The event is read before IoFreeIrp because the IRP is gone afterwards. It is signaled last,
    // so a thread woken by it finds its status block already filled and the IRP released.
    PKEVENT event = irp->UserEvent;
    // Frees the whole MDL chain, including the MDL that IoBuildDeviceIoControlRequest put on the
    // IRP for direct I/O.
    while (irp->MdlAddress != nullptr) {
        PMDL next = irp->MdlAddress->Next;
        IoFreeMdl(irp->MdlAddress);
        irp->MdlAddress = next;
    }
    if (irp->ownsSystemBuffer) ::operator delete(irp->AssociatedIrp.SystemBuffer);
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->ownsSystemBuffer = false;
    irp->state = IRP::State::Allocated;
    IoFreeIrp(irp);
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// Moves one location toward the top. Followed by IoCallDriver, which moves one down, the lower
// driver gets the same location the caller had. During completion, this is how the walk climbs
// back to the sender.
void IoSkipCurrentIrpStackLocation(PIRP Irp) { setStackPosition(Irp, CHAR(Irp->CurrentLocation + 1)); }

// Moves one location toward the bottom; IoCallDriver uses it to give the callee a location of its
// own.
void IoSetNextIrpStackLocation(PIRP Irp) { setStackPosition(Irp, CHAR(Irp->CurrentLocation - 1)); }

// The copy clears the completion fields, so the lower location does not inherit the routine of the
// driver above. A driver that wants a routine sets it afterwards with IoSetCompletionRoutine.
void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    *next = *current;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}

// The routine is stored in the next location, the one the lower driver receives.
// IofCompleteRequest runs it once that location is finished, passing the calling driver's device.
// Control is reset first, so flags left from an earlier send of the same location are dropped.
void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context, BOOLEAN InvokeOnSuccess,
                            BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// The atomic exchange returns the previous routine. Between IoCancelIrp and a driver clearing the
// routine before completing, only the side that gets back a non-null routine owns the
// cancellation.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&Irp->CancelRoutine), reinterpret_cast<PVOID>(CancelRoutine)));
}

namespace km {

// The stack gets one extra entry, index 0, as the guard, and the start position is one past the
// top entry, so the sender's "next" location is the top one. With StackSize 2: the vector has 3
// entries, the position is 3, the sender fills stack[2], and two IoCallDriver calls move to 2 and
// then 1.
PIRP allocateIrp(CHAR StackSize, bool injectable) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    if (StackSize < 1) km::verifier::fail(fmt::format("IoAllocateIrp asked for {} stack locations", int(StackSize)));
    // Injected failures are checked before anything is allocated, so a refused allocation leaves
    // nothing to track.
    if (injectable && km::ioManager().takeIrpAllocationFailure()) return nullptr;
    auto* irp = new IRP();
    irp->stack.assign(std::size_t(StackSize) + 1, IO_STACK_LOCATION{});
    irp->StackCount = StackSize;
    setStackPosition(irp, CHAR(StackSize + 1));
    km::ioManager().trackIrp(irp);
    return irp;
}

}  // namespace km

// The BOOLEAN argument is ignored, and allocations through this call are always open to injected
// failures.
PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN) { return km::allocateIrp(StackSize, true); }

void IoFreeIrp(PIRP Irp) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    requireLiveIrp(Irp, "IoFreeIrp");
    // An IRP that was never sent, or whose completion has run, may be freed; only one still held
    // by a driver below is refused.
    if (Irp->state == IRP::State::InFlight) {
        km::verifier::fail(fmt::format("IoFreeIrp of {}, which a driver below still holds", irpName(Irp)));
    }
    km::ioManager().untrackIrp(Irp);
    delete Irp;
}

void IoReuseIrp(PIRP Irp, NTSTATUS Status) {
    requireLiveIrp(Irp, "IoReuseIrp");
    if (Irp->state == IRP::State::InFlight) {
        km::verifier::fail(fmt::format("IoReuseIrp of {}, which a driver below still holds", irpName(Irp)));
    }
    CHAR stackCount = Irp->StackCount;
    // Clears the per-request state back to how allocateIrp leaves it, keeping the stack size. The
    // position returns to one past the top, so the IRP can be sent again from the top.
    std::fill(Irp->stack.begin(), Irp->stack.end(), IO_STACK_LOCATION{});
    Irp->MdlAddress = nullptr;
    Irp->Flags = 0;
    Irp->AssociatedIrp.SystemBuffer = nullptr;
    Irp->IoStatus = IO_STATUS_BLOCK{};
    Irp->IoStatus.Status = Status;
    Irp->PendingReturned = FALSE;
    Irp->Cancel = FALSE;
    Irp->CancelRoutine = nullptr;
    Irp->UserBuffer = nullptr;
    Irp->state = IRP::State::Allocated;
    setStackPosition(Irp, CHAR(stackCount + 1));
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoCallDriver");
    requireLiveIrp(Irp, "IoCallDriver");
    if (DeviceObject == nullptr) km::verifier::fail("IoCallDriver given a null device");
    // Location 1 is the bottom, so sending from there would step into the guard; the call is
    // refused instead, and the message gives the IRP's stack size.
    if (Irp->CurrentLocation <= 1) {
        km::verifier::fail(fmt::format("IoCallDriver of {} to {}: no stack location left (the IRP has {})",
                                       irpName(Irp), static_cast<const void*>(DeviceObject), int(Irp->StackCount)));
    }
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    location->DeviceObject = DeviceObject;
    // Marked in flight before dispatch, so a sender that frees or reuses the IRP while a driver
    // holds it is reported; IofCompleteRequest moves the state on.
    Irp->state = IRP::State::InFlight;
    // A major function number outside the table, or a slot the driver left empty, completes the
    // request at once with STATUS_INVALID_DEVICE_REQUEST. Completion routines above still run, as
    // for any completion.
    PDRIVER_DISPATCH dispatch = location->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION
                                    ? DeviceObject->DriverObject->MajorFunction[location->MajorFunction]
                                    : nullptr;
    if (dispatch == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    KIRQL irqlBefore = KeGetCurrentIrql();
    NTSTATUS status;
    {
        // Pool allocations made during dispatch are charged to this device, which is what the leak
        // check in IoDeleteDevice inspects.
        km::PoolOwnerScope scope(*DeviceObject->poolOwner);
        status = dispatch(DeviceObject, Irp);
    }
    // A dispatch routine must return at the IRQL it was entered at.
    if (KeGetCurrentIrql() != irqlBefore) {
        km::verifier::fail(fmt::format("the dispatch routine of {} returned at {} (called at {})",
                                       static_cast<const void*>(DeviceObject), km::irqlName(KeGetCurrentIrql()),
                                       km::irqlName(irqlBefore)));
    }
    return status;
}

void IofCompleteRequest(PIRP Irp, CCHAR) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    requireLiveIrp(Irp, "IoCompleteRequest");
    // Completed is set below and lifted only while a completion routine holds the IRP, so a second
    // completion by anyone else is caught here.
    if (Irp->state == IRP::State::Completed) {
        km::verifier::fail(fmt::format("{} completed twice (now by thread {})", irpName(Irp),
                                       km::verifier::currentThreadName()));
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        km::verifier::fail(fmt::format("{} completed with STATUS_PENDING", irpName(Irp)));
    }
    if (Irp->CancelRoutine != nullptr) {
        km::verifier::fail(fmt::format("{} completed with its cancel routine still set", irpName(Irp)));
    }
    Irp->state = IRP::State::Completed;
    // Climbs from the current location up to StackCount, finishing one location per pass. A
    // routine found in a location was set by the driver one above it. After the move, the current
    // location's device is therefore the one passed to the routine, and past StackCount the
    // sender's own routine gets a null device.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        UCHAR control = location->Control;
        // The location is cleared before its routine runs. A driver that sends the IRP again from
        // its routine then starts from a clean location, and the old routine cannot run twice.
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        location->Control = 0;
        IoSkipCurrentIrpStackLocation(Irp);
        NTSTATUS status = Irp->IoStatus.Status;
        // Success and error are judged by the status as it stands now, which an earlier routine
        // may have changed. For example, STATUS_CANCELLED with only SL_INVOKE_ON_SUCCESS set skips
        // the routine.
        bool invoke = routine != nullptr &&
                      ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                       (Irp->Cancel && status == STATUS_CANCELLED && (control & SL_INVOKE_ON_CANCEL)));
        bool atTop = Irp->CurrentLocation > Irp->StackCount;
        if (!invoke) {
            // With no routine to see it, the pending mark is passed up to the next location so
            // that driver learns of it; above the top there is no location to mark.
            if (Irp->PendingReturned && !atTop) IoMarkIrpPending(Irp);
            continue;
        }
        PDEVICE_OBJECT upper = atTop ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
        // While its routine runs the IRP belongs to the routine's driver,
        // which may complete it further, send it again or free it, and then
        // answer "more processing required": after that answer the IRP is
        // not touched here again.
        Irp->state = IRP::State::Allocated;
        NTSTATUS answer;
        if (upper != nullptr) {
            km::PoolOwnerScope scope(*upper->poolOwner);
            answer = routine(upper, Irp, context);
        } else {
            answer = routine(nullptr, Irp, context);
        }
        // Any other answer hands the IRP back, and the walk continues upward with whatever status
        // the routine left.
        if (answer == STATUS_MORE_PROCESSING_REQUIRED) return;
        Irp->state = IRP::State::Completed;
    }
    // IRPs built by IoBuildDeviceIoControlRequest are finished and freed here once the walk passes
    // the top; other IRPs stay with their sender.
    if (Irp->threaded) finishThreadedIrp(Irp);
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&km::ioManager().cancelSpinLock(), Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&km::ioManager().cancelSpinLock(), Irql); }

BOOLEAN IoCancelIrp(PIRP Irp) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    requireLiveIrp(Irp, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set before the routine is taken, both under the cancel spin lock. A null previous
    // routine means there is nothing to call, and the IRP stays only marked.
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine restores this IRQL through CancelIrql when it releases the lock.
    Irp->CancelIrql = irql;
    // The cancel routine releases the cancel spin lock.
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
    routine(device, Irp);
    return TRUE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    km::verifier::requirePassive("IoBuildDeviceIoControlRequest");
    if (DeviceObject == nullptr) return nullptr;
    // The stack size comes from the target device; for an attached device that is one more than
    // the device below, so each driver down the stack gets a location.
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    // Parameters go in the next location, the one IofCallDriver will hand to the target.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    // The buffer is zeroed, then filled with the input, so any part the input does not cover and
    // the driver does not write reads as zero.
    auto makeSystemBuffer = [&](ULONG length) {
        irp->AssociatedIrp.SystemBuffer = ::operator new(length);
        std::memset(irp->AssociatedIrp.SystemBuffer, 0, length);
        if (InputBuffer != nullptr && InputBufferLength > 0) {
            std::memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
        }
        irp->ownsSystemBuffer = true;
    };
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
        case METHOD_BUFFERED: {
            // One buffer serves both directions and is sized for the larger. Input 8 and output 32
            // give a 32-byte buffer whose first 8 bytes are the input; the output is copied back
            // on completion.
            ULONG length = std::max(InputBufferLength, OutputBufferLength);
            if (length > 0) makeSystemBuffer(length);
            irp->outputBuffer = OutputBuffer;
            irp->outputLength = OutputBufferLength;
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            if (InputBufferLength > 0) makeSystemBuffer(InputBufferLength);
            if (OutputBuffer != nullptr && OutputBufferLength > 0) {
                // The IRP is passed so the MDL is chained on its MdlAddress, which
                // finishThreadedIrp frees.
                PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
                MmBuildMdlForNonPagedPool(mdl);
            }
            break;
        default:  // METHOD_NEITHER
            // The caller's pointers are handed over as they are, with no copy.
            next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
            irp->UserBuffer = OutputBuffer;
            break;
    }
    // threaded makes IofCompleteRequest finish this IRP itself: output copied, status block
    // filled, IRP freed and Event set.
    irp->threaded = true;
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    return irp;
}
