// The parent's children: plugging a unit in (a description added to the
// default child list as present), unplugging one or all (marked missing),
// and creating a child's device when Plug and Play enumerates it.
//
// A child is a USB HID device to the system: its hardware ID is the unit's
// "USB\VID_3A9C&PID_xxxx", its compatible ID the HID class's, its instance
// ID the child identifier in upper-case hex. What it answers to the HID
// stack above it is in child_requests.h.
#pragma once

#include "platform/wdf/child_list.h"
#include "qzHidFsimBus/children/child_context.h"
#include "qzHidFsimBus/device/fdo_data.h"

namespace fsimbus {

// STATUS_INVALID_DEVICE_REQUEST for a type it does not plug,
// STATUS_INVALID_DEVICE_STATE for a slot this parent has not set,
// STATUS_INVALID_PARAMETER for an identifier already present.
NTSTATUS Bus_PlugInDevice(PFDO_DATA fdo, ULONG childType, ULONG64 childId);
// With an identifier: that child missing (STATUS_INVALID_PARAMETER when it
// is not present). Without: every child missing. The list's own statuses
// aside, success.
NTSTATUS Bus_UnPlugDevice(PFDO_DATA fdo, const ULONG64* childId);
NTSTATUS Bus_CreatePdo(PFDO_DATA fdo, PWDFDEVICE_INIT init, PCWSTR hardwareId, ULONG64 childId);
NTSTATUS Bus_EvtDeviceListCreatePdo(WDFCHILDLIST list, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER description,
                                    PWDFDEVICE_INIT init);

// The instance ID of a child: "%I64X".
std::u16string ChildInstanceId(ULONG64 childId);

}  // namespace fsimbus
