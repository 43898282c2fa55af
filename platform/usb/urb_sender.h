// One URB sent down to a device's stack and waited for, as a kernel caller
// without a driver framework of its own sends it (the lab and the
// benchmarks talk to emulated devices this way). PASSIVE_LEVEL.
#pragma once

#include <map>
#include <vector>

#include "platform/kernel/io_objects.h"
#include "platform/usb/urb.h"

namespace usb {

// The IRP's final status (STATUS_INSUFFICIENT_RESOURCES without an IRP);
// the URB carries the USBD status and the transfer length.
NTSTATUS submitUrbAndWait(PDEVICE_OBJECT device, URB* urb);

// Selects the configuration `configuration` (the whole descriptor) with its
// first interface's first setting; `pipes` gets each pipe's handle by
// endpoint address. STATUS_INVALID_PARAMETER when the descriptor has no
// interface, STATUS_INSUFFICIENT_RESOURCES without a request.
NTSTATUS selectFirstInterface(PDEVICE_OBJECT device, std::vector<UCHAR> configuration,
                              std::map<UCHAR, USBD_PIPE_HANDLE>& pipes);

}  // namespace usb
