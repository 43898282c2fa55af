/*
 * Installs the driver on a simulated PnP manager. It registers the service under kBusServiceName,
 * with entry forwarding to DriverEntry, and then binds that service to interface 0 of each of the
 * three parent product IDs.
 */
#include "qzHidFsimBus/lifecycle/driver_package.h"

#include <fmt/format.h>

#include "qzHidFsimBus/identity/products.h"
#include "qzHidFsimBus/lifecycle/bus_lifecycle.h"

namespace fsimbus {
namespace {
NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) { return DriverEntry(driver, registryPath); }
}  // namespace

std::vector<std::string> BusHardwareIds() {
    std::vector<std::string> ids;
    for (USHORT productId : {USHORT(0x0409), USHORT(0x040E), USHORT(0x040F)}) {
        // The IDs are formatted with uppercase hexadecimal, so product 0x040E gives
        // "USB\VID_3A9C&PID_040E&MI_00".
        ids.push_back(fmt::format("USB\\VID_{:04X}&PID_{:04X}&MI_00", kVendorId, productId));
    }
    return ids;
}

bool InstallBusDriverPackage(pnp::Manager& manager) {
    // If registration fails, no binding is added.
    if (!manager.registerService(kBusServiceName, &entry)) return false;
    for (const std::string& id : BusHardwareIds()) {
        pnp::Binding binding;
        binding.id = id;
        binding.service = kBusServiceName;
        manager.addBinding(binding);
    }
    return true;
}

}  // namespace fsimbus
