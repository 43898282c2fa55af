/*
 * Builds one IRP for a PnP or power request, sends it to the top of the device's stack and blocks
 * until the I/O manager reports it finished, returning the final status and information. The
 * public senders differ only in the major function and in how `setup` fills the top stack
 * location. The top device is referenced for the duration of the call.
 */
#include "platform/pnp/irp_sender.h"

#include "platform/kernel/event.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/verifier.h"

namespace pnp {
namespace {

IrpResult send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup) {
    km::verifier::requirePassive("sending a Plug and Play or power IRP");
    // The reference on the top device is held until the wait ends and dropped only then.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // The top device's StackSize gives the IRP a location for each driver it may pass down to.
    PIRP irp = km::allocateIrp(top->StackSize, false);
    // This location is the one the top driver sees as current once IoCallDriver advances the IRP.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (setup) setup(next);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Information starts at zero so an unhandled query comes back with no answer pointer, which
    // the query helpers read as no answer.
    irp->IoStatus.Information = 0;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    // Finished by the I/O manager when its completion reaches the top: the
    // status goes to `iosb`, the IRP is freed, and only then is `done`
    // signalled. (A completion routine that signals the sender would let the
    // sender free the IRP while the completing thread, on another thread
    // when a driver pended it, still walks it.)
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // These fields must be set before IoCallDriver, since once a driver has the IRP its completion
    // may run at any moment, even before IoCallDriver returns.
    irp->threaded = true;
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    IoCallDriver(top, irp);
    // Waiting covers both a completion inside IoCallDriver, where the event is already set, and a
    // pended one finished on another thread; the IRP itself is not read afterwards because it is
    // freed by then.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    return IrpResult{iosb.Status, iosb.Information};
}

}  // namespace

IrpResult sendPnpIrp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup) {
    return send(pdo, IRP_MJ_PNP, minor, setup);
}

IrpResult sendSystemPowerIrp(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    // `state` and `action` are captured by reference, which holds because send calls `setup`
    // before it returns.
    return send(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, [&](PIO_STACK_LOCATION location) {
        location->Parameters.Power.Type = SystemPowerState;
        location->Parameters.Power.State.SystemState = state;
        location->Parameters.Power.ShutdownType = action;
    });
}

IrpResult sendDevicePowerIrp(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state, POWER_ACTION action) {
    return send(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, [&](PIO_STACK_LOCATION location) {
        location->Parameters.Power.Type = DevicePowerState;
        location->Parameters.Power.State.DeviceState = state;
        location->Parameters.Power.ShutdownType = action;
    });
}

// Names the common PnP minor functions for messages; any other code gives one generic name.
const char* pnpMinorName(UCHAR minor) {
    switch (minor) {
        case IRP_MN_START_DEVICE: return "IRP_MN_START_DEVICE";
        case IRP_MN_QUERY_REMOVE_DEVICE: return "IRP_MN_QUERY_REMOVE_DEVICE";
        case IRP_MN_REMOVE_DEVICE: return "IRP_MN_REMOVE_DEVICE";
        case IRP_MN_CANCEL_REMOVE_DEVICE: return "IRP_MN_CANCEL_REMOVE_DEVICE";
        case IRP_MN_STOP_DEVICE: return "IRP_MN_STOP_DEVICE";
        case IRP_MN_QUERY_STOP_DEVICE: return "IRP_MN_QUERY_STOP_DEVICE";
        case IRP_MN_CANCEL_STOP_DEVICE: return "IRP_MN_CANCEL_STOP_DEVICE";
        case IRP_MN_QUERY_DEVICE_RELATIONS: return "IRP_MN_QUERY_DEVICE_RELATIONS";
        case IRP_MN_QUERY_INTERFACE: return "IRP_MN_QUERY_INTERFACE";
        case IRP_MN_QUERY_CAPABILITIES: return "IRP_MN_QUERY_CAPABILITIES";
        case IRP_MN_QUERY_DEVICE_TEXT: return "IRP_MN_QUERY_DEVICE_TEXT";
        case IRP_MN_QUERY_ID: return "IRP_MN_QUERY_ID";
        case IRP_MN_QUERY_BUS_INFORMATION: return "IRP_MN_QUERY_BUS_INFORMATION";
        case IRP_MN_SURPRISE_REMOVAL: return "IRP_MN_SURPRISE_REMOVAL";
        default: return "IRP_MN_(other)";
    }
}

}  // namespace pnp
