// Framework devices that are physical device objects: the children a bus
// driver's child list creates, and static children a device adds itself. The
// driver fills the child's identity into the init the framework hands to
// EvtChildListCreateDevice, or that WdfPdoInitAllocate gives it (IDs, device
// text, locale), and creates the device with WdfDeviceCreate; from then on the
// framework answers the child's Plug and Play IRPs itself (IDs, text,
// capabilities, bus information from the parent) and calls the child's
// callbacks in the same order as for a function device. A child removed
// while it is still present keeps its device object; one its bus reported
// missing is deleted by the child list once nothing is attached to it; a
// static child is deleted with its parent. A raw child starts with no
// function driver. A child's request can go on to a queue of its parent when
// the init allowed it.
#pragma once

#include <string>
#include <vector>

#include "platform/core/guid.h"
#include "platform/pnp/pnp_types.h"
#include "platform/wdf/types.h"

namespace wdf {

class ChildList;

// What a child's init carries besides the common device settings.
struct PdoSettings {
    Device* parent = nullptr;
    ChildList* list = nullptr;
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    struct Text {
        std::u16string description;
        std::u16string location;
        ULONG locale = 0;
    };
    std::vector<Text> texts;
    ULONG defaultLocale = 0x0409;
    bool raw = false;  // runs without a function driver
    GUID rawClass{};
    bool forwardToParent = false;
};

}  // namespace wdf

struct WDF_DEVICE_POWER_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE DeviceD1;
    WDF_TRI_STATE DeviceD2;
    WDF_TRI_STATE WakeFromD0;
    WDF_TRI_STATE WakeFromD1;
    WDF_TRI_STATE WakeFromD2;
    WDF_TRI_STATE WakeFromD3;
};
using PWDF_DEVICE_POWER_CAPABILITIES = WDF_DEVICE_POWER_CAPABILITIES*;

inline void WDF_DEVICE_POWER_CAPABILITIES_INIT(PWDF_DEVICE_POWER_CAPABILITIES caps) {
    caps->Size = sizeof(WDF_DEVICE_POWER_CAPABILITIES);
    caps->DeviceD1 = caps->DeviceD2 = WdfUseDefault;
    caps->WakeFromD0 = caps->WakeFromD1 = caps->WakeFromD2 = caps->WakeFromD3 = WdfUseDefault;
}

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

// A static child's init. Null when the parent is itself a child.
PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE ParentDevice);
NTSTATUS WdfPdoInitAssignRawDevice(PWDFDEVICE_INIT DeviceInit, const GUID* DeviceClassGuid);
void WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit);
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString);
NTSTATUS WdfFdoAddStaticChild(WDFDEVICE Fdo, WDFDEVICE Child);
void WdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState);

// The request, delivered to a child by one of its queues, goes to a queue
// of the child's parent. Refused (the caller still owns the request) when
// the child's init did not allow forwarding, the queue is not its parent's,
// or the queue does not take requests.
NTSTATUS WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST Request, WDFQUEUE ParentDeviceQueue,
                                                PWDF_REQUEST_FORWARD_OPTIONS ForwardOptions);

NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID);
NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID);
NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID);
NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID);
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, ULONG LocaleId);
void WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, ULONG LocaleId);
WDFDEVICE WdfPdoGetParent(WDFDEVICE Device);
void WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities);
// What the parent's children answer to IRP_MN_QUERY_BUS_INFORMATION.
void WdfDeviceSetBusInformationForChildren(WDFDEVICE Device, PPNP_BUS_INFORMATION BusInformation);
