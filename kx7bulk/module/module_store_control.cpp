// The data store's control codes and the link stress test. Not served yet.
#include "kx7bulk/module/module_control.h"
#include "platform/wdf/request.h"

namespace kx7bulk {

void ModuleStoreControl(WDFDEVICE, WDFREQUEST request, ULONG) { WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST); }
void ModuleLinkStressControl(WDFDEVICE, WDFREQUEST request) { WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST); }

}  // namespace kx7bulk
