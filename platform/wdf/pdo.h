// Child devices the framework is the bus of: a driver allocates a child's
// init from its device (WdfPdoInitAllocate), gives it its identity, creates
// it with WdfDeviceCreate and adds it as a static child; from then on the
// parent's bus relations report it and the framework answers the Plug and
// Play manager's questions for it (IDs, texts, capabilities) and runs its
// callbacks. A raw child starts with no function driver. A child's request
// can go on to a queue of its parent when the init allowed it.
#pragma once

#include "platform/core/guid.h"
#include "platform/wdf/device.h"

using LCID = ULONG;

// The device state a driver sets (only the "do not display" part is kept).
struct WDF_DEVICE_STATE {
    ULONG Size;
    WDF_TRI_STATE Disabled;
    WDF_TRI_STATE DontDisplayInUI;
    WDF_TRI_STATE Failed;
    WDF_TRI_STATE NotDisableable;
    WDF_TRI_STATE Removed;
    WDF_TRI_STATE ResourcesChanged;
};
using PWDF_DEVICE_STATE = WDF_DEVICE_STATE*;

inline void WDF_DEVICE_STATE_INIT(PWDF_DEVICE_STATE state) {
    *state = WDF_DEVICE_STATE{sizeof(WDF_DEVICE_STATE), WdfUseDefault, WdfUseDefault, WdfUseDefault,
                              WdfUseDefault,              WdfUseDefault, WdfUseDefault};
}

enum WDF_REQUEST_FORWARD_OPTIONS_FLAGS { WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET = 0x1 };

struct WDF_REQUEST_FORWARD_OPTIONS {
    ULONG Size;
    ULONG Flags;
};
using PWDF_REQUEST_FORWARD_OPTIONS = WDF_REQUEST_FORWARD_OPTIONS*;

inline void WDF_REQUEST_FORWARD_OPTIONS_INIT(PWDF_REQUEST_FORWARD_OPTIONS options) {
    *options = WDF_REQUEST_FORWARD_OPTIONS{sizeof(WDF_REQUEST_FORWARD_OPTIONS), 0};
}

// Null when the parent is not a device the framework may add children to.
PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE ParentDevice);
NTSTATUS WdfPdoInitAssignRawDevice(PWDFDEVICE_INIT DeviceInit, const GUID* DeviceClassGuid);
NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID);
NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID);
NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID);
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, LCID LocaleId);
void WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, LCID LocaleId);
void WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit);
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString);
NTSTATUS WdfFdoAddStaticChild(WDFDEVICE Fdo, WDFDEVICE Child);
WDFDEVICE WdfPdoGetParent(WDFDEVICE Device);
void WdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState);

// The request, delivered to a child by one of its queues, goes to a queue
// of the child's parent. Refused (the caller still owns the request) when
// the child's init did not allow forwarding, the queue is not its parent's,
// or the queue does not take requests.
NTSTATUS WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST Request, WDFQUEUE ParentDeviceQueue,
                                                PWDF_REQUEST_FORWARD_OPTIONS ForwardOptions);
