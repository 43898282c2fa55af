// The driver's entry and clean-up: the driver-wide copies of the registry
// paths, the message table, the framework driver and the entry event. The
// platform's non-paged pool is never executable, so no pool type is chosen.
#include "driverutils/event_log.h"
#include "driverutils/options.h"
#include "platform/core/unicode.h"
#include "platform/wdf/driver.h"
#include "qzHidFsimBus/device/driver_globals.h"
#include "qzHidFsimBus/lifecycle/bus_lifecycle.h"

namespace fsimbus {

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = driverutils::InitializeDriverRecord(BusDriverRecord(), registryPath, kBusPoolTag);
    if (!NT_SUCCESS(status)) return STATUS_INSUFFICIENT_RESOURCES;
    driverutils::RegisterMessageTable(driver, driverutils::kBusDriverOptions);

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &BusEnumDeviceEvtAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = &BusEnumDriverEvtContextCleanup;
    status = WdfDriverCreate(driver, registryPath, &attributes, &config, nullptr);
    if (!NT_SUCCESS(status)) {
        driverutils::FreeDriverRecord(BusDriverRecord());
        return status;
    }
    core::OwnedUnicodeString text(u"DriverEntry");
    driverutils::LogEventDriver(driver, driverutils::kEventInfoCode, text.get()->Buffer);
    return STATUS_SUCCESS;
}

void BusEnumDriverEvtContextCleanup(WDFOBJECT) { driverutils::FreeDriverRecord(BusDriverRecord()); }

}  // namespace fsimbus
