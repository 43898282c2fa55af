/*
 * Registers the bulk driver's service with the simulated PnP manager, then binds one USB hardware
 * ID per identifiable product to it, so every matching device is routed to DriverEntry through
 * this file's entry.
 */
#include "kx7bulk/lifecycle/driver_package.h"

#include <cstdio>

#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/identity/product_table.h"

namespace kx7bulk {

namespace {

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) { return DriverEntry(driver, registryPath); }

}  // namespace

bool InstallBulkDriverPackage(pnp::Manager& manager) {
    if (!manager.registerService(kBulkServiceName, &entry)) return false;
    for (const ProductRow& row : identifiableProducts()) {
        char id[32];
        // %04X pads to four upper-case hex digits, so product 0x1A gives "PID_001A" after the
        // vendor part.
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", unsigned(kVendorId), unsigned(row.productId));
        pnp::Binding binding;
        binding.id = id;
        binding.service = kBulkServiceName;
        manager.addBinding(binding);
    }
    return true;
}

}  // namespace kx7bulk
