/*
 * Registers the DFU service with the simulated Plug and Play manager, then binds it to the ST
 * bootloader's hardware ID; a failed registration adds no binding.
 */
#include "PelDFUDevice_VST/lifecycle/driver_package.h"

#include "PelDFUDevice_VST/lifecycle/dfu_driver.h"

namespace peldfu {

bool InstallDfuDriverPackage(pnp::Manager& manager) {
    if (!manager.registerService(kDfuServiceName, &DriverEntry)) return false;
    pnp::Binding binding;
    binding.id = "USB\\VID_0483&PID_DF11";
    binding.service = kDfuServiceName;
    manager.addBinding(binding);
    return true;
}

}  // namespace peldfu
