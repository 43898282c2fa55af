// The bulk device's configuration and pipes: the generic configuration
// selection that finds the bulk IN and OUT pipes, and aborting and
// resetting one of them with a hand-built URB (PASSIVE_LEVEL).
#pragma once

#include "platform/core/types.h"
#include "platform/wdf/device.h"

namespace kx7bulk {

// Selects the configuration and takes the pipes of the first interface: the first
// bulk pipe of each direction, an interrupt pipe only where that direction
// has no bulk pipe. Sets the configured flag on success.
// The selection: for product codes 1 to 4 with one interface, a request
// built from the stored configuration descriptor with every packet size
// forced to 16 bytes (64 for code 2), in the request and in the stored
// descriptor (STATUS_UNSUCCESSFUL for an interface of 3 or more pipes);
// otherwise the single interface, or every interface with its first
// setting, as the framework chooses.
// STATUS_INVALID_DEVICE_STATE without an interface or without a pipe.
NTSTATUS SelectInterfaces(WDFDEVICE device);

// Aborts the bulk IN (`in`) or OUT pipe: every transfer waiting there comes
// back cancelled. STATUS_INVALID_DEVICE_STATE without that pipe.
NTSTATUS AbortPipe(WDFDEVICE device, bool in);
// Resets the pipe: with resetPipeWithoutClear only the host side,
// otherwise also clearing a halt on the device.
NTSTATUS ResetPipe(WDFDEVICE device, bool in);

}  // namespace kx7bulk
