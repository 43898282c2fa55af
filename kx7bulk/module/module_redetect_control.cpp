// The re-detection control code. Not served yet.
#include "kx7bulk/module/module_control.h"
#include "platform/wdf/request.h"

namespace kx7bulk {

void ModuleRedetectControl(WDFDEVICE, WDFREQUEST request) { WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST); }

}  // namespace kx7bulk
