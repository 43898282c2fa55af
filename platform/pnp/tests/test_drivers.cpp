/*
 * Implements two simulated WDM drivers for the PnP manager's tests, plus the shared log and
 * per-service settings they consult. The generic driver's AddDevice creates a device, attaches it
 * on the PDO and may register an interface. Its PnP handler logs state-changing IRPs, applies the
 * service's Behaviour (fail, pend, or keep the device on remove) and passes the rest down. The bus
 * driver serves its function device and its child PDOs from one dispatch table, told apart by the
 * extension's kind. It keeps the children in gBusState, which the test changes through busAddChild
 * and busRemoveChild and which the next bus-relations query reports.
 */
#include "platform/pnp/tests/test_drivers.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "platform/core/unicode.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/work_queue.h"
#include "platform/pnp/pnp_api.h"

namespace pt {
namespace {

const ULONG kTag = MakeTag("tpnp");

// Taken by record, takeLog, behaviour and reset; the drivers and bus functions read and change
// gBusState without it.
std::mutex gMutex;
std::vector<std::string> gLog;
// Per-service settings keyed by service name; behaviour() creates a default entry on first lookup.
std::map<std::string, Behaviour> gBehaviours;

// The role a device created here plays; busPnp and busPower dispatch on it.
enum class Kind { Attached, BusFunction, BusChild };

// Lives in each device object's extension, so IoDeleteDevice frees it together with the device;
// only the fields of the device's kind are set.
struct Extension {
    Kind kind;
    PDEVICE_OBJECT lower;  // Attached, BusFunction
    PDEVICE_OBJECT pdo;
    ULONG index;  // BusChild
    bool other;   // BusChild: reports TBUS\OTHER
    bool raw;     // BusChild: RawDeviceOK
    // Symbolic link of the registered interface; without an interface class it is never filled,
    // and START and SURPRISE_REMOVAL then skip the interface by its null Buffer.
    UNICODE_STRING link;
    // Work item and IRP for a START pended by pendStart; startLater takes the IRP and clears the
    // field.
    WORK_QUEUE_ITEM work;
    PIRP pendingStart;
};

// A bus slot: present decides whether the next BusRelations lists it, reportedMissing that a
// report has left it out, and removed that its REMOVE came after that; a null pdo means the slot
// is free.
struct BusChild {
    PDEVICE_OBJECT pdo = nullptr;
    bool present = false;
    bool reportedMissing = false;
    bool removed = false;
};
// The one bus instance; busAddDevice fills it, and the bus's REMOVE and reset() clear it.
struct BusState {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT function = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    BusChild children[4];
};
BusState gBusState;

Extension* extensionOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

// The driver's service name, used both as the log prefix and as the Behaviour key.
std::string serviceOf(PDEVICE_OBJECT device) {
    return core::toUtf8(core::view(device->DriverObject->extension.ServiceKeyName));
}

// Only state-changing minors get a log name; any other minor yields null and is not logged.
const char* shortName(UCHAR minor) {
    switch (minor) {
        case IRP_MN_START_DEVICE: return "START";
        case IRP_MN_QUERY_REMOVE_DEVICE: return "QUERY_REMOVE";
        case IRP_MN_REMOVE_DEVICE: return "REMOVE";
        case IRP_MN_CANCEL_REMOVE_DEVICE: return "CANCEL_REMOVE";
        case IRP_MN_STOP_DEVICE: return "STOP";
        case IRP_MN_QUERY_STOP_DEVICE: return "QUERY_STOP";
        case IRP_MN_CANCEL_STOP_DEVICE: return "CANCEL_STOP";
        case IRP_MN_SURPRISE_REMOVAL: return "SURPRISE_REMOVAL";
        default: return nullptr;  // the queries are not recorded
    }
}

// Completes the IRP here and returns the same status, as a dispatch routine that completes
// synchronously must.
NTSTATUS completeWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Skipping the current stack location lets the lower driver see the same parameters; no completion
// routine runs here.
NTSTATUS passDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extensionOf(device)->lower, irp);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion, so the IRP stays with the waiting
// caller, which must complete it again.
NTSTATUS signalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down, waits for the drivers below, then finishes it here.
NTSTATUS forwardAndWait(PDEVICE_OBJECT device, PIRP irp) {
    // The event lives on this stack frame, so the wait below must end before the function returns.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Set for success, error and cancel alike, so the wait below always ends.
    IoSetCompletionRoutine(irp, &signalEvent, &done, TRUE, TRUE, TRUE);
    IoCallDriver(extensionOf(device)->lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The result of IoCallDriver is ignored; the final status is read after the lower drivers have
    // completed.
    return irp->IoStatus.Status;
}

// Completes a START in order: the lower drivers start first, the interface is enabled only if they
// succeeded, then the IRP is completed with their status.
NTSTATUS finishStart(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status = forwardAndWait(device, irp);
    Extension* extension = extensionOf(device);
    if (NT_SUCCESS(status) && extension->link.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&extension->link, TRUE);
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Work-queue routine for a pended START. pendingStart is cleared before finishing, and the status
// reaches the caller through the IRP, because the dispatch routine already returned
// STATUS_PENDING.
void startLater(PVOID context) {
    auto device = static_cast<PDEVICE_OBJECT>(context);
    PIRP irp = extensionOf(device)->pendingStart;
    extensionOf(device)->pendingStart = nullptr;
    finishStart(device, irp);
}

NTSTATUS attachedPnp(PDEVICE_OBJECT device, PIRP irp) {
    // Copied once, so every branch below handles this IRP under the same settings.
    std::string service = serviceOf(device);
    Behaviour behaviourNow = behaviour(service);
    Extension* extension = extensionOf(device);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Logged before handling, so a START that then fails still appears, e.g. "tfunc START".
    if (const char* name = shortName(minor)) record(fmt::format("{} {}", service, name));
    switch (minor) {
        case IRP_MN_START_DEVICE:
            // A failing START is completed here and never reaches the drivers below.
            if (!NT_SUCCESS(behaviourNow.startStatus)) return completeWith(irp, behaviourNow.startStatus);
            if (behaviourNow.pendStart) {
                // Marked pending before the work item is queued, since the work item may complete
                // the IRP before this routine returns.
                IoMarkIrpPending(irp);
                extension->pendingStart = irp;
                ExInitializeWorkItem(&extension->work, &startLater, device);
                ExQueueWorkItem(&extension->work, DelayedWorkQueue);
                return STATUS_PENDING;
            }
            return finishStart(device, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
            if (!NT_SUCCESS(behaviourNow.queryRemoveStatus)) return completeWith(irp, behaviourNow.queryRemoveStatus);
            // Success is set before passing down, because the drivers below may complete the IRP
            // with the status they find.
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown(device, irp);
        case IRP_MN_QUERY_STOP_DEVICE:
            if (!NT_SUCCESS(behaviourNow.queryStopStatus)) return completeWith(irp, behaviourNow.queryStopStatus);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown(device, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            // The interface is disabled at surprise removal, before REMOVE arrives.
            if (extension->link.Buffer != nullptr) IoSetDeviceInterfaceState(&extension->link, FALSE);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown(device, irp);
        case IRP_MN_REMOVE_DEVICE: {
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Read now because the extension is freed together with the device below.
            PDEVICE_OBJECT lower = extension->lower;
            // The device stays attached and undeleted; on a bus child this keeps
            // deleteRemovedChildren from deleting its PDO.
            if (behaviourNow.keepDeviceOnRemove) return passDown(device, irp);
            // Detached before passing the removal down, so that the bus
            // below, which deletes a removed device once nothing sits on
            // it, can delete it while handling this removal.
            IoDetachDevice(lower);
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(lower, irp);
            // Freed before IoDeleteDevice because the string lives in the extension.
            RtlFreeUnicodeString(&extension->link);
            IoDeleteDevice(device);
            return status;
        }
        default:
            return passDown(device, irp);
    }
}

// Index 0 of each table is also a placeholder, so SystemState 4 reads "S3" and DeviceState 1 reads
// "D0"; values outside a table read "S?" or "D?".
const char* powerName(PIO_STACK_LOCATION location) {
    static const char* const systemNames[] = {"S?", "S0", "S1", "S2", "S3", "S4", "S5"};
    static const char* const deviceNames[] = {"D?", "D0", "D1", "D2", "D3"};
    if (location->Parameters.Power.Type == SystemPowerState) {
        int state = location->Parameters.Power.State.SystemState;
        return state >= 0 && state <= 6 ? systemNames[state] : "S?";
    }
    int state = location->Parameters.Power.State.DeviceState;
    return state >= 0 && state <= 4 ? deviceNames[state] : "D?";
}

// Logs only SET_POWER, e.g. "tlower POWER S3", and passes every power IRP down unchanged.
NTSTATUS attachedPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MinorFunction == IRP_MN_SET_POWER) {
        record(fmt::format("{} POWER {}", serviceOf(device), powerName(location)));
    }
    return passDown(device, irp);
}

// Logged first, so even a failed IoCreateDevice shows the AddDevice call.
NTSTATUS genericAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    std::string service = core::toUtf8(core::view(driver->extension.ServiceKeyName));
    record(service + " AddDevice");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Extension* extension = extensionOf(device);
    extension->kind = Kind::Attached;
    extension->pdo = pdo;
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // On a registration failure the attach is undone and the device deleted, so a failed AddDevice
    // leaves nothing behind.
    if (const GUID* interfaceClass = behaviour(service).interfaceClass) {
        status = IoRegisterDeviceInterface(pdo, interfaceClass, nullptr, &extension->link);
        if (!NT_SUCCESS(status)) {
            IoDetachDevice(extension->lower);
            IoDeleteDevice(device);
            return status;
        }
    }
    // Cleared only once setup has succeeded.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Only logs; both driver entries install it.
void genericUnload(PDRIVER_OBJECT driver) {
    record(core::toUtf8(core::view(driver->extension.ServiceKeyName)) + " unload");
}

// Copies the units into paged pool with one extra unit for the terminator: the 10 units of
// TBUS\CHILD take 11 WCHARs, i.e. 22 bytes. The buffer is handed to the PnP manager through
// IoStatus.Information.
PWSTR poolString(const std::u16string& units) {
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (units.size() + 1) * sizeof(WCHAR), kTag));
    std::memcpy(buffer, units.data(), units.size() * sizeof(WCHAR));
    buffer[units.size()] = 0;
    return buffer;
}

// As the bottom of its stack, a child PDO completes every IRP itself and passes nothing down.
NTSTATUS childPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    ULONG index = extensionOf(pdo)->index;
    // Hands a pool buffer back through Information and succeeds the IRP.
    auto answer = [&](PVOID information) {
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(information);
        return completeWith(irp, STATUS_SUCCESS);
    };
    switch (location->MinorFunction) {
        case IRP_MN_QUERY_ID:
            switch (location->Parameters.QueryId.IdType) {
                // The device ID and the hardware IDs carry the same string, picked by other; the
                // instance ID is the slot index in decimal, so child 2 answers "2".
                case BusQueryDeviceID: return answer(poolString(extensionOf(pdo)->other ? u"TBUS\\OTHER" : u"TBUS\\CHILD"));
                case BusQueryInstanceID: return answer(poolString(core::toUtf16(std::to_string(index))));
                case BusQueryHardwareIDs:
                    return answer(poolString(
                        core::buildMultiSz({extensionOf(pdo)->other ? u"TBUS\\OTHER" : u"TBUS\\CHILD"})));
                // ID types not answered here keep the status the IRP arrived with.
                default: return completeWith(irp, irp->IoStatus.Status);
            }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES capabilities = location->Parameters.DeviceCapabilities.Capabilities;
            capabilities->UniqueID = 0;  // unique only under this bus
            // The slot index serves as the child's address.
            capabilities->Address = index;
            capabilities->RawDeviceOK = extensionOf(pdo)->raw;
            return completeWith(irp, STATUS_SUCCESS);
        }
        case IRP_MN_REMOVE_DEVICE:
            // Deleted later (deleteRemovedChildren): the function device on it
            // detaches only after this removal has come back up to it.
            if (gBusState.children[index].reportedMissing) gBusState.children[index].removed = true;
            return completeWith(irp, STATUS_SUCCESS);
        // Nothing changes on a child for these, so they all succeed.
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            return completeWith(irp, STATUS_SUCCESS);
        default:
            return completeWith(irp, irp->IoStatus.Status);
    }
}

// Deletes each removed child that has no device left attached and frees its slot for reuse by
// busAddChild; a child whose function device stayed attached is kept.
void deleteRemovedChildren() {
    for (BusChild& child : gBusState.children) {
        if (child.pdo != nullptr && child.removed && child.pdo->AttachedDevice == nullptr) {
            IoDeleteDevice(child.pdo);
            child = BusChild{};
        }
    }
}

NTSTATUS busFunctionPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = location->MinorFunction;
    if (const char* name = shortName(minor)) record(fmt::format("tbus {}", name));
    // Answered by the function device, then passed down. Removed children are deleted first;
    // present ones are listed and absent ones marked reportedMissing, so their next REMOVE frees
    // them. With slots 0 and 2 present and slot 1 taken away, Count is 2, Objects holds children 0
    // and 2, and slot 1 is marked.
    if (minor == IRP_MN_QUERY_DEVICE_RELATIONS && location->Parameters.QueryDeviceRelations.Type == BusRelations) {
        deleteRemovedChildren();
        std::vector<PDEVICE_OBJECT> present;
        for (BusChild& child : gBusState.children) {
            if (child.pdo == nullptr) continue;
            if (child.present) {
                present.push_back(child.pdo);
            } else {
                child.reportedMissing = true;
            }
        }
        auto* relations = static_cast<PDEVICE_RELATIONS>(
            ExAllocatePoolWithTag(PagedPool, deviceRelationsSize(ULONG(present.size())), kTag));
        relations->Count = ULONG(present.size());
        for (std::size_t i = 0; i < present.size(); ++i) {
            // Each listed PDO gets a reference, since the receiver of a relations list drops one
            // per object.
            ObReferenceObject(present[i]);
            relations->Objects[i] = present[i];
        }
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(device, irp);
    }
    if (minor == IRP_MN_REMOVE_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = extensionOf(device)->lower;
        IoDetachDevice(lower);  // first, as above
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        // Children still here go with their bus (the manager removed their stacks first).
        for (BusChild& child : gBusState.children) {
            // Each slot is reset as well as deleted, so children added after a new AddDevice start
            // from free slots.
            if (child.pdo != nullptr) IoDeleteDevice(child.pdo);
            child = BusChild{};
        }
        IoDeleteDevice(device);
        // busPdo() returns null from here until the next AddDevice.
        gBusState.function = nullptr;
        gBusState.pdo = nullptr;
        return status;
    }
    // Of the "tbus" Behaviour, only startStatus is used.
    if (minor == IRP_MN_START_DEVICE && !NT_SUCCESS(behaviour("tbus").startStatus)) {
        return completeWith(irp, behaviour("tbus").startStatus);
    }
    // Success is set for these before passing down, so the bus PDO below completes them as
    // succeeded.
    if (minor == IRP_MN_START_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_QUERY_REMOVE_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    return passDown(device, irp);
}

NTSTATUS busPnp(PDEVICE_OBJECT device, PIRP irp) {
    // Chooses the child or function handler by the extension's kind.
    return extensionOf(device)->kind == Kind::BusChild ? childPnp(device, irp) : busFunctionPnp(device, irp);
}

NTSTATUS busPower(PDEVICE_OBJECT device, PIRP irp) {
    // Child PDOs accept every power IRP at once; the function device passes power down.
    if (extensionOf(device)->kind == Kind::BusChild) return completeWith(irp, STATUS_SUCCESS);
    return passDown(device, irp);
}

// gBusState has room for one bus, so a second AddDevice overwrites the first bus's driver, device
// and PDO.
NTSTATUS busAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    record("tbus AddDevice");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Extension* extension = extensionOf(device);
    extension->kind = Kind::BusFunction;
    extension->pdo = pdo;
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    gBusState.driver = driver;
    gBusState.function = device;
    gBusState.pdo = pdo;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace

// Appending under gMutex gives entries from different threads a single order.
void record(std::string entry) {
    std::lock_guard lk(gMutex);
    gLog.push_back(std::move(entry));
}

// Returns everything logged so far and leaves the log empty, both in one step under the mutex.
std::vector<std::string> takeLog() {
    std::lock_guard lk(gMutex);
    return std::exchange(gLog, {});
}

// rfind at position 0 tests for a prefix: "tfunc START" matches "tfunc".
std::vector<std::string> only(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& entry : log) {
        if (entry.rfind(prefix, 0) == 0) out.push_back(entry);
    }
    return out;
}

// An unknown service gets default settings. The reference stays valid because std::map never moves
// its elements, so tests can set fields through it.
Behaviour& behaviour(const std::string& service) {
    std::lock_guard lk(gMutex);
    return gBehaviours[service];
}

// Clears the log, the behaviours and the bus slots; no device is deleted here.
void reset() {
    std::lock_guard lk(gMutex);
    gLog.clear();
    gBehaviours.clear();
    gBusState = BusState{};
}

// Sets only the PnP and power major functions, plus AddDevice and unload.
NTSTATUS genericDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = &genericAddDevice;
    driver->DriverUnload = &genericUnload;
    driver->MajorFunction[IRP_MJ_PNP] = &attachedPnp;
    driver->MajorFunction[IRP_MJ_POWER] = &attachedPower;
    return STATUS_SUCCESS;
}

NTSTATUS busDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = &busAddDevice;
    driver->DriverUnload = &genericUnload;
    driver->MajorFunction[IRP_MJ_PNP] = &busPnp;
    driver->MajorFunction[IRP_MJ_POWER] = &busPower;
    return STATUS_SUCCESS;
}

// Needs busAddDevice first, as the PDO is created for the bus's driver. The slot is overwritten as
// present and not yet reported missing; the PnP manager sees the child only at the next
// BusRelations query. Returns null if IoCreateDevice fails.
PDEVICE_OBJECT busAddChild(ULONG index, ChildId id, bool raw) {
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(gBusState.driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))) {
        return nullptr;
    }
    Extension* extension = extensionOf(pdo);
    extension->kind = Kind::BusChild;
    extension->index = index;
    extension->other = id == ChildId::Other;
    extension->raw = raw;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    gBusState.children[index] = BusChild{pdo, true, false};
    return pdo;
}

// Marks the slot absent only; the PDO lives on until a BusRelations query leaves it out, its
// REMOVE arrives, and nothing is attached to it.
void busRemoveChild(ULONG index) { gBusState.children[index].present = false; }

PDEVICE_OBJECT busPdo() { return gBusState.pdo; }

}  // namespace pt
