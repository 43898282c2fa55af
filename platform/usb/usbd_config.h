// The USB stack's helpers for drivers that select a configuration by URB:
// finding interface descriptors in a configuration descriptor and building
// the select-configuration request with one interface record per interface,
// each with room for its endpoints' pipe records.
#pragma once

#include "platform/usb/urb.h"

inline constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 0xFFFFFFFF;

struct USBD_INTERFACE_LIST_ENTRY {
    USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor;
    USBD_INTERFACE_INFORMATION* Interface;  // filled by USBD_CreateConfigurationRequestEx
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// Bytes of one interface record with `pipes` pipe records (at least the
// one the record itself holds).
constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG pipes) {
    return ULONG(sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (pipes == 0 ? 0 : pipes - 1));
}

// The first interface descriptor at or after `StartPosition` whose fields
// match every criterion that is not -1; null when none. Only descriptors
// wholly inside wTotalLength are looked at.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                                             PVOID StartPosition, LONG InterfaceNumber,
                                                             LONG AlternateSetting, LONG InterfaceClass,
                                                             LONG InterfaceSubClass, LONG InterfaceProtocol);

// A select-configuration URB (pool, tag "USBD"; the caller frees it with
// ExFreePool) for the interfaces of `InterfaceList`, which ends with an
// entry whose descriptor is null. Each entry's Interface points at its
// record inside the URB. Null when the pool is exhausted or the list is
// empty.
PURB USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);
