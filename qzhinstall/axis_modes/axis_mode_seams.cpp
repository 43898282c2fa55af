/*
 * Fills the service's DeviceSeams table with lambdas that forward to the axis-mode functions, so
 * the service frame reaches the registry, the joystick slots and the update devices only through
 * that table.
 */
#include "qzhinstall/axis_modes/axis_mode_seams.h"

#include "qzhinstall/axis_modes/axis_mode_registry.h"
#include "qzhinstall/axis_modes/joystick_slots.h"
#include "qzhinstall/axis_modes/update_devices.h"
#include "qzhinstall/device_seams.h"
#include "qzhinstall/service_state.h"

void useAxisModeSeams(DeviceSeams& seams) {
    seams.GetAxisModeFromRegistry = [](DWORD slot) {
        // A slot index past the slot table is ignored; otherwise the slot's atomic mode takes the
        // saved value, which is -1 when nothing is saved.
        if (slot < serviceState().slots.size()) serviceState().slots[slot].axisMode.exchange(GetAxisModeFromRegistry(slot));
    };
    seams.SaveAxisModeToRegistryBasedOnGlobalState = [](DWORD slot) { SaveAxisModeToRegistryBasedOnGlobalState(slot); };
    seams.IterateThroughMapAndSaveDeviceInstanceAxisModeToRegistry = [] {
        IterateThroughMapAndSaveDeviceInstanceAxisModeToRegistry();
    };
    seams.IterateThroughMapAndRefreshDeviceStateBasedOnSHM = [] { IterateThroughMapAndRefreshDeviceStateBasedOnSHM(); };
    seams.StopHotasPCJoystickDevicePollingThread = [](DWORD slot) { StopHotasPCJoystickDevicePollingThread(slot); };
    // This hook goes through attachOpenedJoystickDevice, which reads the capabilities from the
    // handle itself and closes the handle if it cannot.
    seams.AttachHotasPCJoystickDevice = [](DWORD slot, HANDLE device) { attachOpenedJoystickDevice(slot, device); };
    seams.OpenAndSaveUpdateHIDState = [](const char* hardwareId, DWORD periodMs) {
        return OpenAndSaveUpdateHIDState(hardwareId, periodMs);
    };
}
