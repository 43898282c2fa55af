// Framework requests. The framework wraps each I/O IRP that reaches a
// device in a request, hands it to a queue, and the driver completes it
// exactly once (a second completion is a verifier finding). Buffers come out
// by the transfer method: buffered control codes share one system buffer for
// input and output; direct transfers describe the output by an MDL; a
// buffer shorter than the driver asks for gives STATUS_BUFFER_TOO_SMALL.
#pragma once

#include <atomic>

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

namespace wdf {

class Device;
class Queue;

class Request : public Object {
public:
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

protected:
    // A request deleted without completion (its device went away) gives
    // back the reference kept for after completion.
    void teardown() override {
        if (!completed_) dereference();
    }

private:
    static void cancelInDriver(PDEVICE_OBJECT, PIRP irp);

    PIRP irp_;
    Device* device_;
    FileObject* file_;
    Queue* deliveredBy_ = nullptr;
    Queue* waitingIn_ = nullptr;
    std::atomic<bool> completed_{false};
    PFN_WDF_REQUEST_CANCEL cancelRoutine_ = nullptr;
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
