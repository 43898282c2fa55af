// The USB bus interface (USBDI, version 1) a child exports to its HID
// stack: its own reference count, the parent's bus for everything else,
// and "TreatAsHighSpeed" to claim high speed.
#pragma once

#include "platform/usb/usbdi_interface.h"
#include "platform/wdf/query_interface.h"
#include "qzHidFsimBus/children/child_context.h"

namespace fsimbus {

// Exports the interface on a child being created.
NTSTATUS AddChildBusInterface(WDFDEVICE child);

// The framework's query: STATUS_NOT_SUPPORTED when the parent holds no bus
// interface of its own; the parent's interface itself when its
// "ForwardUSBInterfaceToParent" is set; else the child's.
NTSTATUS ChildDeviceProcessQIRequest(WDFDEVICE child, const GUID* interfaceType, PINTERFACE exposed, PVOID data);

void QzXusb_InterfaceReference(PVOID context);
void QzXusb_InterfaceDereference(PVOID context);
void QzXusb_GetUSBDIVersion(PVOID context, USBD_VERSION_INFORMATION* version, PULONG hcdCapabilities);
NTSTATUS QzXusb_QueryBusTime(PVOID context, PULONG currentFrame);
NTSTATUS QzXusb_SubmitIsoOutUrb(PVOID context, void* urb);
NTSTATUS QzXusb_QueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG bufferLength,
                                    PULONG actualLength);
BOOLEAN QzXusb_IsDeviceHighSpeed(PVOID context);

}  // namespace fsimbus
