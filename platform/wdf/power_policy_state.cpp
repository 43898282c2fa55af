/*
 * Drives a device into a low-power state after an idle timeout and back to D0 when a request
 * arrives. activity() and timerFired() only update flags under mutex_ and queue the work item.
 * runWork() then takes the transition lock at passive level, decides between D0 and the idle Dx
 * state, and sends that device power IRP to the top of the stack, waiting for it to finish. The
 * device's power path calls beforePowerDown, afterPowerDown, disarm and afterPowerUp around that
 * IRP, and they read idleTransitionRunning_ to tell an idle transition from any other. started()
 * and leaving() open and close the policy to this work.
 */
#include "platform/wdf/power_policy_state.h"

#include <utility>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/io_manager.h"
#include "platform/pnp/pnp_types.h"
#include "platform/kernel/verifier.h"
#include "platform/wdf/device.h"

namespace wdf {
namespace {

// Context on the timer and work item that lets the static callbacks find their PowerPolicy.
struct PolicyLink {
    PowerPolicy* policy;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PolicyLink, policyLink)

WDF_POWER_DEVICE_STATE wdfState(DEVICE_POWER_STATE state) {
    // D1 and D2 map to themselves; every other state, D3 included, maps to WdfPowerDeviceD3.
    switch (state) {
        case PowerDeviceD1: return WdfPowerDeviceD1;
        case PowerDeviceD2: return WdfPowerDeviceD2;
        default: return WdfPowerDeviceD3;
    }
}

// Wakes the thread waiting in sendDevicePower. STATUS_MORE_PROCESSING_REQUIRED stops completion
// here, so that thread can still read the IRP's status and then free the IRP itself.
NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PowerPolicy::PowerPolicy(Device& device) : device_(device) {
    // A kernel mutex, because runWork holds it while it blocks on the power IRP's completion.
    KeInitializeMutex(&transitionLock_, 0);
    // Made by a driver after the start (or during its prepare, when the
    // start's end tells it).
    started_ = device.stage() == Device::Stage::Started;
}

// Returns at once once the timer exists. Otherwise it creates the timer, then the work item, both
// parented to the device with a PolicyLink context. If the work item fails, the timer is deleted
// so no half-made pair is stored. Both handles are published together under mutex_.
NTSTATUS PowerPolicy::makeObjects() {
    {
        std::lock_guard lk(mutex_);
        if (timer_ != nullptr) return STATUS_SUCCESS;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PolicyLink);
    attributes.ParentObject = &device_;
    WDF_TIMER_CONFIG timerConfig;
    WDF_TIMER_CONFIG_INIT(&timerConfig, &timerFired);
    // The callbacks synchronise through mutex_ themselves.
    timerConfig.AutomaticSerialization = FALSE;
    WDFTIMER timer = nullptr;
    NTSTATUS status = WdfTimerCreate(&timerConfig, &attributes, &timer);
    if (!NT_SUCCESS(status)) return status;
    WDF_WORKITEM_CONFIG workConfig;
    WDF_WORKITEM_CONFIG_INIT(&workConfig, &work);
    workConfig.AutomaticSerialization = FALSE;
    WDFWORKITEM workItem = nullptr;
    status = WdfWorkItemCreate(&workConfig, &attributes, &workItem);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(timer);
        return status;
    }
    // Linked before the handles are published; restartTimer will not start a timer until timer_ is
    // set.
    policyLink(timer)->policy = this;
    policyLink(workItem)->policy = this;
    std::lock_guard lk(mutex_);
    timer_ = timer;
    workItem_ = workItem;
    return STATUS_SUCCESS;
}

// Rejects a wrong Size, an out-of-range IdleCaps, D0, and any state past D3 other than
// PowerDeviceMaximum. Objects are made before the settings are stored, so a creation failure
// leaves the old settings in place.
NTSTATUS PowerPolicy::assignIdle(const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& settings) {
    if (settings.Size != sizeof(settings) || settings.IdleCaps < IdleCannotWakeFromS0 ||
        settings.IdleCaps > IdleUsbSelectiveSuspend || settings.DxState == PowerDeviceD0 ||
        (settings.DxState > PowerDeviceD3 && settings.DxState != PowerDeviceMaximum)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (settings.IdleCaps == IdleUsbSelectiveSuspend && !device_.selectiveSuspendSupported()) {
        return STATUS_POWER_STATE_INVALID;
    }
    NTSTATUS status = makeObjects();
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard lk(mutex_);
        idle_ = settings;
        if (idle_.DxState == PowerDeviceMaximum) {
            // PowerDeviceMaximum resolves to D3 for IdleCannotWakeFromS0 and to D2 for the other
            // caps.
            idle_.DxState = settings.IdleCaps == IdleCannotWakeFromS0 ? PowerDeviceD3 : PowerDeviceD2;
        }
        if (idle_.IdleTimeout == IdleTimeoutDefaultValue) idle_.IdleTimeout = kIdleTimeoutDefaultMs;
        idleAssigned_ = true;
    }
    // Restarts the countdown so a new timeout takes effect at once.
    restartTimer();
    return STATUS_SUCCESS;
}

// Only stores the settings. wake_ is read only in beforePowerDown for system sleep, so no objects
// or timer are needed here.
NTSTATUS PowerPolicy::assignWake(const WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS& settings) {
    if (settings.Size != sizeof(settings) || settings.DxState == PowerDeviceD0 ||
        (settings.DxState > PowerDeviceD3 && settings.DxState != PowerDeviceMaximum)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lk(mutex_);
    wake_ = settings;
    wakeAssigned_ = true;
    return STATUS_SUCCESS;
}

// Reads the flags without locking; every caller already holds mutex_.
bool PowerPolicy::idleEnabled() const { return idleAssigned_ && idle_.Enabled != WdfFalse && !gone_; }

WDF_POWER_DEVICE_STATE PowerPolicy::idleTarget() const {
    std::lock_guard lk(mutex_);
    return wdfState(idle_.DxState);
}

// The due time is negative, meaning relative, in 100 ns units: IdleTimeout 5000 ms gives
// -50,000,000. Clearing timerDue_ keeps an earlier expiry from taking the device down. Nothing
// starts while idleDown_ is set; afterPowerUp restarts the timer then.
void PowerPolicy::restartTimer() {
    LONGLONG due = 0;
    WDFTIMER timer = nullptr;
    {
        std::lock_guard lk(mutex_);
        if (!idleEnabled() || idleDown_ || timer_ == nullptr) return;
        due = -LONGLONG(idle_.IdleTimeout) * 10'000;
        timerDue_ = false;
        timer = timer_;
    }
    WdfTimerStart(timer, due);
}

void PowerPolicy::activity() {
    bool wake = false;
    WDFWORKITEM workItem = nullptr;
    {
        std::lock_guard lk(mutex_);
        if (!idleEnabled()) return;
        timerDue_ = false;
        // Lets afterPowerDown bring the device straight back if a request raced the transition
        // down.
        if (idleTransitionRunning_) activityDuringTransition_ = true;
        // Only the first request after going idle queues a power-up. Later ones see powerUpWanted_
        // until runWork clears it.
        if (idleDown_ && !powerUpWanted_) {
            powerUpWanted_ = true;
            wake = true;
        }
        workItem = workItem_;
    }
    if (wake) {
        WdfWorkItemEnqueue(workItem);
    } else {
        restartTimer();
    }
}

// Never sends the IRP from the timer callback. It marks the timeout due and leaves the decision to
// the work item at passive level.
void PowerPolicy::timerFired(WDFTIMER timer) {
    PowerPolicy* self = policyLink(timer)->policy;
    WDFWORKITEM workItem = nullptr;
    {
        std::lock_guard lk(self->mutex_);
        if (!self->idleEnabled() || self->idleDown_) return;
        self->timerDue_ = true;
        workItem = self->workItem_;
    }
    WdfWorkItemEnqueue(workItem);
}

void PowerPolicy::work(WDFWORKITEM workItem) { policyLink(workItem)->policy->runWork(); }

// Passive level, one at a time: brings an idle device back, or takes an
// idle one down, each as a device power IRP through the whole stack.
void PowerPolicy::runWork() {
    // Serialises this transition with the Plug and Play and other power IRPs for the device. The
    // flags are read only after the lock is taken, so they reflect the result of any previous
    // transition.
    KeWaitForSingleObject(&transitionLock_, Executive, KernelMode, FALSE, nullptr);
    bool up = false;
    bool down = false;
    DEVICE_POWER_STATE idleState = PowerDeviceD3;
    {
        std::lock_guard lk(mutex_);
        idleState = idle_.DxState;
        if (!gone_ && started_) {
            up = idleDown_ && powerUpWanted_;
            // Goes down only if the timeout is still due after the wait: activity() or
            // restartTimer may have cleared it meanwhile.
            down = !idleDown_ && timerDue_ && idleEnabled() && device_.inD0();
        }
        // Cleared even when gone or not started, so stale requests are dropped rather than
        // replayed later.
        powerUpWanted_ = false;
        timerDue_ = false;
    }
    bool busy = false;
    if (up) {
        sendDevicePower(PowerDeviceD0);
    } else if (down) {
        if (device_.powerManagedQueuesIdle()) {
            // Marks the IRP as idle-caused, so beforePowerDown arms wake from S0 and
            // afterPowerDown sets idleDown_.
            idleTransitionRunning_ = true;
            sendDevicePower(idleState);
            idleTransitionRunning_ = false;
        }
        // Busy, or the wake signal could not be armed: idle time again.
        busy = !idleDown_;
    }
    KeReleaseMutex(&transitionLock_, FALSE);
    if (busy) restartTimer();
}

// Builds a set-power IRP for the device's own stack and waits for it. The top device is referenced
// so it cannot go away mid-call. The completion routine is set for success, error and cancel, so
// the wait always ends; the result is read from IoStatus rather than from IoCallDriver.
NTSTATUS PowerPolicy::sendDevicePower(DEVICE_POWER_STATE state) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device_.pdo());
    // One stack location per driver in the attached stack. The IRP has no location of its own, so
    // the next location is the one filled in.
    PIRP irp = IoAllocateIrp(CHAR(top->StackSize), FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_SET_POWER;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State.DeviceState = state;
    next->Parameters.Power.ShutdownType = PowerActionNone;
    IoSetCompletionRoutine(irp, &signalDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// Wake from S0 is armed only for an idle transition whose caps allow waking. Wake from Sx is armed
// only for system sleep with wake enabled. An S0 arm failure returns its status, while an Sx arm
// failure only leaves armedSx_ false. The recorded flags tell disarm which disarm callbacks to
// call.
NTSTATUS PowerPolicy::beforePowerDown(bool systemSleep) {
    const WDF_POWER_POLICY_EVENT_CALLBACKS* callbacks = device_.init().powerPolicyCallbacks.get();
    bool armS0 = false;
    bool armSx = false;
    {
        std::lock_guard lk(mutex_);
        armS0 = idleTransitionRunning_ && idle_.IdleCaps != IdleCannotWakeFromS0;
        armSx = systemSleep && wakeAssigned_ && wake_.Enabled != WdfFalse;
    }
    if (armS0 && callbacks != nullptr && callbacks->EvtDeviceArmWakeFromS0 != nullptr) {
        // A device that cannot be armed stays in D0 (not a failure of the device).
        const NTSTATUS status = callbacks->EvtDeviceArmWakeFromS0(&device_);
        if (!NT_SUCCESS(status)) return status;
    }
    if (armSx && callbacks != nullptr && callbacks->EvtDeviceArmWakeFromSx != nullptr &&
        !NT_SUCCESS(callbacks->EvtDeviceArmWakeFromSx(&device_))) {
        armSx = false;  // sleeps without its wake signal
    }
    std::lock_guard lk(mutex_);
    armedS0_ = armS0;
    armedSx_ = armSx;
    return STATUS_SUCCESS;
}

// Only idle transitions change idle state here.
void PowerPolicy::afterPowerDown() {
    if (!idleTransitionRunning_) return;
    bool wake = false;
    {
        std::lock_guard lk(mutex_);
        idleDown_ = true;
        // A request that came while the device went down waits in a paused
        // queue: the device comes back for it at once.
        wake = std::exchange(activityDuringTransition_, false) || !device_.powerManagedQueuesIdle();
        powerUpWanted_ = powerUpWanted_ || wake;
    }
    if (wake) WdfWorkItemEnqueue(workItem_);  // made before any transition
}

// Each armed signal is disarmed once, because the flags are exchanged to false. Clearing idleDown_
// lets restartTimer run again.
void PowerPolicy::disarm() {
    const WDF_POWER_POLICY_EVENT_CALLBACKS* callbacks = device_.init().powerPolicyCallbacks.get();
    bool s0 = false;
    bool sx = false;
    {
        std::lock_guard lk(mutex_);
        s0 = std::exchange(armedS0_, false);
        sx = std::exchange(armedSx_, false);
        idleDown_ = false;
    }
    if (s0 && callbacks != nullptr && callbacks->EvtDeviceDisarmWakeFromS0 != nullptr) {
        callbacks->EvtDeviceDisarmWakeFromS0(&device_);
    }
    if (sx && callbacks != nullptr && callbacks->EvtDeviceDisarmWakeFromSx != nullptr) {
        callbacks->EvtDeviceDisarmWakeFromSx(&device_);
    }
}

void PowerPolicy::afterPowerUp() { restartTimer(); }

// Clears gone_ so idleEnabled can be true again after an earlier leaving().
void PowerPolicy::started() {
    {
        std::lock_guard lk(mutex_);
        gone_ = false;
        started_ = true;
    }
    restartTimer();
}

// The cleared flags make any work item already queued do nothing. The timer is stopped without
// waiting for a running callback, which then finds gone_ set and returns.
void PowerPolicy::leaving() {
    {
        std::lock_guard lk(mutex_);
        gone_ = true;
        started_ = false;
        timerDue_ = false;
        powerUpWanted_ = false;
    }
    WDFTIMER timer = nullptr;
    {
        std::lock_guard lk(mutex_);
        timer = timer_;
    }
    if (timer != nullptr) WdfTimerStop(timer, FALSE);
    // A device leaving from its idle state gives its wake signal up.
    disarm();
}

}  // namespace wdf
