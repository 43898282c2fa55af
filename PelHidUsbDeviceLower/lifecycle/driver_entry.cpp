// The driver's entry and clean-up: the driver-wide copies of the registry
// paths, the message table and the framework driver. The platform's
// non-paged pool is never executable, so no pool type is chosen here.
#include "PelHidUsbDeviceLower/device/driver_globals.h"
#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "PelHidUsbDeviceLower/lifecycle/filter_lifecycle.h"
#include "driverutils/options.h"
#include "platform/core/trace.h"

namespace pelhid {

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = driverutils::InitializeDriverRecord(FilterDriverRecord(), registryPath, kFilterPoolTag);
    if (!NT_SUCCESS(status)) return STATUS_INSUFFICIENT_RESOURCES;
    driverutils::RegisterMessageTable(driver, driverutils::kHidFilterOptions);
    ResetRawChildNumbers();  // a driver loaded again numbers its children from 1

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &FilterEvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = &FilterDriverEvtContextCleanup;
    status = WdfDriverCreate(driver, registryPath, &attributes, &config, nullptr);
    if (!NT_SUCCESS(status)) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTracePnp, kTraceComponent, "WdfDriverCreate failed: {:#x}",
                   ULONG(status));
        driverutils::FreeDriverRecord(FilterDriverRecord());
    }
    return status;
}

void FilterDriverEvtContextCleanup(WDFOBJECT) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, kTraceComponent, "driver clean-up");
    driverutils::FreeDriverRecord(FilterDriverRecord());
}

}  // namespace pelhid
