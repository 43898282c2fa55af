// What the memory readers share: their preconditions on the DFU
// descriptors, the transfer size, and positioning the chip at an address.
#pragma once

#include "platform/wdf/device.h"

namespace peldfu {

// Both DFU descriptors are present.
bool HasDfuDescriptors(WDFDEVICE device);
// wTransferSize of the functional descriptor; 0 without one.
ULONG DfuTransferSize(WDFDEVICE device);
// Selects `alternateSetting`, then DfuSetIdle, Set Address Pointer to
// `address`, DfuSetIdle: the first failure is returned.
NTSTATUS PositionAt(WDFDEVICE device, UCHAR alternateSetting, ULONG address);

}  // namespace peldfu
