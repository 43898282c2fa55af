// Internal device-control IRPs to the next-lower device, built by hand and
// waited for on the caller's thread (PASSIVE_LEVEL): a URB submission or any
// internal code with up to three arguments, with an optional time-out after
// which the IRP is cancelled and waited for until it is back. Port reset and
// cycle go the same way without a time-out.
#pragma once

#include "driverutils/device_context.h"
#include "platform/usb/urb.h"

namespace driverutils {

inline constexpr ULONG kStringDescriptorTimeoutMs = 500;
inline constexpr ULONG kTopologyTimeoutMs = 500;

// `timeoutMs` 0 waits without limit. The result is the lower driver's
// return value when it finished at once, else the IRP's final status
// (STATUS_CANCELLED after a time-out, or whatever the driver below made of
// the cancel).
NTSTATUS SendUrbToUSB(PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, PURB urb, PVOID argument4,
                      ULONG argument2, PVOID userBuffer, PVOID ignored, ULONG timeoutMs);
NTSTATUS SendArgument1And2BufferToUSB(PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, ULONG controlCode,
                                      PVOID argument1, PVOID argument2, PVOID argument4, PVOID ignored1,
                                      PVOID userBuffer, PVOID ignored2, ULONG timeoutMs);
// The bus driver's form: argument 1 only.
NTSTATUS SendArgument1BufferToUSB(PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, ULONG controlCode,
                                  PVOID argument1, ULONG timeoutMs);

// The completion routine of those IRPs: wakes the sender when it waits and
// keeps the IRP for it.
NTSTATUS SyncCompleteSubmitUrb(PDEVICE_OBJECT device, PIRP irp, PVOID context);

NTSTATUS CyclePort(WDFDEVICE device);
NTSTATUS ResetPort(WDFDEVICE device);

}  // namespace driverutils
