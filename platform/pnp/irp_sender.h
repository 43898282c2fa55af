// How the PnP manager talks to a device stack: one IRP at a time, sent to the
// top of the stack the PDO belongs to and waited for (drivers may pend it).
// The IRP is the manager's own; the I/O manager frees it when its completion
// reaches the top, before the manager's wait ends. Runs on the PnP manager's
// thread at PASSIVE_LEVEL.
#pragma once

#include <functional>

#include "platform/pnp/pnp_types.h"

namespace pnp {

struct IrpResult {
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    ULONG_PTR information = 0;
};

// Sends IRP_MJ_PNP `minor` to the stack of `pdo`; `setup` fills the
// parameters of the top driver's stack location. The IRP starts with
// STATUS_NOT_SUPPORTED, as the platform's PnP IRPs do, so a request nobody
// handles reads as such.
IrpResult sendPnpIrp(PDEVICE_OBJECT pdo, UCHAR minor,
                     const std::function<void(PIO_STACK_LOCATION)>& setup = {});

// IRP_MJ_POWER IRP_MN_SET_POWER for a system or a device power state.
IrpResult sendSystemPowerIrp(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state, POWER_ACTION action);
IrpResult sendDevicePowerIrp(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state, POWER_ACTION action);

}  // namespace pnp
