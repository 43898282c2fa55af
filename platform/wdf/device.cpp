/*
 * Implements the framework device: it takes the Plug and Play, power, create, cleanup, close and
 * I/O IRPs of its WDM device object and turns them into the driver's callbacks and queue
 * deliveries. WdfDeviceCreate makes the WDM object and either attaches it to a stack or makes it
 * its own physical object for a child. It then stores the Device pointer in the device extension,
 * where Device::of finds it. Start forwards down first, then prepares hardware, enters D0 and
 * starts self-managed I/O. Stop, surprise removal, remove and power-down all pass through
 * leaveWorkingState. Those transitions, and start, hold the power policy's transition lock through
 * TransitionHold. They share stage_, inD0_, hardwarePrepared_ and selfManagedIoStarted_.
 */
#include "platform/wdf/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "platform/core/unicode.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/verifier.h"
#include "platform/wdf/allocation_faults.h"
#include "platform/wdf/child_list.h"
#include "platform/wdf/pdo.h"
#include "platform/wdf/power_policy_state.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"

namespace wdf {

namespace {

// The power policy's transition lock, when the device has a policy: its
// idle transitions and the Plug and Play manager's never overlap.
class TransitionHold {
public:
    // A device without a policy takes no lock; otherwise the wait has no timeout, and the
    // destructor releases the lock, so it covers exactly the scope of the hold object.
    explicit TransitionHold(PowerPolicy* policy) : policy_(policy) {
        if (policy_ != nullptr) KeWaitForSingleObject(policy_->transitionLock(), Executive, KernelMode, FALSE, nullptr);
    }
    ~TransitionHold() {
        if (policy_ != nullptr) KeReleaseMutex(policy_->transitionLock(), FALSE);
    }
    TransitionHold(const TransitionHold&) = delete;
    TransitionHold& operator=(const TransitionHold&) = delete;

private:
    PowerPolicy* policy_;
};

}  // namespace

// Repeated calls give the same policy: once one exists it is returned, and a new one is owned by
// the device through powerPolicyOwned_.
PowerPolicy* Device::makePowerPolicy() {
    if (PowerPolicy* policy = powerPolicy()) return policy;
    powerPolicyOwned_ = std::make_shared<PowerPolicy>(*this);
    powerPolicy_ = powerPolicyOwned_.get();
    return powerPolicyOwned_.get();
}

// An explicit WdfTrue or WdfFalse in the init wins; with WdfUseDefault the device owns its power
// policy only when it is neither a filter nor a PDO.
bool Device::powerPolicyOwner() const {
    if (init_.powerPolicyOwner != WdfUseDefault) return init_.powerPolicyOwner == WdfTrue;
    return !init_.filter && !isPdo();
}

bool Device::powerManagedQueuesIdle() {
    // The loop runs over a copy of queues_, so a change to the vector during it cannot invalidate
    // the iteration; queues that are not power-managed never keep the device busy.
    for (Queue* queue : std::vector<Queue*>(queues_)) {
        if (queue->powerManaged() && (queue->waiting() != 0 || queue->inDriver() != 0)) return false;
    }
    return true;
}
namespace {

// Completion routine of forwardAndWait: STATUS_MORE_PROCESSING_REQUIRED stops completion, so the
// IRP stays with the waiting caller, which completes it itself afterwards.
NTSTATUS signalOnReturn(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The framework file object of a WDM one (kept in FsContext2, which the
// framework reserves for itself).
FileObject* fileOf(PFILE_OBJECT wdm) { return wdm ? static_cast<FileObject*>(wdm->FsContext2) : nullptr; }

constexpr ULONG kBusAnswerTag = MakeTag("WdfB");

}  // namespace

// For a child, WdfDeviceCreate has set init.pdo to the new object before this runs, so pdo_ is the
// child's own device object.
Device::Device(Driver* driver, const DeviceInit& init, PDEVICE_OBJECT fdo, PDEVICE_OBJECT lower,
               const WDF_OBJECT_ATTRIBUTES* attributes)
    // A static child goes with its parent; a child list deletes its own.
    : Object("device",
             init.allocatedForStaticChild ? static_cast<Object*>(init.pdoSettings->parent) : driver, attributes),
      driver_(driver),
      init_(init),
      fdo_(fdo),
      lower_(lower),
      pdo_(init.pdo) {}

// Only a PDO has a parent, taken from its PDO settings; every other device answers null.
Device* Device::parentDevice() const { return isPdo() ? init_.pdoSettings->parent : nullptr; }

bool Device::mayForwardToParent() const { return isPdo() && init_.pdoSettings->forwardToParent; }

// The extension holds just the Device pointer that WdfDeviceCreate stores right after
// IoCreateDevice; this must not run on an object before that store.
Device* Device::of(PDEVICE_OBJECT wdm) { return *static_cast<Device**>(wdm->DeviceExtension); }

km::PoolOwner* Device::poolOwner() const { return fdo_->poolOwner; }

void Device::addQueue(Queue* queue) { queues_.push_back(queue); }

// Only a child whose parent is this device is accepted, and a second add of the same child answers
// STATUS_OBJECT_NAME_EXISTS without changing the list.
NTSTATUS Device::addStaticChild(Device* child) {
    if (child == nullptr || child->parentDevice() != this) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard lk(childrenMutex_);
        if (std::find(staticChildren_.begin(), staticChildren_.end(), child) != staticChildren_.end()) {
            return STATUS_OBJECT_NAME_EXISTS;
        }
        staticChildren_.push_back(child);
    }
    // Reported at the next enumeration (the one after start, for a child
    // added at device add).
    return STATUS_SUCCESS;
}

void Device::forgetStaticChild(Device* child) {
    std::lock_guard lk(childrenMutex_);
    std::erase(staticChildren_, child);
}

// A copy taken under the lock, so answerBusRelations can walk it while another thread adds or
// forgets a child.
std::vector<Device*> Device::staticChildren() {
    std::lock_guard lk(childrenMutex_);
    return staticChildren_;
}

// The children reported by the drivers above (a bus's own) and then the
// static ones, in one new list.
NTSTATUS Device::answerBusRelations(PIRP irp) {
    // The child list's answer comes pool-allocated with each device referenced; if it cannot be
    // allocated, the IRP is completed here with STATUS_INSUFFICIENT_RESOURCES instead of going
    // down.
    PDEVICE_RELATIONS listed = nullptr;
    if (childList_ != nullptr) {
        listed = childList_->reportRelations();
        if (listed == nullptr) return completeIrp(irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
    }
    std::vector<Device*> children = staticChildren();
    // With nothing of its own to add, the device leaves the IRP as it came and passes it down.
    if (listed == nullptr && children.empty()) return passDown(irp);
    // Relations already in the IRP count only when its status is a success. With 2 there, 3 from
    // the list and 1 static child, count is 6, in that order.
    auto* above = NT_SUCCESS(irp->IoStatus.Status) ? reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information)
                                                   : nullptr;
    const ULONG kept = above != nullptr ? above->Count : 0;
    const ULONG fromList = listed != nullptr ? listed->Count : 0;
    const auto count = ULONG(kept + fromList + children.size());
    auto* relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, deviceRelationsSize(count), kBusAnswerTag));
    // On failure the references reportRelations took are given back and its block freed; the
    // relations already in the IRP are left as they were.
    if (relations == nullptr) {
        if (listed != nullptr) {
            for (ULONG i = 0; i < fromList; ++i) ObDereferenceObject(listed->Objects[i]);
            ExFreePool(listed);
        }
        return completeIrp(irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
    }
    relations->Count = count;
    ULONG next = 0;
    // Entries from the IRP and from the list move over with the references they already carry;
    // only the static children get a fresh reference below.
    for (ULONG i = 0; i < kept; ++i) relations->Objects[next++] = above->Objects[i];
    for (ULONG i = 0; i < fromList; ++i) relations->Objects[next++] = listed->Objects[i];
    for (Device* child : children) {
        ObReferenceObject(child->wdm());
        relations->Objects[next++] = child->wdm();
    }
    // Both old blocks are freed once copied, and only the new one goes down in the IRP, with its
    // status set to success.
    if (above != nullptr) ExFreePool(above);
    if (listed != nullptr) ExFreePool(listed);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return passDown(irp);
}

void Device::setPnpCapabilities(const WDF_DEVICE_PNP_CAPABILITIES& capabilities) {
    std::lock_guard lk(capabilitiesMutex_);
    pnpCapabilities_ = capabilities;
}

void Device::applyPnpCapabilities(DEVICE_CAPABILITIES& answer) {
    std::lock_guard lk(capabilitiesMutex_);
    const WDF_DEVICE_PNP_CAPABILITIES& c = pnpCapabilities_;
    // A tri-state overrides the bus's answer only when it is not WdfUseDefault: WdfTrue writes 1,
    // WdfFalse writes 0.
    auto apply = [](WDF_TRI_STATE state, auto set) {
        if (state != WdfUseDefault) set(state == WdfTrue ? 1u : 0u);
    };
    apply(c.LockSupported, [&](ULONG v) { answer.LockSupported = v; });
    apply(c.EjectSupported, [&](ULONG v) { answer.EjectSupported = v; });
    apply(c.Removable, [&](ULONG v) { answer.Removable = v; });
    apply(c.DockDevice, [&](ULONG v) { answer.DockDevice = v; });
    apply(c.UniqueID, [&](ULONG v) { answer.UniqueID = v; });
    apply(c.SilentInstall, [&](ULONG v) { answer.SilentInstall = v; });
    apply(c.SurpriseRemovalOK, [&](ULONG v) { answer.SurpriseRemovalOK = v; });
    apply(c.HardwareDisabled, [&](ULONG v) { answer.HardwareDisabled = v; });
    apply(c.NoDisplayInUI, [&](ULONG v) { answer.NoDisplayInUI = v; });
    // A value of 0xFFFFFFFF leaves the bus's Address or UINumber in place; any other value
    // replaces it.
    if (c.Address != 0xFFFFFFFF) answer.Address = c.Address;
    if (c.UINumber != 0xFFFFFFFF) answer.UINumber = c.UINumber;
}

IoTarget* Device::defaultTarget() {
    // Made on first use over the lower device; later calls return the same target.
    if (defaultTarget_ == nullptr) defaultTarget_ = new IoTarget(this, lower_);
    return defaultTarget_;
}

void Device::removeQueue(Queue* queue) {
    // The queue is taken out of every place queueFor looks, so no IRP is routed to it afterwards.
    std::erase(queues_, queue);
    if (defaultQueue_ == queue) defaultQueue_ = nullptr;
    for (auto& slot : dispatchQueues_) {
        if (slot == queue) slot = nullptr;
    }
}

NTSTATUS Device::setDispatchQueue(UCHAR majorFunction, Queue* queue) {
    // A major function beyond IRP_MJ_MAXIMUM_FUNCTION, a null queue, or another device's queue is
    // refused; a later call for the same major replaces the earlier queue.
    if (majorFunction > IRP_MJ_MAXIMUM_FUNCTION || queue == nullptr || queue->device() != this) {
        return STATUS_INVALID_PARAMETER;
    }
    dispatchQueues_[majorFunction] = queue;
    return STATUS_SUCCESS;
}

// A queue set for the major function wins, otherwise the default queue, which may be null.
Queue* Device::queueFor(UCHAR majorFunction) {
    if (dispatchQueues_[majorFunction] != nullptr) return dispatchQueues_[majorFunction];
    return defaultQueue_;
}

// Returns the status it was given, since the IRP must not be read once IoCompleteRequest has run.
NTSTATUS Device::completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Sends the IRP down and, when it pends, waits for the completion routine and reads the lower
// drivers' status. Either way the IRP comes back to the caller still uncompleted, and the caller
// must complete it.
NTSTATUS Device::forwardAndWait(PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Copied rather than skipped, so the next location can carry the completion routine.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &signalOnReturn, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower_, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS Device::passDown(PIRP irp) {
    // Skipping hands this driver's stack location to the lower driver; the IRP must not be touched
    // after IoCallDriver.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower_, irp);
}

// A failing D0 entry returns before wake is disarmed or any queue powered up, leaving inD0_ false.
NTSTATUS Device::enterD0(WDF_POWER_DEVICE_STATE previous) {
    if (init_.pnpPower.EvtDeviceD0Entry != nullptr) {
        NTSTATUS status = init_.pnpPower.EvtDeviceD0Entry(this, previous);
        if (!NT_SUCCESS(status)) return status;
    }
    // Back in D0, a wake signal armed for the way down is given up before
    // requests flow again.
    if (PowerPolicy* policy = powerPolicy()) policy->disarm();
    inD0_ = true;
    // Only power-managed queues resume, as they are the only ones leaveWorkingState stops.
    for (Queue* queue : std::vector<Queue*>(queues_)) {
        if (queue->powerManaged()) queue->powerUp();
    }
    return STATUS_SUCCESS;
}

NTSTATUS Device::start() {
    // The first start reports D3Final to D0 entry and runs SelfManagedIoInit; a start after a stop
    // reports D3 and runs SelfManagedIoRestart. selfManagedIoStarted_ turns true after the first
    // start even if init failed.
    const bool firstStart = !selfManagedIoStarted_;
    if (init_.pnpPower.EvtDevicePrepareHardware != nullptr) {
        NTSTATUS status = init_.pnpPower.EvtDevicePrepareHardware(this, nullptr, nullptr);
        if (!NT_SUCCESS(status)) {
            // Release follows a failed prepare, so the driver undoes what it did.
            if (init_.pnpPower.EvtDeviceReleaseHardware != nullptr) init_.pnpPower.EvtDeviceReleaseHardware(this, nullptr);
            stage_ = Stage::Failed;
            return status;
        }
    }
    hardwarePrepared_ = true;
    NTSTATUS status = enterD0(firstStart ? WdfPowerDeviceD3Final : WdfPowerDeviceD3);
    if (!NT_SUCCESS(status)) {
        // The hardware is released and hardwarePrepared_ cleared, so a later leaveWorkingState
        // does not release it a second time.
        if (init_.pnpPower.EvtDeviceReleaseHardware != nullptr) init_.pnpPower.EvtDeviceReleaseHardware(this, nullptr);
        hardwarePrepared_ = false;
        stage_ = Stage::Failed;
        return status;
    }
    if (firstStart) {
        if (init_.pnpPower.EvtDeviceSelfManagedIoInit != nullptr) {
            status = init_.pnpPower.EvtDeviceSelfManagedIoInit(this);
        }
        selfManagedIoStarted_ = true;
    } else if (init_.pnpPower.EvtDeviceSelfManagedIoRestart != nullptr) {
        status = init_.pnpPower.EvtDeviceSelfManagedIoRestart(this);
    }
    // If self-managed init or restart fails the stage becomes Failed with the device still in D0
    // and its hardware prepared; interfaces are enabled and the policy told only on success.
    stage_ = NT_SUCCESS(status) ? Stage::Started : Stage::Failed;
    if (NT_SUCCESS(status)) {
        enableInterfaces(true);
        if (PowerPolicy* policy = powerPolicy()) policy->started();
    }
    return status;
}

// With release, as for stop, surprise removal and remove, interfaces are disabled, the policy told
// and hardware released. Without it, as for a device power-down, only the D0 exit runs, and a
// later D0 IRP can re-enter. When not in D0 the D0 steps are skipped, so a second call releases
// only what is left.
void Device::leaveWorkingState(WDF_POWER_DEVICE_STATE target, bool release) {
    // Applications stop finding the device before it stops working.
    if (release) enableInterfaces(false);
    if (PowerPolicy* policy = powerPolicy(); policy != nullptr && release) policy->leaving();
    if (inD0_) {
        if (selfManagedIoStarted_ && init_.pnpPower.EvtDeviceSelfManagedIoSuspend != nullptr) {
            init_.pnpPower.EvtDeviceSelfManagedIoSuspend(this);
        }
        // The device stays in D0 until the requests its power-managed queues
        // delivered are done.
        for (Queue* queue : std::vector<Queue*>(queues_)) {
            if (queue->powerManaged()) queue->powerDownAndDrain();
        }
        if (init_.pnpPower.EvtDeviceD0Exit != nullptr) init_.pnpPower.EvtDeviceD0Exit(this, target);
        inD0_ = false;
    }
    // Clearing hardwarePrepared_ keeps a later call, such as remove after surprise removal, from
    // releasing twice.
    if (release && hardwarePrepared_) {
        if (init_.pnpPower.EvtDeviceReleaseHardware != nullptr) init_.pnpPower.EvtDeviceReleaseHardware(this, nullptr);
        hardwarePrepared_ = false;
    }
}

// Flush and cleanup run only if self-managed I/O ever started; then every queue is purged,
// power-managed or not, before the stage becomes Removed.
void Device::remove() {
    leaveWorkingState(WdfPowerDeviceD3Final, true);
    if (selfManagedIoStarted_) {
        if (init_.pnpPower.EvtDeviceSelfManagedIoFlush != nullptr) init_.pnpPower.EvtDeviceSelfManagedIoFlush(this);
        if (init_.pnpPower.EvtDeviceSelfManagedIoCleanup != nullptr) {
            init_.pnpPower.EvtDeviceSelfManagedIoCleanup(this);
        }
    }
    for (Queue* queue : std::vector<Queue*>(queues_)) queue->purge();
    stage_ = Stage::Removed;
}

NTSTATUS Device::dispatchPnp(PIRP irp) {
    // A PDO's Plug and Play IRPs go to dispatchPdoPnp; the rest of this switch is for function and
    // filter devices.
    if (isPdo()) return dispatchPdoPnp(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            // Only bus relations are answered here; other relation types go down unchanged.
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) return answerBusRelations(irp);
            return passDown(irp);
        case IRP_MN_START_DEVICE: {
            // The lower stack starts first; start() runs under the transition lock only if that
            // succeeded, and the IRP is completed here with the result.
            NTSTATUS status = forwardAndWait(irp);
            if (NT_SUCCESS(status)) {
                TransitionHold hold(powerPolicy());
                status = start();
            }
            return completeIrp(irp, status);
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE: {
            // The driver's callback can veto: a failing status completes the IRP here and it never
            // goes down; otherwise success is set and it is passed down.
            auto callback = stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? init_.pnpPower.EvtDeviceQueryStop
                                                                              : init_.pnpPower.EvtDeviceQueryRemove;
            if (callback != nullptr) {
                NTSTATUS status = callback(this);
                if (!NT_SUCCESS(status)) return completeIrp(irp, status);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown(irp);
        }
        case IRP_MN_STOP_DEVICE: {
            // The hold ends at the closing brace, so the lock is released before the IRP goes
            // down.
            TransitionHold hold(powerPolicy());
            leaveWorkingState(WdfPowerDeviceD3, true);
            stage_ = Stage::Stopped;
        }
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown(irp);
        case IRP_MN_QUERY_CAPABILITIES: {
            // The bus answers first; the driver's own capabilities go on top.
            NTSTATUS status = forwardAndWait(irp);
            // The bus answers first; the driver's capabilities are applied only over a successful
            // answer.
            PDEVICE_CAPABILITIES answer = stack->Parameters.DeviceCapabilities.Capabilities;
            if (NT_SUCCESS(status) && answer != nullptr) applyPnpCapabilities(*answer);
            return completeIrp(irp, status, irp->IoStatus.Information);
        }
        case IRP_MN_SURPRISE_REMOVAL: {
            TransitionHold hold(powerPolicy());
            // The stage changes before the driver's callback, so from here creates get
            // STATUS_DELETE_PENDING and power-managed queues refuse new requests.
            stage_ = Stage::SurpriseRemoved;
            if (init_.pnpPower.EvtDeviceSurpriseRemoval != nullptr) init_.pnpPower.EvtDeviceSurpriseRemoval(this);
            leaveWorkingState(WdfPowerDeviceD3Final, true);
        }
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown(irp);
        case IRP_MN_REMOVE_DEVICE: {
            {
                // The device's own teardown runs under the lock, which is released before the
                // child list is removed and the IRP goes down. The IRP goes down before
                // IoDetachDevice while lower_ is still attached, and destroy comes last; nothing
                // of this Device may be used after it.
                TransitionHold hold(powerPolicy());
                remove();
            }
            if (childList_ != nullptr) childList_->removeAll();
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = passDown(irp);
            IoDetachDevice(lower_);
            destroy();
            return status;
        }
        default:
            return passDown(irp);
    }
}

NTSTATUS Device::dispatchPower(PIRP irp) {
    if (isPdo()) return dispatchPdoPower(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only device set-power IRPs are handled; system power, query power and other minors go down
    // unchanged.
    if (stack->MinorFunction != IRP_MN_SET_POWER || stack->Parameters.Power.Type != DevicePowerState) {
        return passDown(irp);
    }
    PowerPolicy* policy = powerPolicy();
    TransitionHold hold(policy);
    // The D0 IRP goes down first. D0 entry runs only if the device left D0 with its hardware still
    // prepared. Previous is the policy's idle target after an idle power-down, otherwise D3.
    // Restart and afterPowerUp follow only on success.
    if (stack->Parameters.Power.State.DeviceState == PowerDeviceD0) {
        NTSTATUS status = forwardAndWait(irp);
        if (NT_SUCCESS(status) && !inD0_ && hardwarePrepared_) {
            const bool fromIdle = policy != nullptr && policy->idleDown();
            status = enterD0(fromIdle ? policy->idleTarget() : WdfPowerDeviceD3);
            if (NT_SUCCESS(status) && selfManagedIoStarted_ && init_.pnpPower.EvtDeviceSelfManagedIoRestart) {
                status = init_.pnpPower.EvtDeviceSelfManagedIoRestart(this);
            }
            if (NT_SUCCESS(status) && policy != nullptr) policy->afterPowerUp();
        }
        return completeIrp(irp, status);
    }
    // beforePowerDown is asked only while the device is in D0; power-down passes release as false,
    // so the hardware stays prepared for the next D0.
    const bool idle = policy != nullptr && policy->idleTransition();
    if (policy != nullptr && inD0_) {
        // A device whose wake signal cannot be armed stays in D0.
        const NTSTATUS armed = policy->beforePowerDown(!idle);
        if (!NT_SUCCESS(armed)) return completeIrp(irp, armed);
    }
    leaveWorkingState(idle ? policy->idleTarget() : WdfPowerDeviceD3, false);
    if (policy != nullptr) policy->afterPowerDown();
    irp->IoStatus.Status = STATUS_SUCCESS;
    return passDown(irp);
}

// The framework file object goes in FsContext2 before any callback, so fileOf finds it on later
// IRPs. Without EvtDeviceFileCreate a filter passes the create down and others succeed it. With
// one, the IRP pends and the driver completes the Request.
NTSTATUS Device::dispatchCreate(PIRP irp) {
    PFILE_OBJECT wdm = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (wdm == nullptr) return completeIrp(irp, STATUS_INVALID_PARAMETER);
    if (stage_ == Stage::SurpriseRemoved || stage_ == Stage::Removed) return completeIrp(irp, STATUS_DELETE_PENDING);
    auto* file = new FileObject(this, wdm, init_.hasFileAttributes ? &init_.fileAttributes : nullptr);
    wdm->FsContext2 = file;
    if (init_.fileConfig.EvtDeviceFileCreate == nullptr) {
        if (isFilter()) return passDown(irp);
        return completeIrp(irp, STATUS_SUCCESS);
    }
    IoMarkIrpPending(irp);
    auto* request = new Request(this, irp, file);
    init_.fileConfig.EvtDeviceFileCreate(this, request, file);
    return STATUS_PENDING;
}

void Device::createFinished(FileObject* file, NTSTATUS status) {
    // The link is cleared before destroy, so fileOf does not hand out a destroyed object on a
    // later IRP.
    if (!NT_SUCCESS(status) && file != nullptr) {
        file->wdm()->FsContext2 = nullptr;
        file->destroy();
    }
}

NTSTATUS Device::dispatchCleanupClose(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    FileObject* file = fileOf(stack->FileObject);
    // Cleanup only informs the driver; close informs it, then unlinks and destroys the file
    // object. A filter passes both down, other devices complete them with success.
    if (stack->MajorFunction == IRP_MJ_CLEANUP) {
        if (file != nullptr && init_.fileConfig.EvtFileCleanup != nullptr) init_.fileConfig.EvtFileCleanup(file);
    } else if (file != nullptr) {
        if (init_.fileConfig.EvtFileClose != nullptr) init_.fileConfig.EvtFileClose(file);
        stack->FileObject->FsContext2 = nullptr;
        file->destroy();
    }
    if (isFilter()) return passDown(irp);
    return completeIrp(irp, STATUS_SUCCESS);
}

NTSTATUS Device::dispatchIo(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Queue* queue = queueFor(stack->MajorFunction);
    // The caller-context callback only takes device control and internal device control, and gets
    // the request before any queue, even when no queue serves that major.
    const bool callerContext = init_.inCallerContext != nullptr &&
                               (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
                                stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL);
    // With no queue and no caller-context path, a filter passes the IRP down and other devices
    // fail it with STATUS_INVALID_DEVICE_REQUEST.
    if (queue == nullptr && !callerContext) {
        if (isFilter()) return passDown(irp);
        return completeIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    // From here the IRP is finished only through its Request: a refused enqueue completes the
    // request with that status, and dispatch still returns STATUS_PENDING, matching
    // IoMarkIrpPending.
    IoMarkIrpPending(irp);
    auto* request = new Request(this, irp, fileOf(stack->FileObject));
    if (callerContext) {
        init_.inCallerContext(this, request);
        return STATUS_PENDING;
    }
    NTSTATUS status = enqueue(request);
    if (!NT_SUCCESS(status)) request->complete(status, 0, "a request the device cannot take");
    return STATUS_PENDING;
}

NTSTATUS Device::enqueue(Request* request) {
    Queue* queue = queueFor(IoGetCurrentIrpStackLocation(request->irp())->MajorFunction);
    if (queue == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Power-managed queues refuse requests once the device is surprise removed or removed; queues
    // not power-managed keep taking them.
    if (queue->powerManaged() && (stage_ == Stage::SurpriseRemoved || stage_ == Stage::Removed)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    const NTSTATUS status = queue->enqueue(request);
    // Queued first: a device idle in a low-power state comes back for it.
    if (PowerPolicy* policy = powerPolicy(); policy != nullptr && queue->powerManaged() && NT_SUCCESS(status)) {
        policy->activity();
    }
    return status;
}

// The 64 latest retired requests stay referenced; the 65th pushes out the oldest, whose reference
// is given back outside the lock.
void Device::retire(Request* request) {
    constexpr std::size_t kKept = 64;
    Request* evicted = nullptr;
    {
        std::lock_guard lk(retiredMutex_);
        retired_.push_back(request);
        if (retired_.size() > kKept) {
            evicted = retired_.front();
            retired_.pop_front();
        }
    }
    if (evicted != nullptr) evicted->dereference();
}

// The retired requests' references go back first, a static child leaves its parent's list, and the
// WDM device object is deleted last.
void Device::teardown() {
    std::deque<Request*> retired;
    {
        std::lock_guard lk(retiredMutex_);
        retired.swap(retired_);
    }
    for (Request* request : retired) request->dereference();
    if (init_.allocatedForStaticChild) parentDevice()->forgetStaticChild(this);
    IoDeleteDevice(fdo_);
}

}  // namespace wdf

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device) {
    // PASSIVE_LEVEL only. On success the init passes to the framework and *DeviceInit becomes
    // null; on any failure before that the caller still holds it.
    km::verifier::requirePassive("WdfDeviceCreate");
    if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr) return STATUS_INVALID_PARAMETER;
    wdf::DeviceInit& init = **DeviceInit;
    const std::shared_ptr<wdf::PdoSettings> child = init.pdoSettings;
    // The Plug and Play manager cannot place a child without its IDs.
    if (child != nullptr && (child->deviceId.empty() || child->instanceId.empty())) return STATUS_INVALID_DEVICE_STATE;
    // When frameworkAllocationRefused answers true for the device tag, creation fails before any
    // object is made.
    if (wdf::frameworkAllocationRefused(wdf::kDeviceAllocationTag)) return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT fdo = nullptr;
    const ULONG characteristics = init.characteristics | (child != nullptr ? FILE_AUTOGENERATED_DEVICE_NAME : 0);
    NTSTATUS status = IoCreateDevice(init.driver->wdm(), sizeof(wdf::Device*), nullptr, init.deviceType,
                                     characteristics, init.exclusive ? TRUE : FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    // A child is its own physical device object, on no stack.
    PDEVICE_OBJECT lower = nullptr;
    if (child != nullptr) {
        // Set before the Device is built so its pdo_ is the child's own object.
        init.pdo = fdo;
        fdo->securityDescriptor = init.sddl;
        // A request forwarded to the parent goes on down the parent's stack
        // with the IRP the child got: it needs a location for each of them.
        if (child->forwardToParent) fdo->StackSize = CHAR(child->parent->wdm()->StackSize + 1);
    } else {
        lower = IoAttachDeviceToDeviceStack(fdo, init.pdo);
        // On failed attach the new object is deleted and the init stays unconsumed.
        if (lower == nullptr) {
            IoDeleteDevice(fdo);
            return STATUS_NO_SUCH_DEVICE;
        }
    }
    auto* device = new wdf::Device(init.driver, init, fdo, lower, DeviceAttributes);
    *static_cast<wdf::Device**>(fdo->DeviceExtension) = device;
    // Only buffered or direct I/O sets a flag; any other I/O type sets neither.
    if (init.ioType == WdfDeviceIoBuffered) fdo->Flags |= DO_BUFFERED_IO;
    if (init.ioType == WdfDeviceIoDirect) fdo->Flags |= DO_DIRECT_IO;
    // DO_POWER_PAGABLE follows the device below; a child, on no stack, never copies it.
    if (lower != nullptr) fdo->Flags |= lower->Flags & DO_POWER_PAGABLE;
    // The child list is built before DO_DEVICE_INITIALIZING is cleared, so the device is complete
    // by then.
    if (init.childListConfig != nullptr) device->setChildList(new wdf::ChildList(device, *init.childListConfig));
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    init.consumed = true;
    init.created = device;
    if (init.allocatedForStaticChild) delete *DeviceInit;  // WdfPdoInitAllocate's
    *DeviceInit = nullptr;  // the framework owns it now
    *Device = device;
    return STATUS_SUCCESS;
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities) {
    // A null device or null capabilities are ignored without a status.
    if (Device == nullptr || PnpCapabilities == nullptr) return;
    Device->setPnpCapabilities(*PnpCapabilities);
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    // The callbacks are copied, so the caller's structure need not outlive this call.
    DeviceInit->pnpPower = *PnpPowerEventCallbacks;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
    DeviceInit->fileConfig = *FileObjectConfig;
    // Attributes are optional; dispatchCreate passes them to new file objects only when set here.
    if (FileObjectAttributes != nullptr) {
        DeviceInit->fileAttributes = *FileObjectAttributes;
        DeviceInit->hasFileAttributes = true;
    }
}

void WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT DeviceInit,
                                               PFN_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext) {
    DeviceInit->inCallerContext = EvtIoInCallerContext;
}

void WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) { DeviceInit->ioType = IoType; }

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType) { DeviceInit->deviceType = DeviceType; }

void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) {
    // Any nonzero BOOLEAN counts as exclusive.
    DeviceInit->exclusive = IsExclusive != 0;
}

void WdfFdoInitSetFilter(PWDFDEVICE_INIT DeviceInit) { DeviceInit->filter = true; }

void WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit) {
    // The framework frees the init of an add that made no device itself; a
    // static child's init is the driver's to free when it made no device of it.
    if (DeviceInit != nullptr && DeviceInit->allocatedForStaticChild && !DeviceInit->consumed) delete DeviceInit;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) { return Device->wdm(); }

// Null for a child device, which sits on no stack.
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device) { return Device->lower(); }

// For a child, this is its own device object.
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device) { return Device->pdo(); }

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device) { return Device->driver(); }

PDEVICE_OBJECT WdfFdoInitWdmGetPhysicalDevice(PWDFDEVICE_INIT DeviceInit) { return DeviceInit->pdo; }

// Goes through enqueue, so the same queue choice and removal checks apply as for dispatchIo.
NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE Device, WDFREQUEST Request) { return Device->enqueue(Request); }
