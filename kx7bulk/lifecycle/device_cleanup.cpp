// The device context's clean-up when the framework deletes the device:
// the registry key handles, the instance string and the capability
// sub-records (already freed by a release; a device whose add failed never
// had them).
#include "driverutils/device_context.h"
#include "driverutils/instance_string.h"
#include "kx7bulk/identity/device_caps.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "platform/kernel/handle_table.h"

namespace kx7bulk {

namespace {

void closeKey(HANDLE& key) {
    if (key != nullptr) ZwClose(key);
    key = nullptr;
}

}  // namespace

void KX7BulkDeviceEvtContextCleanup(WDFOBJECT object) {
    auto device = static_cast<WDFDEVICE>(object);
    PFDO_DATA fdo = FdoGetData(device);
    if (PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device)) {
        closeKey(utils->serialKeyHandle);
        closeKey(utils->vendorProductKeyHandle);
    }
    if (fdo->instanceString != nullptr) {
        driverutils::FreeInstanceString(fdo->instanceString);
        fdo->instanceString = nullptr;
        fdo->instanceStringBytes = 0;
    }
    FreeDeviceCapsRecords(&fdo->caps);
}

}  // namespace kx7bulk
