// The USB stack's direct-call bus interface (USBDI, version 1), obtained
// into the device context and given back exactly once: the referenced flag
// changes only by interlocked exchange and compare-exchange, so obtain and
// release can race without a double dereference. PASSIVE_LEVEL.
#pragma once

#include "driverutils/device_context.h"

namespace driverutils {

NTSTATUS ObtainAndReferenceHCDirectCallInterface(WDFDEVICE device);
void DereferenceHCDirectCallInterface(WDFDEVICE device);

}  // namespace driverutils
