/*
 * Turns the product table into USB hardware IDs and installs the filter under them on a simulated
 * PnP manager. FilterHardwareIds formats one "USB\VID_…&PID_…" string per table row and drops
 * repeats. InstallHidFilterDriverPackage registers the service first, then binds each ID below the
 * given function service. AddHidFilterToHidStack hands each ID to the HID stack helper instead.
 * Both installers pass the local entry wrapper, which only calls DriverEntry.
 */
#include "PelHidUsbDeviceLower/lifecycle/driver_package.h"

#include <algorithm>
#include <cstdio>

#include "PelHidUsbDeviceLower/identity/product_table.h"
#include "PelHidUsbDeviceLower/lifecycle/filter_lifecycle.h"
#include "platform/hid/hid_stack.h"

namespace pelhid {

namespace {
NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) { return DriverEntry(driver, registryPath); }
}  // namespace

std::vector<std::string> FilterHardwareIds() {
    std::vector<std::string> ids;
    for (const ProductRow& row : productTable()) {
        char id[32];
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", unsigned(kVendorId), unsigned(row.productId));
        // Rows that share a product ID yield one ID, kept in first-seen order.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
    }
    return ids;
}

bool InstallHidFilterDriverPackage(pnp::Manager& manager, const std::string& functionService) {
    // A failed registration returns before any binding is added.
    if (!manager.registerService(kFilterServiceName, &entry)) return false;
    for (const std::string& id : FilterHardwareIds()) {
        pnp::Binding binding;
        binding.id = id;
        binding.service = functionService;
        binding.lowerFilters = {kFilterServiceName};
        manager.addBinding(binding);
    }
    return true;
}

bool AddHidFilterToHidStack(pnp::Manager& manager) {
    for (const std::string& id : FilterHardwareIds()) {
        // Stops at the first ID that fails; IDs handled before it stay added.
        if (!hid::addLowerFilter(manager, id, kFilterServiceName, &entry)) return false;
    }
    return true;
}

}  // namespace pelhid
