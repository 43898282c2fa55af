// The block write applications send with a pointer to their own data
// (0x2221A0 and 0x2226E0): served in the caller's context, where that
// pointer means something, before the request reaches any queue. Every
// other request goes on to the framework's queues unchanged.
#pragma once

#include "platform/wdf/device.h"

namespace kx7bulk {

// Pool tag of the copy of the caller's data.
inline constexpr ULONG kBlockWriteTag = MakeTag("wh5d");

void KX7BulkEvtDeviceIoInCallerContext(WDFDEVICE device, WDFREQUEST request);

}  // namespace kx7bulk
