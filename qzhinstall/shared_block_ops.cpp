// The service's side of the shared block: its slots' axis modes published
// and refreshed, and the callback that hears the control panel's changes.
#include "qzhinstall/device_seams.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_state.h"

namespace {

DWORD slotFlag(DWORD slot) { return slot == 0 ? kSlot0AxisModeChanged : kSlot1AxisModeChanged; }

}  // namespace

BOOL RefreshSHMBasedOnGlobalState(DWORD slot) {
    if (slot > 1) return FALSE;
    ServiceState& state = serviceState();
    LONG mode = state.slots[slot].axisMode;
    // Only a mode the device has reported is published.
    if (mode != 0 && mode != 1) return FALSE;
    return state.shareMem.PublishAxisMode(slotFlag(slot), ULONG(mode)) ? TRUE : FALSE;
}

BOOL RefreshGlobalStateBasedOnSHM(DWORD slot) {
    if (slot > 1) return FALSE;
    ServiceState& state = serviceState();
    ULONG mode = 0;
    if (!state.shareMem.ReadAxisMode(slotFlag(slot), mode)) return FALSE;
    state.slots[slot].axisMode.exchange(LONG(mode));
    if (deviceSeams().SaveAxisModeToRegistryBasedOnGlobalState) deviceSeams().SaveAxisModeToRegistryBasedOnGlobalState(slot);
    return TRUE;
}

DWORD HotasPropChangeCallback(DWORD flags, PVOID) {
    DeviceSeams& seams = deviceSeams();
    if (flags & (kSlot0AxisModeChanged | kSlot1AxisModeChanged)) {
        DWORD slot = (flags & kSlot0AxisModeChanged) ? 0 : 1;
        if (RefreshGlobalStateBasedOnSHM(slot) && seams.SaveAxisModeToRegistryBasedOnGlobalState) {
            seams.SaveAxisModeToRegistryBasedOnGlobalState(slot);
        }
    } else if (flags & kUpdateDeviceAxisModeChanged) {
        if (seams.IterateThroughMapAndRefreshDeviceStateBasedOnSHM) seams.IterateThroughMapAndRefreshDeviceStateBasedOnSHM();
    }
    return 0;
}
