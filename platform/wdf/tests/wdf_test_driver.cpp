/*
 * A KMDF test driver and a WDM bus that the framework tests load, together with helpers that send
 * I/O to the bus's physical device objects. driverEntry registers deviceAdd, which wires Plug and
 * Play, power, power-policy, file-object and in-caller-context callbacks into the device. It also
 * gives the device a DeviceContext and creates a parallel default queue, a sequential queue and a
 * manual queue. Most callbacks only append a line to the shared driver() log, so tests assert on
 * the order of events, and flags on driver() change behaviour per test. The parallel queue's
 * control handler dispatches on the IOCTL code, and requests either finish there or are forwarded
 * to the lower target or to the other two queues. The send helpers build IRPs for the top of a
 * physical device's stack and wait on an event for their completion.
 */
#include "platform/wdf/tests/wdf_test_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/kernel/pool_api.h"
#include "platform/kernel/user_memory.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/power_policy.h"

namespace wt {

Driver& driver() {
    // A function-local static, so the driver's callbacks and the tests share one Driver, built on
    // first use.
    static Driver instance;
    return instance;
}

namespace {

// Tag of the 64-byte block allocated at prepare, which leak reports name as 'wtst'.
constexpr ULONG kTag = MakeTag("wtst");

const char* stateName(WDF_POWER_DEVICE_STATE state) {
    switch (state) {
        case WdfPowerDeviceD0: return "D0";
        case WdfPowerDeviceD1: return "D1";
        case WdfPowerDeviceD2: return "D2";
        case WdfPowerDeviceD3: return "D3";
        case WdfPowerDeviceD3Final: return "D3Final";
        // Any state not listed maps to "other".
        default: return "other";
    }
}

NTSTATUS prepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    driver().log.add("prepare");
    // Fails before allocating, so release has nothing to free.
    if (driver().failPrepare) return STATUS_DEVICE_NOT_READY;
    deviceContext(device)->allocation = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    return STATUS_SUCCESS;
}

NTSTATUS release(WDFDEVICE device, WDFCMRESLIST) {
    driver().log.add("release");
    DeviceContext* context = deviceContext(device);
    // With leakAtRelease set the block is not freed but the pointer is still cleared, leaving the
    // block outstanding for a leak check to report.
    if (context->allocation != nullptr && !driver().leakAtRelease) ExFreePoolWithTag(context->allocation, kTag);
    // Cleared so that a second release finds nothing to free.
    context->allocation = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS d0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
    driver().log.add(fmt::format("D0 entry from {}", stateName(previous)));
    return STATUS_SUCCESS;
}

NTSTATUS d0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    driver().log.add(fmt::format("D0 exit to {}", stateName(target)));
    return STATUS_SUCCESS;
}

NTSTATUS selfManagedInit(WDFDEVICE) {
    driver().log.add("self-managed I/O init");
    return STATUS_SUCCESS;
}
NTSTATUS selfManagedSuspend(WDFDEVICE) {
    driver().log.add("self-managed I/O suspend");
    return STATUS_SUCCESS;
}
NTSTATUS selfManagedRestart(WDFDEVICE) {
    driver().log.add("self-managed I/O restart");
    return STATUS_SUCCESS;
}
void selfManagedFlush(WDFDEVICE) { driver().log.add("self-managed I/O flush"); }
void selfManagedCleanup(WDFDEVICE) { driver().log.add("self-managed I/O cleanup"); }
void surpriseRemoval(WDFDEVICE) { driver().log.add("surprise removal"); }
void deviceCleanup(WDFOBJECT) { driver().log.add("device context cleanup"); }

void fileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
    driver().log.add("file create");
    // The create must be completed here, or open() would wait for it forever.
    WdfRequestComplete(request, STATUS_SUCCESS);
}
void fileCleanup(WDFFILEOBJECT) { driver().log.add("file cleanup"); }
void fileClose(WDFFILEOBJECT) { driver().log.add("file close"); }

void parallelControl(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t, ULONG code) {
    if (code == IOCTL_PARALLEL_ECHO) {
        PVOID in;
        PVOID out;
        std::size_t inLength;
        std::size_t outLength;
        // The input must be at least 1 byte, and the output must be at least as long as the input.
        NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &in, &inLength);
        if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, inLength, &out, &outLength);
        if (!NT_SUCCESS(status)) return WdfRequestComplete(request, status);
        // One shared buffer: the input is where the output goes.
        driver().log.add(in == out ? "echo: one buffer" : "echo: two buffers");
        // Information reports the input length as the bytes echoed.
        return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, inLength);
    }
    if (code == IOCTL_NEEDS_16_BYTES) {
        PVOID out;
        NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 16, &out, nullptr);
        // Information is 16 only when an output buffer of at least 16 bytes was found; otherwise
        // it is 0 with the failure status.
        return WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? 16 : 0);
    }
    if (code == IOCTL_CANCELABLE_HOLD) {
        // Held until cancelled: the cancel routine completes it.
        WdfRequestMarkCancelable(request, [](WDFREQUEST cancelled) {
            driver().log.add("cancel routine");
            WdfRequestComplete(cancelled, STATUS_CANCELLED);
        });
        return;
    }
    if (code == IOCTL_COMPLETE_TWICE) {
        WdfRequestComplete(request, STATUS_SUCCESS);
        return WdfRequestComplete(request, STATUS_SUCCESS);
    }
    if (code == IOCTL_FORWARD_REVERSE) {
        // Keeps the request's own parameters for the lower driver. The completion routine then
        // passes the lower driver's status and information back to the original caller.
        WdfRequestFormatRequestUsingCurrentType(request);
        WdfRequestSetCompletionRoutine(
            request,
            [](WDFREQUEST sent, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT) {
                driver().log.add("forwarded request came back");
                WdfRequestCompleteWithInformation(sent, params->IoStatus.Status, params->IoStatus.Information);
            },
            nullptr);
        WdfRequestSend(request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue)), nullptr);
        return;
    }
    DeviceContext* context = deviceContext(WdfIoQueueGetDevice(queue));
    // The sequential-hold code goes to the sequential queue and the manual-park code to the manual
    // queue. Every other code is completed as an invalid request.
    WDFQUEUE target = code == IOCTL_SEQUENTIAL_HOLD ? context->sequential
                      : code == IOCTL_MANUAL_PARK   ? context->manual
                                                    : nullptr;
    if (target == nullptr) return WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    NTSTATUS status = WdfRequestForwardToIoQueue(request, target);
    // If the forward fails the request is still this driver's, so it is completed here.
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

void sequentialControl(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t, ULONG) {
    driver().log.add("sequential: delivered");
    // Not completed. Held in the context, it keeps the sequential queue from delivering its next
    // request until the test completes it.
    deviceContext(WdfIoQueueGetDevice(queue))->held = request;
}

void canceledOnQueue(WDFQUEUE, WDFREQUEST request) {
    driver().log.add("manual: cancelled while queued");
    // Requests cancelled while waiting in the manual queue must be completed by this callback.
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void inCallerContext(WDFDEVICE device, WDFREQUEST request) {
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    // Every code other than the peek is put back on the device's queues. If that fails, it is
    // completed with the failure status.
    if (parameters.Parameters.DeviceIoControl.IoControlCode != IOCTL_PEEK_CALLER_BYTE) {
        NTSTATUS status = WdfDeviceEnqueueRequest(device, request);
        if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
        return;
    }
    // The caller's raw pointer, read in the caller's context, so it is probed and copied under the
    // guard.
    const void* user = parameters.Parameters.DeviceIoControl.Type3InputBuffer;
    std::size_t length = parameters.Parameters.DeviceIoControl.InputBufferLength;
    UCHAR first = 0;
    // The platform's try/except around a caller's pointer.
    NTSTATUS status = km::guarded([&] {
        ProbeForRead(user, length, 1);
        km::copyFromUser(&first, user, 1);
    });
    // On success the peeked byte itself is returned through Information. A faulting pointer yields
    // the guard's failure status with 0.
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? first : 0);
}

NTSTATUS armWakeFromS0(WDFDEVICE) {
    driver().log.add("arm wake from S0");
    // The status is configurable so that tests can make arming fail.
    return driver().armWakeFromS0Status;
}
void disarmWakeFromS0(WDFDEVICE) { driver().log.add("disarm wake from S0"); }
NTSTATUS armWakeFromSx(WDFDEVICE) {
    driver().log.add("arm wake from Sx");
    return STATUS_SUCCESS;
}
void disarmWakeFromSx(WDFDEVICE) { driver().log.add("disarm wake from Sx"); }

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    driver().log.add("add");
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = &prepare;
    pnp.EvtDeviceReleaseHardware = &release;
    pnp.EvtDeviceD0Entry = &d0Entry;
    pnp.EvtDeviceD0Exit = &d0Exit;
    pnp.EvtDeviceSelfManagedIoInit = &selfManagedInit;
    pnp.EvtDeviceSelfManagedIoSuspend = &selfManagedSuspend;
    pnp.EvtDeviceSelfManagedIoRestart = &selfManagedRestart;
    pnp.EvtDeviceSelfManagedIoFlush = &selfManagedFlush;
    pnp.EvtDeviceSelfManagedIoCleanup = &selfManagedCleanup;
    pnp.EvtDeviceSurpriseRemoval = &surpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    // Power-policy callbacks are registered only when a test asks for them.
    if (driver().powerPolicyCallbacks) {
        WDF_POWER_POLICY_EVENT_CALLBACKS policy;
        WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
        policy.EvtDeviceArmWakeFromS0 = &armWakeFromS0;
        policy.EvtDeviceDisarmWakeFromS0 = &disarmWakeFromS0;
        policy.EvtDeviceArmWakeFromSx = &armWakeFromSx;
        policy.EvtDeviceDisarmWakeFromSx = &disarmWakeFromSx;
        WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);
    }
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, &fileCreate, &fileClose, &fileCleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WdfDeviceInitSetIoInCallerContextCallback(init, &inCallerContext);

    WDF_OBJECT_ATTRIBUTES attributes;
    // The cleanup callback logs "device context cleanup", which the tests look for after a
    // device's removal.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
    attributes.EvtCleanupCallback = &deviceCleanup;
    WDFDEVICE device;
    // Takes init by address: the framework consumes it whether or not creation succeeds.
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    driver().device = device;
    DeviceContext* context = deviceContext(device);
    // The device interface is published only when a test asks for it.
    if (driver().publishInterface) {
        status = WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr);
        if (!NT_SUCCESS(status)) return status;
    }

    WDF_IO_QUEUE_CONFIG config;
    // The default queue receives every control request first. The other two queues get requests
    // only by forwarding.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = &parallelControl;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->parallel);
    if (!NT_SUCCESS(status)) return status;
    // The INIT call resets the config, so no callback from the default queue carries over.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoDeviceControl = &sequentialControl;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->sequential);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    // Not power-managed, so requests parked here are not tied to the device's power state.
    config.PowerManaged = WdfFalse;
    config.EvtIoCanceledOnQueue = &canceledOnQueue;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->manual);
}

// The bus: a WDM driver whose physical device objects succeed every Plug
// and Play and power request.
NTSTATUS busPnp(PDEVICE_OBJECT, PIRP irp) {
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Query-device-relations keeps the status the IRP arrived with (STATUS_NOT_SUPPORTED when
    // built by irpFor). Every other minor code succeeds.
    NTSTATUS status = minor == IRP_MN_QUERY_DEVICE_RELATIONS ? irp->IoStatus.Status : STATUS_SUCCESS;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void cancelBusHold(PDEVICE_OBJECT, PIRP irp) {
    // A cancel routine is entered holding the cancel spin lock, which must be released at the
    // saved IRQL before the IRP is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS busOther(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL || stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
            case IOCTL_BUS_REVERSE: {
                // Reverses the input bytes in place in the shared system buffer, so "abc" comes
                // back as "cba" with Information 3.
                auto* bytes = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
                ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
                std::reverse(bytes, bytes + length);
                irp->IoStatus.Information = length;
                break;
            }
            case IOCTL_BUS_HOLD:
                // Pending with a cancel routine, the IRP completes only when it is cancelled.
                IoMarkIrpPending(irp);
                IoSetCancelRoutine(irp, &cancelBusHold);
                return STATUS_PENDING;
            case IOCTL_BUS_STAMP:
                *static_cast<UCHAR*>(stack->Parameters.Others.Argument1) = 0xAB;
                irp->IoStatus.Information = 1;
                break;
            default:
                break;
        }
    }
    // The status is read before completion, since the IRP may be gone once it is completed.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

PIRP irpFor(PDEVICE_OBJECT pdo, UCHAR major, KEVENT& done, IO_STATUS_BLOCK& iosb) {
    // The IRP is sized for the whole stack above the physical device. The reference is dropped
    // once the stack size has been read.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    ObDereferenceObject(top);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The event and status block make completion signal done and copy the final status. Callers
    // fill in the minor code and parameters of the next stack location.
    irp->threaded = true;
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    // Plug and Play IRPs must start as STATUS_NOT_SUPPORTED, so a stack that ignores a request
    // leaves that answer.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    return irp;
}

NTSTATUS sendAndWait(PDEVICE_OBJECT pdo, PIRP irp, KEVENT& done, IO_STATUS_BLOCK& iosb) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    NTSTATUS status = IoCallDriver(top, irp);
    ObDereferenceObject(top);
    // A synchronous answer is returned directly. A pending one is waited for, and its final status
    // is taken from the status block.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

}  // namespace

NTSTATUS driverEntry(PDRIVER_OBJECT wdm, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &deviceAdd);
    // Creates the framework driver with deviceAdd as its add-device callback, without asking for
    // the driver handle.
    return WdfDriverCreate(wdm, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

NTSTATUS busEntry(PDRIVER_OBJECT wdm, PUNICODE_STRING) {
    // Plug and Play goes to busPnp, and the six majors below go to busOther.
    wdm->MajorFunction[IRP_MJ_PNP] = &busPnp;
    for (UCHAR major : {IRP_MJ_POWER, IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL,
                        IRP_MJ_INTERNAL_DEVICE_CONTROL}) {
        wdm->MajorFunction[major] = &busOther;
    }
    return STATUS_SUCCESS;
}

NTSTATUS sendPnp(PDEVICE_OBJECT pdo, UCHAR minor) {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = irpFor(pdo, IRP_MJ_PNP, done, iosb);
    IoGetNextIrpStackLocation(irp)->MinorFunction = minor;
    return sendAndWait(pdo, irp, done, iosb);
}

NTSTATUS queryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities) {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = irpFor(pdo, IRP_MJ_PNP, done, iosb);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    // The caller's structure is filled in by the drivers in the stack.
    next->Parameters.DeviceCapabilities.Capabilities = capabilities;
    return sendAndWait(pdo, irp, done, iosb);
}

NTSTATUS sendDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = irpFor(pdo, IRP_MJ_POWER, done, iosb);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_SET_POWER;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State.DeviceState = state;
    return sendAndWait(pdo, irp, done, iosb);
}

PFILE_OBJECT open(PDEVICE_OBJECT pdo, NTSTATUS* status) {
    // A new file object tied to the physical device. If the create fails, it is dereferenced and
    // null is returned, with the status passed back through the optional pointer.
    auto* file = new FILE_OBJECT();
    file->DeviceObject = pdo;
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = irpFor(pdo, IRP_MJ_CREATE, done, iosb);
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    NTSTATUS result = sendAndWait(pdo, irp, done, iosb);
    if (status != nullptr) *status = result;
    if (!NT_SUCCESS(result)) {
        file->dereference();
        return nullptr;
    }
    return file;
}

void close(PDEVICE_OBJECT pdo, PFILE_OBJECT file) {
    // Cleanup is sent before close, in that order, and then the caller's file reference is
    // dropped.
    for (UCHAR major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        PIRP irp = irpFor(pdo, major, done, iosb);
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        sendAndWait(pdo, irp, done, iosb);
    }
    file->dereference();
}

void control(PDEVICE_OBJECT pdo, PFILE_OBJECT file, ULONG code, void* in, ULONG inLength, void* out,
             ULONG outLength, Pending& pending) {
    // The event, status block and IRP live in pending, so a request can stay pending (as the hold
    // codes do) while the test carries on.
    KeInitializeEvent(&pending.done, NotificationEvent, FALSE);
    pending.iosb = IO_STATUS_BLOCK{};
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    pending.irp = IoBuildDeviceIoControlRequest(code, top, in, inLength, out, outLength, FALSE, &pending.done,
                                                &pending.iosb);
    IoGetNextIrpStackLocation(pending.irp)->FileObject = file;
    // For an answer that did not pend, the event is set here, so wait() returns at once.
    if (IoCallDriver(top, pending.irp) != STATUS_PENDING) KeSetEvent(&pending.done, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(top);
}

NTSTATUS wait(Pending& pending) {
    KeWaitForSingleObject(&pending.done, Executive, KernelMode, FALSE, nullptr);
    // Clears the IRP pointer once the request has completed, and returns its final status.
    pending.irp = nullptr;
    return pending.iosb.Status;
}

}  // namespace wt
