// The USB stack's direct-call bus interface (USBDI, version 1): what a
// driver gets by sending IRP_MN_QUERY_INTERFACE with its GUID down to the
// device's physical device object. The bus fills the interface header (its
// context and reference functions) and the five functions.
#pragma once

#include <cstddef>

#include "platform/core/guid.h"
#include "platform/core/types.h"
#include "platform/kernel/irp.h"

// {B1A96A13-3DE0-4574-9B01-C08FEAB318D6}
inline constexpr GUID USB_BUS_INTERFACE_USBDI_GUID = {
    0xB1A96A13, 0x3DE0, 0x4574, {0x9B, 0x01, 0xC0, 0x8F, 0xEA, 0xB3, 0x18, 0xD6}};
inline constexpr USHORT USB_BUSIF_USBDI_VERSION_1 = 1;

struct USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;
};

struct USB_BUS_INTERFACE_USBDI_V1 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    void (*InterfaceReference)(PVOID BusContext);
    void (*InterfaceDereference)(PVOID BusContext);
    void (*GetUSBDIVersion)(PVOID BusContext, USBD_VERSION_INFORMATION* VersionInformation, PULONG HcdCapabilities);
    NTSTATUS (*QueryBusTime)(PVOID BusContext, PULONG CurrentUsbFrame);
    NTSTATUS (*SubmitIsoOutUrb)(PVOID BusContext, void* Urb);
    NTSTATUS (*QueryBusInformation)(PVOID BusContext, ULONG Level, PVOID BusInformationBuffer,
                                    PULONG BusInformationBufferLength, PULONG BusInformationActualLength);
    BOOLEAN (*IsDeviceHighSpeed)(PVOID BusContext);
};
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72);
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, BusContext) == 8);
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, InterfaceDereference) == 24);
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, GetUSBDIVersion) == 32);
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed) == 64);
// The header is the platform's INTERFACE record.
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, InterfaceDereference) == offsetof(INTERFACE, InterfaceDereference));
