// One URB sent down to a device's stack and waited for, as a kernel caller
// without a driver framework of its own sends it (the lab and the
// benchmarks talk to emulated devices this way). PASSIVE_LEVEL.
#pragma once

#include "platform/kernel/io_objects.h"
#include "platform/usb/urb.h"

namespace usb {

// The IRP's final status (STATUS_INSUFFICIENT_RESOURCES without an IRP);
// the URB carries the USBD status and the transfer length.
NTSTATUS submitUrbAndWait(PDEVICE_OBJECT device, URB* urb);

}  // namespace usb
