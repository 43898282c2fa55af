// A child device's context: which unit it is, the flags the parent's
// routing and the child's own requests share, the emulated descriptors it
// answers with, and the queue its HID stack's interrupt transfers wait in.
#pragma once

#include "platform/usb/descriptors.h"
#include "platform/usb/urb.h"
#include "platform/wdf/device.h"
#include "platform/wdf/queue.h"

namespace fsimbus {

inline constexpr ULONG kEmulatedConfigurationBytes = 34;

struct PDO_DEVICE_DATA {
    ULONG64 childId;
    WDFDEVICE parent;
    volatile LONG connected;   // 0: new requests fail with STATUS_NO_SUCH_DEVICE
    volatile LONG registered;  // the child holds one registration of the data callback
    ULONG childType;
    USB_DEVICE_DESCRIPTOR deviceDescriptor;
    UCHAR configurationDescriptor[kEmulatedConfigurationBytes];
    const UCHAR* reportDescriptor;
    ULONG reportDescriptorLength;
    WDFQUEUE pendingReports;  // manual: interrupt IN transfers waiting for the next packet
    volatile LONG interfaceReferences;
    ULONG treatAsHighSpeed;
    ULONG randomSeed;
    ULONG64 configurationHandle;
    USBD_PIPE_HANDLE emulatedInPipe;
    PDEVICE_OBJECT ownDevice;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PDO_DEVICE_DATA, PdoGetData)

}  // namespace fsimbus
