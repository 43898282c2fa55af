// The path from the parent's reader to its children: the children register
// the data callback; each packet, in the device's order, is cut into one
// input report per present child, which completes that child's oldest
// waiting interrupt transfer; the packet's status bytes then plug in or
// remove the quadrant children.
//
// Everything from the packet sink on runs under the reader's delivery lock
// at DISPATCH_LEVEL, one packet at a time.
#pragma once

#include "qzHidFsimBus/device/fdo_data.h"

namespace fsimbus {

// The reader's packet sink (`received`: the bytes the device sent). Drops
// the packet of a parent no longer present, and any packet while no
// callback is registered.
void EvtUsbPipeReadCompleteHidFsim(PFDO_DATA fdo, const UCHAR* packet, ULONG received);

// Register (true) or unregister (false) a child's use of the data callback;
// the first registration writes the record, the last unregistration clears
// it. Always success.
NTSTATUS RegisterUnregisterCallackInterface(WDFDEVICE child, bool registerCallback);

// The data callback: the demultiplexer, then the topology step of the
// parent's kind while it is present. The demultiplexer's status;
// STATUS_UNSUCCESSFUL for a parent of no known topology.
NTSTATUS GamepadDataAvailable(PVOID context, const UCHAR* packet, ULONG packetLength, ULONG received);

// One report to each present child that has an interrupt transfer waiting.
// A child whose slice the received bytes do not cover keeps its transfer
// waiting (counted as a missed report).
NTSTATUS VardenAndCorvelParentDataAvailableVirtualHidChildrenDynamic(PFDO_DATA fdo, const UCHAR* packet,
                                                                     ULONG packetLength, ULONG received);

// Plug and remove the quadrants from the status bytes; only a whole
// 64-byte packet is looked at.
void ManageVardenYokeTopologyDynamic(PFDO_DATA fdo, const UCHAR* packet, ULONG packetLength, ULONG received);
void ManageCorvelSidestickTopologyDynamic(PFDO_DATA fdo, const UCHAR* packet, ULONG packetLength, ULONG received);

// The sidestick status byte of the last packet looked at (under the
// delivery lock); false while there is none.
bool ReadSidestickStatus(PFDO_DATA fdo, UCHAR* status);

}  // namespace fsimbus
