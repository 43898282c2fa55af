// The seven DFU class requests on the device's DFU interface: class
// requests to the interface on the default pipe (wIndex = the DFU
// interface's bInterfaceNumber), 500 ms each. Each returns the status of the
// control transfer, or STATUS_INVALID_DEVICE_STATE with nothing sent while
// the device has no DFU interface descriptor. The answers' lengths and
// contents are not checked here. No lock: callers serialise. PASSIVE_LEVEL.
#pragma once

#include "PelDFUDevice_VST/protocol/dfu_codes.h"
#include "platform/wdf/device.h"

namespace peldfu {

inline constexpr ULONG kDfuRequestTimeoutMs = 500;

NTSTATUS DfuDetach(WDFDEVICE device, USHORT timeoutMs);
// length 0: a DFU_DNLOAD with wLength 0 and no data stage.
NTSTATUS DfuDnload(WDFDEVICE device, const void* data, ULONG length, USHORT blockNumber);
// *transferred: the bytes received (0 before the request).
NTSTATUS DfuUpload(WDFDEVICE device, void* buffer, ULONG length, USHORT blockNumber, PULONG transferred);
// The answer is zeroed first, so a failed or short request reads as
// (dfu_OK, appIDLE, 0 ms). *pollTimeout (optional): the answer's
// bwPollTimeout as the device sent it.
NTSTATUS DfuGetStatus(WDFDEVICE device, DFU_STATUS_ANSWER* answer, PULONG pollTimeout);
NTSTATUS DfuClrStatus(WDFDEVICE device);
// *state is zeroed first.
NTSTATUS DfuGetState(WDFDEVICE device, PUCHAR state);
NTSTATUS DfuAbort(WDFDEVICE device);

}  // namespace peldfu
