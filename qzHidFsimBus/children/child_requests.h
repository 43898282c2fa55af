// What a child answers its HID stack: the framework callbacks of a child
// device and its internal requests (URBs), as a USB HID device would.
#pragma once

#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"
#include "qzHidFsimBus/children/child_context.h"
#include "qzHidFsimBus/device/fdo_data.h"

namespace fsimbus {

// --- Plug and Play and power (child_callbacks.cpp) ---
NTSTATUS ChildDeviceEvtDevicePrepareHardware(WDFDEVICE child, WDFCMRESLIST, WDFCMRESLIST);
NTSTATUS ChildDeviceEvtDeviceReleaseHardware(WDFDEVICE child, WDFCMRESLIST);
NTSTATUS ChildDeviceEvtSelfManagedIoSuspend(WDFDEVICE child);
NTSTATUS ChildDeviceEvtSelfManagedIoRestart(WDFDEVICE child);
void ChildDeviceEvtSurpriseRemoval(WDFDEVICE child);
NTSTATUS ChildDeviceEvtDeviceD0Entry(WDFDEVICE child, WDF_POWER_DEVICE_STATE);
NTSTATUS ChildDeviceEvtDeviceD0Exit(WDFDEVICE child, WDF_POWER_DEVICE_STATE);
NTSTATUS ChildDeviceEvtDeviceQueryRemove(WDFDEVICE child);
NTSTATUS ChildDeviceEvtDeviceQueryStop(WDFDEVICE child);
// Connected flag 0, waiting transfers cancelled, the data callback
// unregistered once however often it runs.
void CleanupResourcesChildDeviceDeparture(WDFDEVICE child);

// --- Internal requests (child_requests.cpp) ---
void ChildDeviceEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t, ULONG code);

// --- URB handlers (child_urb_handlers.cpp). With *handled 0 the caller
// completes the request with the status returned and information 0. ---
NTSTATUS SelectConfiguration(WDFDEVICE child, WDFREQUEST request, PFDO_DATA fdo, PURB urb, bool* handled);
NTSTATUS SelectInterface(WDFDEVICE child, WDFREQUEST request, PFDO_DATA fdo, PURB urb, bool* handled);
NTSTATUS ServiceControlRequest(WDFDEVICE child, WDFREQUEST request, PFDO_DATA fdo, PURB urb, bool* handled);
NTSTATUS ServiceGetDescriptorRequest(WDFDEVICE child, WDFREQUEST request, PFDO_DATA fdo, PURB urb, bool* handled);
NTSTATUS ServiceGetStatus(WDFDEVICE child, WDFREQUEST request, PFDO_DATA fdo, PURB urb, bool* handled);
NTSTATUS ServiceInterruptRequest(WDFDEVICE child, WDFREQUEST request, PFDO_DATA fdo, PURB urb, bool* handled);
// ABORT_PIPE, SYNC_RESET_PIPE and SYNC_RESET_PIPE_AND_CLEAR_STALL on the
// child's own pipe: nothing reaches the device.
NTSTATUS ServiceOwnPipeRequest(WDFDEVICE child, WDFREQUEST request, PFDO_DATA fdo, PURB urb, bool* handled);

// Sends the request to the parent's target and forgets it; a refused send
// completes it with its status.
void SendToParentAndForget(PFDO_DATA fdo, WDFREQUEST request);

}  // namespace fsimbus
