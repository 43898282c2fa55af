/*
 * Records a device's power-policy callbacks and ownership on its init, and passes idle and wake
 * settings to the device's power-policy object. Both assign calls require passive level, refuse
 * null arguments, and check ownership before makePowerPolicy is reached.
 */
#include "platform/wdf/power_policy.h"

#include <memory>

#include "platform/kernel/verifier.h"
#include "platform/wdf/device.h"
#include "platform/wdf/power_policy_state.h"

void WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               PWDF_POWER_POLICY_EVENT_CALLBACKS PowerPolicyEventCallbacks) {
    if (DeviceInit == nullptr || PowerPolicyEventCallbacks == nullptr) return;
    // The callbacks are copied, so the caller's record may go away; a second call replaces the
    // first.
    DeviceInit->powerPolicyCallbacks = std::make_shared<WDF_POWER_POLICY_EVENT_CALLBACKS>(*PowerPolicyEventCallbacks);
}

void WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner) {
    if (DeviceInit == nullptr) return;
    // Any nonzero BOOLEAN becomes WdfTrue.
    DeviceInit->powerPolicyOwner = IsPowerPolicyOwner ? WdfTrue : WdfFalse;
}

NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings) {
    km::verifier::requirePassive("WdfDeviceAssignS0IdleSettings");
    if (Device == nullptr || Settings == nullptr) return STATUS_INVALID_PARAMETER;
    // A non-owner is refused before any power-policy object is asked for.
    if (!Device->powerPolicyOwner()) return STATUS_INVALID_DEVICE_REQUEST;
    // The status comes from assignIdle, which checks the settings record itself.
    return Device->makePowerPolicy()->assignIdle(*Settings);
}

NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings) {
    km::verifier::requirePassive("WdfDeviceAssignSxWakeSettings");
    if (Device == nullptr || Settings == nullptr) return STATUS_INVALID_PARAMETER;
    if (!Device->powerPolicyOwner()) return STATUS_INVALID_DEVICE_REQUEST;
    return Device->makePowerPolicy()->assignWake(*Settings);
}
