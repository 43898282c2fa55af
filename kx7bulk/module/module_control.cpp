/*
 * Routes a control code to one of the three module control groups and reports whether it did.
 */
#include "kx7bulk/module/module_control.h"

#include "kx7bulk/control/control_codes.h"

namespace kx7bulk {

bool DispatchModuleControl(WDFDEVICE device, WDFREQUEST request, ULONG code) {
    using namespace control;
    // Nine codes, 4 apart, from kIoctlModuleStoreFirst to 32 above it: 0x222054, 0x222058, and so
    // on up to 0x222074.
    if (code >= kIoctlModuleStoreFirst && code <= kIoctlModuleStoreFirst + 8 * 4 && (code - kIoctlModuleStoreFirst) % 4 == 0) {
        ModuleStoreControl(device, request, code);
        return true;
    }
    if (code == kIoctlModuleLinkStress) {
        ModuleLinkStressControl(device, request);
        return true;
    }
    if (code == kIoctlModuleRedetect) {
        ModuleRedetectControl(device, request);
        return true;
    }
    return false;
}

}  // namespace kx7bulk
