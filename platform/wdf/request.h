// Framework requests. The framework wraps each I/O IRP that reaches a
// device in a request, hands it to a queue, and the driver completes it
// exactly once (a second completion is a verifier finding). Buffers come out
// by the transfer method: buffered control codes share one system buffer for
// input and output; direct transfers describe the output by an MDL; a
// buffer shorter than the driver asks for gives STATUS_BUFFER_TOO_SMALL.
#pragma once

#include <atomic>
#include <memory>

#include "platform/kernel/event.h"
#include "platform/kernel/irp.h"
#include "platform/wdf/object.h"

using PFN_WDF_REQUEST_CANCEL = void (*)(WDFREQUEST Request);

struct WDF_REQUEST_PARAMETERS {
    ULONG Size;
    UCHAR MinorFunction;
    UCHAR Type;  // WDF_REQUEST_TYPE
    union {
        struct {
            std::size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Read;
        struct {
            std::size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Write;
        struct {
            std::size_t OutputBufferLength;
            std::size_t InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Arg1;
            PVOID Arg2;
            ULONG IoControlCode;
            PVOID Arg4;
        } Others;
    } Parameters;
};
using PWDF_REQUEST_PARAMETERS = WDF_REQUEST_PARAMETERS*;

inline void WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS parameters) {
    *parameters = WDF_REQUEST_PARAMETERS{};
    parameters->Size = sizeof(WDF_REQUEST_PARAMETERS);
}

struct WDF_USB_REQUEST_COMPLETION_PARAMS;

struct WDF_REQUEST_COMPLETION_PARAMS {
    ULONG Size;
    UCHAR Type;  // WDF_REQUEST_TYPE
    IO_STATUS_BLOCK IoStatus;
    union {
        struct {
            ULONG IoControlCode;
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument4;
        } Ioctl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
        struct {
            WDF_USB_REQUEST_COMPLETION_PARAMS* Completion;
        } Usb;
    } Parameters;
};
using PWDF_REQUEST_COMPLETION_PARAMS = WDF_REQUEST_COMPLETION_PARAMS*;

using WDFCONTEXT = PVOID;
using PFN_WDF_REQUEST_COMPLETION_ROUTINE = void (*)(WDFREQUEST Request, WDFIOTARGET Target,
                                                    PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context);

namespace wdf {

class Device;
class Queue;

// What a target's formatting hangs on a request (a USB pipe's URB): it
// lives until the request is formatted again or deleted, and adds its own
// results to the completion parameters when the request comes back.
class RequestFormat {
public:
    virtual ~RequestFormat() = default;
    virtual void returned(Request& request, WDF_REQUEST_COMPLETION_PARAMS& params) = 0;
};

class Request : public Object {
public:
    Request(Device* device, PIRP irp, FileObject* file, Object* parent);
    // A child of `device`.
    Request(Device* device, PIRP irp, FileObject* file);

    PIRP irp() const { return irp_; }
    Device* device() const { return device_; }
    FileObject* file() const { return file_; }

    // The queue that delivered it to the driver, while the driver has it.
    Queue* deliveredBy() const { return deliveredBy_; }
    void setDeliveredBy(Queue* queue) { deliveredBy_ = queue; }
    // The queue it waits in, while it waits.
    Queue* waitingIn() const { return waitingIn_; }
    void setWaitingIn(Queue* queue) { waitingIn_ = queue; }

    void complete(NTSTATUS status, ULONG_PTR information, const char* call);
    // Completes with the information count set earlier.
    void complete(NTSTATUS status, const char* call);
    void setInformation(ULONG_PTR information) { irp_->IoStatus.Information = information; }

    NTSTATUS markCancelable(PFN_WDF_REQUEST_CANCEL routine);
    NTSTATUS unmarkCancelable();
    bool isCanceled() const { return irp_->Cancel != 0; }

    NTSTATUS retrieveInput(std::size_t minimum, PVOID* buffer, std::size_t* length);
    NTSTATUS retrieveOutput(std::size_t minimum, PVOID* buffer, std::size_t* length);
    NTSTATUS retrieveOutputMdl(PMDL* mdl);
    void parameters(WDF_REQUEST_PARAMETERS& out) const;

    // The request whose IRP this is (the framework keeps it in the IRP).
    static Request* of(PIRP irp);

    // A request the driver made (WdfRequestCreate) with an IRP of its own;
    // its parent is the device. Null when no IRP can be had.
    static Request* create(Device* device, CHAR stackSize);
    // A request of the framework's own for one synchronous send when the
    // driver gave none: not a child of the device, so a removal that deletes
    // the device's objects while the sender is still waking up cannot free
    // it under the sender. The sender destroys it.
    static Request* createDetached(Device* device, CHAR stackSize);
    bool ownsIrp() const { return ownsIrp_; }
    void reuse(NTSTATUS status);

    // Sending to a target: the next stack location is formatted by the
    // caller; the framework's completion routine brings the IRP back.
    void setCompletionRoutine(PFN_WDF_REQUEST_COMPLETION_ROUTINE routine, WDFCONTEXT context) {
        completionRoutine_ = routine;
        completionContext_ = context;
    }
    // Asynchronous: the completion routine (or, for a request a queue
    // delivered and no routine set, the request's own completion) follows.
    NTSTATUS sendAsync(IoTarget* target);
    // Synchronous, with an optional time-out (STATUS_IO_TIMEOUT when it
    // expired and the request was cancelled).
    NTSTATUS sendAndWait(IoTarget* target, const LONGLONG* timeout);
    // Hands the IRP to the target and forgets it.
    void sendAndForget(IoTarget* target);
    bool cancelSent();
    const WDF_REQUEST_COMPLETION_PARAMS& completionParams() const { return completionParams_; }
    // Replaces the formatting kept with the request (null: none).
    // Formatting a request a target still holds is a verifier finding.
    void setFormat(std::unique_ptr<RequestFormat> format);
    RequestFormat* format() const { return format_.get(); }

protected:
    // A request deleted without completion (its device went away) gives
    // back the reference kept for after completion.
    void teardown() override;

private:
    static void cancelInDriver(PDEVICE_OBJECT, PIRP irp);
    static NTSTATUS sentRequestReturned(PDEVICE_OBJECT, PIRP irp, PVOID context);
    void prepareSend(IoTarget* target, bool synchronous);

    PIRP irp_;
    Device* device_;
    FileObject* file_;
    Queue* deliveredBy_ = nullptr;
    Queue* waitingIn_ = nullptr;
    std::atomic<bool> completed_{false};
    PFN_WDF_REQUEST_CANCEL cancelRoutine_ = nullptr;
    bool ownsIrp_ = false;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine_ = nullptr;
    WDFCONTEXT completionContext_ = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS completionParams_{};
    std::unique_ptr<RequestFormat> format_;
    IoTarget* sentTo_ = nullptr;
    std::atomic<bool> sent_{false};
    bool waiting_ = false;
    KEVENT returned_;  // set when a synchronously sent IRP comes back
};

}  // namespace wdf

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);
void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);
void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information);
ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request);
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, std::size_t MinimumRequiredLength, PVOID* Buffer,
                                       std::size_t* Length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, std::size_t MinimumRequiredSize, PVOID* Buffer,
                                        std::size_t* Length);
NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST Request, PMDL* Mdl);
void WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request);
PIRP WdfRequestWdmGetIrp(WDFREQUEST Request);
KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request);
void WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel);
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel);
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request);
BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request);
