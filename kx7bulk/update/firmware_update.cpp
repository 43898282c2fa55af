/*
 * Chooses the update path from the device's capability record. The display-module update runs when
 * the module service is enabled; otherwise the request is refused when updates are unsupported,
 * goes to the second-family update when txUpdateFamily is set, and to the classic update in all
 * other cases. The file also keeps the device's firmware-operation and successful-update counters,
 * changed with interlocked operations, and writes the update's event-log entry.
 */
#include "kx7bulk/update/firmware_update.h"

#include "driverutils/event_log.h"
#include "driverutils/wide_text.h"
#include "kx7bulk/update/classic_update.h"
#include "kx7bulk/module/module_update.h"
#include "kx7bulk/update/update_tx.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/verifier.h"

namespace kx7bulk {

namespace {

bool moduleUpdateApplies(const BASIC_DEVICE_CAPS& caps) {
    // btModuleCaps is checked for null before its flag is read.
    return caps.btDisplayModule == 1 && caps.btModuleCaps != nullptr && caps.btModuleCaps->moduleServiceEnabled == 1;
}

}  // namespace

void RaiseFirmwareOperations(PFDO_DATA fdo) { InterlockedIncrement(&fdo->firmwareOperations); }
void LowerFirmwareOperations(PFDO_DATA fdo) { InterlockedDecrement(&fdo->firmwareOperations); }
void CountSuccessfulUpdate(PFDO_DATA fdo) { InterlockedIncrement(&fdo->successfulUpdates); }

void LogFirmwareUpdateEvent(WDFDEVICE device, ULONG result, NTSTATUS status) {
    // "Code:ffffffff status:ffffffff" and its NUL.
    WCHAR text[32] = {};
    const ULONG numbers[] = {result, ULONG(status)};
    // The size is passed in bytes: 32 WCHARs make 64.
    driverutils::text::FormatHex(text, sizeof(text), "Code:%x status:%x", numbers, 2);
    driverutils::kx7utils_LogEvent(WdfDeviceWdmGetDeviceObject(device),
                                   NT_SUCCESS(status) ? kEventUpdateSucceeded : kEventUpdateFailed, text, 0);
}

NTSTATUS UpdateDeviceFirmware(WDFDEVICE device, const UPDATE_REQUEST* request, ULONG processor, PULONG result) {
    km::verifier::requirePassive("UpdateDeviceFirmware");
    const BASIC_DEVICE_CAPS& caps = FdoGetData(device)->caps;
    // The module check comes first, so a module device is updated even when
    // firmwareUpdateSupported is clear.
    if (moduleUpdateApplies(caps)) return BTDisplayQNUpdateDeviceFirmware(device, request, result);
    if (!caps.firmwareUpdateSupported) {
        // Refused without an event: there is nothing to update.
        *result = kResultUpdateNotSupported;
        return STATUS_SUCCESS;
    }
    if (caps.txUpdateFamily) return UpdateDeviceFirmwareTX(device, request, processor, result);
    return UpdateDeviceFirmwareClassic(device, request, result);
}

}  // namespace kx7bulk
