// The device's operations as the control interface and the preparation run
// them: each takes the device-operation mutex once for its whole sequence,
// so two callers can never interleave requests (a write landing at another
// caller's address pointer, one engine reading the other's GETSTATUS
// answers). The sequences inside (the engine, DfuSetIdle) take no lock.
// Lock order: the DFU-ownership mutex, then the device-operation mutex,
// then the option-byte mutex. The class-request pass-through, through which
// an application drives the chip itself, stays outside. PASSIVE_LEVEL.
#pragma once

#include "platform/wdf/device.h"

namespace peldfu {

NTSTATUS DfuOperationDetach(WDFDEVICE device, USHORT timeoutMs);
NTSTATUS DfuOperationSetIdle(WDFDEVICE device);
// Leaves DFU mode: DfuSetIdle; only if it succeeds the pointer to the
// internal flash's base; only if that succeeds an empty DFU_DNLOAD, block 0.
// No DFU_GETSTATUS follows (the chip leaves on a port reset or the next
// GETSTATUS). Succeeds whatever the steps return.
NTSTATUS DfuOperationLeave(WDFDEVICE device);
NTSTATUS DfuOperationSelectAlternateSetting(WDFDEVICE device, UCHAR setting);
NTSTATUS DfuOperationMassErase(WDFDEVICE device);
// One page, as the emulated-EEPROM erase takes each of its pages:
// DfuSetIdle (a failure ends it), the pointer to the page (its result not
// examined), Erase.
NTSTATUS DfuOperationErasePage(WDFDEVICE device, ULONG address);
// These three hold the option-byte mutex as well.
NTSTATUS DfuOperationReadOptionBytes(WDFDEVICE device, PUCHAR buffer, ULONG length, PULONG count);
NTSTATUS DfuOperationWriteOptionBytes(WDFDEVICE device, const UCHAR* bytes, ULONG count);
NTSTATUS DfuOperationReadUnprotect(WDFDEVICE device);
// The preparation's read-protection step (ST32DfuPrepareReadProtection).
void DfuOperationPrepareReadProtection(WDFDEVICE device);

}  // namespace peldfu
