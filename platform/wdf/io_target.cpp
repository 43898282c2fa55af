/*
 * Sends requests from a framework driver to a lower WDM device. The three synchronous ioctl calls
 * all go through sendControl, which uses the caller's request or makes a detached one sized to the
 * target's stack. It fills the IRP's next stack location and its buffers by transfer method,
 * waits, copies buffered output back, and then restores the IRP fields it changed. The WdfRequest
 * functions below create, reuse, format and send requests by forwarding to Request, whose IRP
 * holds the status read back afterwards.
 */
#include "platform/wdf/io_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/kernel/verifier.h"
#include "platform/wdf/device.h"

namespace wdf {

// The device is both the target's parent and the device its requests are created for; no
// attributes are passed, so there is no context and no callbacks.
IoTarget::IoTarget(Device* device, PDEVICE_OBJECT target)
    : Object("I/O target", device, nullptr), device_(device), target_(target) {}

IoTarget::IoTarget(const char* typeName, Object* parent, Device* device, PDEVICE_OBJECT target)
    : Object(typeName, parent, nullptr), device_(device), target_(target) {}

namespace {

// A descriptor reduced to an address, a length and, for MDL descriptors, the MDL itself; all
// fields zero stands for no buffer.
struct Span {
    PVOID data = nullptr;
    ULONG length = 0;
    PMDL mdl = nullptr;
};

// A null descriptor is not an error: it yields an empty span, so an absent input, output or Other
// argument sends zero lengths and null pointers. Handle descriptors fall to the default case and
// give STATUS_INVALID_PARAMETER.
NTSTATUS spanOf(const WDF_MEMORY_DESCRIPTOR* descriptor, Span& out) {
    out = Span{};
    if (descriptor == nullptr) return STATUS_SUCCESS;
    switch (descriptor->Type) {
        case WdfMemoryDescriptorTypeBuffer:
            out.data = descriptor->u.BufferType.Buffer;
            out.length = descriptor->u.BufferType.Length;
            return STATUS_SUCCESS;
        case WdfMemoryDescriptorTypeMdl:
            out.mdl = descriptor->u.MdlType.Mdl;
            out.length = descriptor->u.MdlType.BufferLength;
            out.data = out.mdl ? MmGetSystemAddressForMdlSafe(out.mdl, NormalPagePriority) : nullptr;
            // A null MDL gives a null address with success; only a real MDL that cannot be mapped
            // is a resource failure.
            return out.data == nullptr && out.mdl != nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// The IRP fields a send borrows, given back afterwards (a request from a
// queue keeps its own buffers for its own completion).
struct BorrowedFields {
    PVOID systemBuffer;
    PMDL mdl;
    PVOID userBuffer;
};

// One synchronous control request: formats the IRP's next location and its
// buffers by the code's transfer method, sends, waits, copies the output.
NTSTATUS sendControl(IoTarget* target, Request* given, UCHAR major, ULONG code, const WDF_MEMORY_DESCRIPTOR* in,
                     const WDF_MEMORY_DESCRIPTOR* out, const WDF_MEMORY_DESCRIPTOR* others[3],
                     const WDF_REQUEST_SEND_OPTIONS* options, PULONG_PTR bytesReturned) {
    // The call blocks until the lower driver completes or the time-out fires, so it is allowed
    // only at PASSIVE_LEVEL.
    km::verifier::requirePassive("a synchronous send to an I/O target");
    // Zeroed up front so that every early failure reports no bytes.
    if (bytesReturned != nullptr) *bytesReturned = 0;
    // A driver-supplied request is used in place and kept. Otherwise a detached request with one
    // stack location per device in the target's stack is made here and destroyed at the end.
    Request* request = given != nullptr ? given
                                        : Request::createDetached(target->device(), CHAR(target->target()->StackSize));
    if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = request->irp();
    BorrowedFields saved{irp->AssociatedIrp.SystemBuffer, irp->MdlAddress, irp->UserBuffer};
    // Cleared so that the lower driver reads nothing left over from an earlier send of the same
    // request.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = IO_STACK_LOCATION{};
    next->MajorFunction = major;
    Span input, output;
    std::vector<UCHAR> systemBuffer;
    PMDL outputMdl = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (others != nullptr) {
        Span arguments[3];
        // The loop stops at the first bad descriptor. The fields below are still written, but the
        // send is skipped when status failed. The three descriptors go to Argument1, Argument2 and
        // Argument4, and Argument3 stays zero.
        for (int i = 0; i < 3 && NT_SUCCESS(status); ++i) status = spanOf(others[i], arguments[i]);
        next->Parameters.Others.Argument1 = arguments[0].data;
        next->Parameters.Others.Argument2 = arguments[1].data;
        next->Parameters.Others.Argument4 = arguments[2].data;
        next->Parameters.DeviceIoControl.IoControlCode = code;
    } else {
        status = spanOf(in, input);
        if (NT_SUCCESS(status)) status = spanOf(out, output);
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = input.length;
        next->Parameters.DeviceIoControl.OutputBufferLength = output.length;
        switch (METHOD_FROM_CTL_CODE(code)) {
            case METHOD_BUFFERED:
                // One buffer serves both directions, sized to the larger length and zero-filled.
                // Example: an 8-byte input and a 32-byte output give a 32-byte buffer with the
                // input in its first 8 bytes; after the send, up to 32 bytes are copied back to
                // the output.
                systemBuffer.assign(std::max(input.length, output.length), 0);
                if (input.length > 0) std::memcpy(systemBuffer.data(), input.data, input.length);
                irp->AssociatedIrp.SystemBuffer = systemBuffer.empty() ? nullptr : systemBuffer.data();
                break;
            case METHOD_IN_DIRECT:
            case METHOD_OUT_DIRECT:
                // Only the input travels in the system buffer here; a null or empty input leaves
                // SystemBuffer null.
                systemBuffer.assign(input.data ? static_cast<UCHAR*>(input.data) : nullptr,
                                    input.data ? static_cast<UCHAR*>(input.data) + input.length : nullptr);
                irp->AssociatedIrp.SystemBuffer = systemBuffer.empty() ? nullptr : systemBuffer.data();
                // The output goes by MDL: the caller's own MDL as given, or a new MDL built over
                // the output buffer as non-paged memory and freed after the send.
                if (output.mdl != nullptr) {
                    irp->MdlAddress = output.mdl;
                } else if (output.data != nullptr) {
                    outputMdl = IoAllocateMdl(output.data, output.length, FALSE, FALSE, nullptr);
                    MmBuildMdlForNonPagedPool(outputMdl);
                    irp->MdlAddress = outputMdl;
                }
                break;
            default:
                // Any other method passes the raw pointers: the input through Type3InputBuffer and
                // the output through UserBuffer.
                next->Parameters.DeviceIoControl.Type3InputBuffer = input.data;
                irp->UserBuffer = output.data;
                break;
        }
    }
    if (NT_SUCCESS(status)) {
        // Without the time-out flag the wait has no limit.
        const bool timed = options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT);
        status = request->sendAndWait(target, timed ? &options->Timeout : nullptr);
        if (NT_SUCCESS(status) && others == nullptr && METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED &&
            output.data != nullptr) {
            // Clamped so that a lower driver reporting more than the output length cannot make the
            // copy run past the caller's buffer. The system buffer is at least output.length long,
            // so the read stays inside it too.
            ULONG_PTR count = std::min<ULONG_PTR>(irp->IoStatus.Information, output.length);
            std::memcpy(output.data, systemBuffer.data(), count);
        }
        // The count is reported even when the lower driver returns a failure status, but a
        // timed-out send leaves it at zero.
        if (bytesReturned != nullptr && status != STATUS_IO_TIMEOUT) *bytesReturned = irp->IoStatus.Information;
    }
    // Restored before the request is destroyed or handed back, so a request from a queue completes
    // with its own buffers. The local vector dies at return and must not stay in the IRP.
    irp->AssociatedIrp.SystemBuffer = saved.systemBuffer;
    irp->MdlAddress = saved.mdl;
    irp->UserBuffer = saved.userBuffer;
    if (outputMdl != nullptr) IoFreeMdl(outputMdl);
    // Only the detached request made above is destroyed; a driver's request stays alive so it can
    // be reused.
    if (given == nullptr) request->destroy();
    return status;
}

}  // namespace
}  // namespace wdf

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device) { return Device->defaultTarget(); }

PDEVICE_OBJECT WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET IoTarget) { return IoTarget->target(); }

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned) {
    // The two ioctl forms differ only in the major function placed in the stack location.
    return wdf::sendControl(IoTarget, Request, IRP_MJ_DEVICE_CONTROL, IoctlCode, InputBuffer, OutputBuffer, nullptr,
                            RequestOptions, BytesReturned);
}

NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                   PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                   PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                   PULONG_PTR BytesReturned) {
    return wdf::sendControl(IoTarget, Request, IRP_MJ_INTERNAL_DEVICE_CONTROL, IoctlCode, InputBuffer, OutputBuffer,
                            nullptr, RequestOptions, BytesReturned);
}

NTSTATUS WdfIoTargetSendInternalIoctlOthersSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg1,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg2,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg4,
                                                         PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                         PULONG_PTR BytesReturned) {
    // The order matters: these fill Argument1, Argument2 and Argument4 in turn.
    const WDF_MEMORY_DESCRIPTOR* others[3] = {OtherArg1, OtherArg2, OtherArg4};
    return wdf::sendControl(IoTarget, Request, IRP_MJ_INTERNAL_DEVICE_CONTROL, IoctlCode, nullptr, nullptr, others,
                            RequestOptions, BytesReturned);
}

// The new request's IRP gets as many stack locations as the target's device stack is deep, so it
// can travel the whole stack. A null target or out pointer gives STATUS_INVALID_PARAMETER.
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES, WDFIOTARGET IoTarget, WDFREQUEST* Request) {
    if (IoTarget == nullptr || Request == nullptr) return STATUS_INVALID_PARAMETER;
    *Request = wdf::Request::create(IoTarget->device(), CHAR(IoTarget->target()->StackSize));
    return *Request != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams) {
    // Only a request that owns its IRP can be reset; a request from a queue gets
    // STATUS_INVALID_DEVICE_REQUEST. Without reuse parameters the reset status is STATUS_SUCCESS.
    if (!Request->ownsIrp()) return STATUS_INVALID_DEVICE_REQUEST;
    Request->reuse(ReuseParams != nullptr ? ReuseParams->Status : STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request) {
    // Copying the current location to the next makes the lower driver see the same request this
    // driver received.
    IoCopyCurrentIrpStackLocationToNext(Request->irp());
}

void WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext) {
    Request->setCompletionRoutine(CompletionRoutine, CompletionContext);
}

BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
    ULONG flags = Options != nullptr ? Options->Flags : 0;
    // Send-and-forget is checked first, so it wins when the synchronous flag is also set.
    if (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) {
        Request->sendAndForget(Target);
        return TRUE;
    }
    if (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) {
        NTSTATUS status = Request->sendAndWait(
            Target, (flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) ? &Options->Timeout : nullptr);
        // The wait's result, STATUS_IO_TIMEOUT included, is stored in the IRP so that
        // WdfRequestGetStatus reports it afterwards.
        Request->irp()->IoStatus.Status = status;
        return TRUE;
    }
    // With neither flag set the request comes back through its completion routine, and the call
    // returns TRUE on every path.
    Request->sendAsync(Target);
    return TRUE;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) { return Request->irp()->IoStatus.Status; }

void WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params) {
    *Params = Request->completionParams();
}

NTSTATUS WdfRequestAllocateTimer(WDFREQUEST) { return STATUS_SUCCESS; }

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request) { return Request->cancelSent() ? TRUE : FALSE; }
