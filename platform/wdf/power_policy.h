// The power policy a function driver sets for its device: the callbacks that
// arm and disarm the device's wake signal, idle in the working state (the
// device goes to a low-power state after an idle time-out and comes back
// when a request arrives for a power-managed queue), and wake from system
// sleep. A device whose driver assigns none of this behaves as before: it
// stays in D0 while the system works.
#pragma once

#include "platform/kernel/pnp_power_types.h"
#include "platform/wdf/types.h"

using PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 = NTSTATUS (*)(WDFDEVICE Device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 = void (*)(WDFDEVICE Device);
using PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED = void (*)(WDFDEVICE Device);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_SX = NTSTATUS (*)(WDFDEVICE Device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX = void (*)(WDFDEVICE Device);
using PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED = void (*)(WDFDEVICE Device);

struct WDF_POWER_POLICY_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 EvtDeviceArmWakeFromS0;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 EvtDeviceDisarmWakeFromS0;
    PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED EvtDeviceWakeFromS0Triggered;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_SX EvtDeviceArmWakeFromSx;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX EvtDeviceDisarmWakeFromSx;
    PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED EvtDeviceWakeFromSxTriggered;
};
using PWDF_POWER_POLICY_EVENT_CALLBACKS = WDF_POWER_POLICY_EVENT_CALLBACKS*;

inline void WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(PWDF_POWER_POLICY_EVENT_CALLBACKS callbacks) {
    *callbacks = WDF_POWER_POLICY_EVENT_CALLBACKS{};
    callbacks->Size = sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS);
}

enum WDF_POWER_POLICY_S0_IDLE_CAPABILITIES {
    IdleCapsInvalid = 0,
    IdleCannotWakeFromS0,
    IdleCanWakeFromS0,
    IdleUsbSelectiveSuspend,
};

enum WDF_POWER_POLICY_S0_IDLE_USER_CONTROL {
    IdleUserControlInvalid = 0,
    IdleDoNotAllowUserControl,
    IdleAllowUserControl,
};

enum WDF_POWER_POLICY_SX_WAKE_USER_CONTROL {
    WakeUserControlInvalid = 0,
    WakeDoNotAllowUserControl,
    WakeAllowUserControl,
};

// "The framework's choice" for a device state: D3 for an idle device that
// cannot wake itself, D2 for one that can; D3 for system wake.
inline constexpr DEVICE_POWER_STATE PowerDeviceMaximum = DEVICE_POWER_STATE(5);
// "The framework's choice" for the idle time-out: five seconds.
inline constexpr ULONG IdleTimeoutDefaultValue = 0;
inline constexpr ULONG kIdleTimeoutDefaultMs = 5000;

struct WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
    ULONG Size;
    WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps;
    DEVICE_POWER_STATE DxState;
    ULONG IdleTimeout;  // milliseconds
    WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings;
    WDF_TRI_STATE Enabled;
};
using PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS = WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS*;

inline void WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings,
                                                       WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps) {
    *settings = WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS{};
    settings->Size = sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS);
    settings->IdleCaps = caps;
    settings->DxState = PowerDeviceMaximum;
    settings->IdleTimeout = IdleTimeoutDefaultValue;
    settings->UserControlOfIdleSettings = IdleAllowUserControl;
    settings->Enabled = WdfUseDefault;
}

struct WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS {
    ULONG Size;
    DEVICE_POWER_STATE DxState;
    WDF_POWER_POLICY_SX_WAKE_USER_CONTROL UserControlOfWakeSettings;
    WDF_TRI_STATE Enabled;
    BOOLEAN ArmForWakeIfChildrenAreArmedForWake;
    BOOLEAN IndicateChildWakeOnParentWake;
};
using PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS = WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS*;

inline void WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS settings) {
    *settings = WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS{};
    settings->Size = sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS);
    settings->DxState = PowerDeviceMaximum;
    settings->UserControlOfWakeSettings = WakeAllowUserControl;
    settings->Enabled = WdfUseDefault;
}

void WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               PWDF_POWER_POLICY_EVENT_CALLBACKS PowerPolicyEventCallbacks);
// A driver that is not the power-policy owner may not assign idle or wake
// settings (STATUS_INVALID_DEVICE_REQUEST). Function drivers own it by
// default, filters do not.
void WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner);
// STATUS_INVALID_PARAMETER for a bad record or device state (D0, or deeper
// than D3); STATUS_POWER_STATE_INVALID when the idle capability asks for a
// wake signal the stack below cannot give (USB selective suspend on a stack
// without it, see wdf::Device::setSelectiveSuspendSupported).
NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings);
NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings);
