// The parent's power policy: idle in the working state with USB selective
// suspend (or without a wake signal when the stack refuses it or the
// parameters exclude it), wake from system sleep, and the wake callbacks.
#include "driverutils/registry.h"
#include "platform/wdf/power_policy.h"
#include "qzHidFsimBus/lifecycle/bus_lifecycle.h"

namespace fsimbus {
namespace {

// Returns the fallback whenever the registry read fails, even if the read changed value first.
ULONG parameter(PFDO_DATA fdo, PCWSTR name, ULONG fallback) {
    ULONG value = fallback;
    if (!NT_SUCCESS(driverutils::ReadRegGlobalParameterDword(fdo->device, name, &value))) value = fallback;
    return value;
}

NTSTATUS assignIdle(PFDO_DATA fdo, WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps, ULONG state, ULONG timeoutMs) {
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, caps);
    idle.DxState = DEVICE_POWER_STATE(state);
    idle.IdleTimeout = timeoutMs;
    return WdfDeviceAssignS0IdleSettings(fdo->device, &idle);
}

}  // namespace

NTSTATUS SetPowerPolicy(PFDO_DATA fdo, ULONG enableIdleDefault, ULONG idleTimeoutMsDefault) {
    // A nonzero value skips both the idle and the wake settings and reports success.
    if (parameter(fdo, u"abortSetPowerPolicy", 0) != 0) return STATUS_SUCCESS;
    const ULONG enableIdle = parameter(fdo, u"EnableIdle", enableIdleDefault);
    const ULONG doNotAttemptSelectiveSuspend = parameter(fdo, u"DoNotAttemptSS", 0);
    const ULONG timeoutMs = parameter(fdo, u"EnableIdleTimeoutMs", idleTimeoutMsDefault);
    NTSTATUS status = STATUS_SUCCESS;
    if (enableIdle != 0) {
        bool withoutWake = doNotAttemptSelectiveSuspend != 0;
        if (!withoutWake) {
            // The raw registry value is cast to DEVICE_POWER_STATE, with 3 used when the value is
            // absent.
            status = assignIdle(fdo, IdleUsbSelectiveSuspend, parameter(fdo, u"EnableIdleTimeoutDState", 3), timeoutMs);
            // Only STATUS_POWER_STATE_INVALID from the selective-suspend attempt leads to the
            // no-wake fallback. Any other failure is kept in status.
            withoutWake = status == STATUS_POWER_STATE_INVALID;
        }
        if (withoutWake) {
            status = assignIdle(fdo, IdleCannotWakeFromS0, parameter(fdo, u"EnableIdleTimeoutDStateNonSS", 5),
                                timeoutMs);
        }
    }
    // This is the only path that returns the idle status. Otherwise the wake assignment's status
    // replaces it.
    if (parameter(fdo, u"abortWakeSettings", 0) != 0) return status;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
    wake.DxState = PowerDeviceMaximum;
    // When the parameter is absent, WdfUseDefault leaves the choice to the framework.
    wake.Enabled = WDF_TRI_STATE(parameter(fdo, u"wakeSettingsEnabled", WdfUseDefault));
    wake.UserControlOfWakeSettings =
        WDF_POWER_POLICY_SX_WAKE_USER_CONTROL(parameter(fdo, u"UserControlOfWakeSettings", WakeAllowUserControl));
    wake.IndicateChildWakeOnParentWake = parameter(fdo, u"IndicateChildWakeOnParentWake", 0) != 0 ? TRUE : FALSE;
    wake.ArmForWakeIfChildrenAreArmedForWake =
        parameter(fdo, u"ArmForWakeIfChildrenAreArmedForWake", 0) != 0 ? TRUE : FALSE;
    return WdfDeviceAssignSxWakeSettings(fdo->device, &wake);
}

// These callbacks only report success or return, leaving wake arming entirely to the framework.
NTSTATUS BusEnumEvtDeviceArmWakeFromS0(WDFDEVICE) { return STATUS_SUCCESS; }
NTSTATUS BusEnumEvtDeviceArmWakeFromSx(WDFDEVICE) { return STATUS_SUCCESS; }
void BusEnumEvtDeviceDisarmWakeFromS0(WDFDEVICE) {}
void BusEnumEvtDeviceDisarmWakeFromSx(WDFDEVICE) {}
void BusEnumEvtDeviceWakeFromS0Triggered(WDFDEVICE) {}
void BusEnumEvtDeviceWakeFromSxTriggered(WDFDEVICE) {}

}  // namespace fsimbus
