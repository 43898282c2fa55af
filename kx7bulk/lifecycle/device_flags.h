// The device's life flags (FDO_FLAG_*) and the count of I/O in progress.
// The flags change by interlocked operations and are read by
// compare-exchange; the I/O-accepted flag changes under its spin lock too,
// so that an I/O that saw it set has counted itself before release-hardware
// can read the count.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

void SetFdoFlags(PFDO_DATA fdo, LONG flags);
void ClearFdoFlags(PFDO_DATA fdo, LONG flags);
bool FdoFlagSet(PFDO_DATA fdo, LONG flag);

// The I/O-accepted flag, under ioAcceptLock.
void SetIoAccepted(PFDO_DATA fdo, bool accepted);

// Begins an I/O on the caller's thread: counts it and answers true while
// the device accepts I/O; false (nothing counted) otherwise. Each true is
// matched by one EndDeviceIo.
bool BeginDeviceIo(PFDO_DATA fdo);
void EndDeviceIo(PFDO_DATA fdo);
// Waits in 100 ms steps until no I/O is in progress (PASSIVE_LEVEL).
void WaitForDeviceIoToDrain(PFDO_DATA fdo);

}  // namespace kx7bulk
