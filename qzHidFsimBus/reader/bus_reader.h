// The bus driver's continuous reader: ten interrupt IN reads of 64 bytes
// kept outstanding on the parent's interrupt IN pipe while it runs; each
// completed read is put in the device's order by the shared ordering ring
// (under the delivery lock) and handed to the packet sink, then sent again.
//
// Every send takes its sequence number just before it goes down, and only
// one thread sends at a time (the others leave their elements ready for it),
// so the numbers follow the order the USB stack got the reads in, even when
// a completion runs inside the send that caused it.
#pragma once

#include "qzHidFsimBus/device/fdo_data.h"

namespace fsimbus {

// The reader's ordering parameters back to their start (at add).
void InitContinuousReaderOrderParams(PFDO_DATA fdo);
// Makes the ten reads on the pipe and enables the reader (permission to
// start is given by default). STATUS_INVALID_DEVICE_STATE without a pipe.
// `readersFailed` is asked by the recovery of a failed read whether to
// start the reader again.
NTSTATUS ConfigContReaderForDevice(PFDO_DATA fdo, WDFUSBPIPE pipe, PFN_BUS_PACKET_SINK sink,
                                   driverutils::reader::PFN_READERS_FAILED readersFailed);
// Sends every read and gives the device 100 ms; success when running
// already, and (without starting) when an application forbade starting.
// STATUS_INVALID_DEVICE_STATE when not configured or disabled (the device
// gone); STATUS_UNSUCCESSFUL, the reader stopped again, when a read could
// not be sent.
NTSTATUS StartContinuousReader(PFDO_DATA fdo);
// Stops sending, cancels what the USB stack holds and waits (50 ms steps)
// until every read is back; what the ring held is delivered.
NTSTATUS StopContinuousReader(PFDO_DATA fdo);
NTSTATUS GetContinuousReaderStartState(PFDO_DATA fdo, ULONG* running);
void SetContinuousReaderPermission(PFDO_DATA fdo, bool permitted);

// The parent's readers-failed callback: resets the pipe after a stall and
// restarts the reader only while it is enabled. Writes no event.
BOOLEAN EvtUsbBulkPipeReadersFailed(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbdStatus);

}  // namespace fsimbus
