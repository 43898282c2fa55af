#include "kx7bulk/module/module_update.h"

#include "kx7bulk/update/firmware_update.h"

namespace kx7bulk {

NTSTATUS BTDisplayQNUpdateDeviceFirmware(WDFDEVICE device, const UPDATE_REQUEST* /*request*/, PULONG result) {
    // Nothing is sent to the device: the module's loader is not spoken yet.
    const NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    *result = kResultNoUpdatePath;
    LogFirmwareUpdateEvent(device, *result, status);
    return status;
}

}  // namespace kx7bulk
