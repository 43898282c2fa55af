// The device's file-object callbacks. A handle opens only on a prepared
// device: its file object joins the pending-read collection, counts as open
// on the device and over the driver (the timer-resolution request), all
// under the hardware mutex, which prepare and release hold too. Cleanup
// cancels the file's sector requests (while the device is prepared),
// completes its waiting reads with STATUS_CANCELLED, finishes its waiting
// notification requests and takes the file object out of both collections
// and out of the device's open count, prepared or not: after a release or a
// surprise removal nothing of the file stays referenced. Close releases the
// file's share of the timer-resolution request. PASSIVE_LEVEL.
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

void KX7BulkEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file);
void KX7BulkEvtFileCleanup(WDFFILEOBJECT file);
void KX7BulkEvtFileClose(WDFFILEOBJECT file);

}  // namespace kx7bulk
