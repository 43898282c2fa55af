#include "kx7bulk/notifications/query_repeat_thread.h"

#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/notifications/companion_queries.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/thread.h"

namespace kx7bulk {

namespace {

inline constexpr KPRIORITY kStopIncrement = 8;

void armTimer(COMPANION_NOTIFICATIONS& n) {
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(n.queryPeriodMs) * 10'000;
    KeSetTimer(&n.queryTimer, due, nullptr);
}

void trace(const char* what, NTSTATUS status) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceNotifications, "qzhbulk", "query-repeat thread: {} {:#x}",
               what, ULONG(status));
}

}  // namespace

NTSTATUS CreateStmDfuQueryRepeatThread(WDFDEVICE device) {
    RunDownStmDfuQueryRepeatThread(device);
    COMPANION_NOTIFICATIONS& n = FdoGetData(device)->notifications;
    n.queryPeriodMs = kQueryRepeatPeriodMs;
    KeInitializeTimerEx(&n.queryTimer, SynchronizationTimer);
    KeInitializeEvent(&n.queryStopEvent, SynchronizationEvent, FALSE);

    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           &StmDfuQueryRepeatThread, device);
    if (!NT_SUCCESS(status)) {
        trace("not created", status);
        return status;
    }
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &thread, nullptr);
    if (!NT_SUCCESS(status)) {
        // Without its object no run-down could wait for it, and it uses the
        // device's timer and event: told to stop, it ends at its first wait,
        // and is waited for here through its handle so it cannot outlive
        // the device. The start goes on without it.
        trace("not referenced", status);
        KeSetEvent(&n.queryStopEvent, kStopIncrement, FALSE);
        const NTSTATUS ended = ZwWaitForSingleObject(handle, FALSE, nullptr);
        trace("ended", ended);
        ZwClose(handle);
        return status;
    }
    InterlockedExchangePointer(&n.queryThread, thread);
    armTimer(n);
    ZwClose(handle);
    return STATUS_SUCCESS;
}

void RunDownStmDfuQueryRepeatThread(WDFDEVICE device) {
    COMPANION_NOTIFICATIONS& n = FdoGetData(device)->notifications;
    PVOID thread = InterlockedExchangePointer(&n.queryThread, nullptr);
    if (thread == nullptr) return;
    KeSetEvent(&n.queryStopEvent, kStopIncrement, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    // The thread cancels its timer on every way out; no expiry may outlive
    // it in the device's memory all the same.
    KeCancelTimer(&n.queryTimer);
}

void StmDfuQueryRepeatThread(PVOID context) {
    auto device = static_cast<WDFDEVICE>(context);
    PFDO_DATA fdo = FdoGetData(device);
    COMPANION_NOTIFICATIONS& n = fdo->notifications;
    PVOID objects[2] = {&n.queryStopEvent, &n.queryTimer};
    for (;;) {
        const NTSTATUS woke =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (!FdoFlagSet(fdo, FDO_FLAG_HARDWARE_PREPARED) || woke == STATUS_WAIT_0) {
            KeCancelTimer(&n.queryTimer);
            trace("stopped", woke);
            break;
        }
        const CompanionAnswer answer = QueryCompanionManufacturingSerial(device, &n.queryStopEvent);
        if (answer != CompanionAnswer::Unanswered) {
            trace(answer == CompanionAnswer::Answered ? "answered" : "ended", STATUS_SUCCESS);
            break;
        }
        armTimer(n);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace kx7bulk
