// The driver's entry and clean-up. The pool type needs no choice here (the
// platform's non-paged pool is never executable) and tracing is the
// platform's, always available; what the entry keeps is the driver-wide
// record with the registry paths, freed again by the driver's clean-up.
#include "driverutils/driver_record.h"
#include "driverutils/options.h"
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/device/driver_globals.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"

namespace kx7bulk {

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = InitializeDriverGlobals(driver, registryPath);
    if (!NT_SUCCESS(status)) return status;
    driverutils::RegisterMessageTable(driver, driverutils::kBulkDriverOptions);

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &KX7BulkDeviceEvtAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = &KX7BulkDriverEvtContextCleanup;
    status = WdfDriverCreate(driver, registryPath, &attributes, &config, nullptr);
    if (!NT_SUCCESS(status)) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTracePnp, "qzhbulk", "WdfDriverCreate failed: {:#x}",
                   ULONG(status));
        FreeDriverGlobals();
    }
    return status;
}

void KX7BulkDriverEvtContextCleanup(WDFOBJECT) { FreeDriverGlobals(); }

}  // namespace kx7bulk
