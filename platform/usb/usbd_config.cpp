/*
 * Walks a configuration descriptor's bytes to find interface descriptors, and builds a
 * select-configuration URB sized for a list of chosen interfaces. The parser steps from descriptor
 * to descriptor by each one's length byte and never reads past wTotalLength. The builder first
 * sums the size of every interface record with its pipe array, then lays the records end to end
 * after the URB's fixed part and points each list entry at its own record.
 */
#include "platform/usb/usbd_config.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/pool_api.h"

namespace {
// Pool tag under which the select-configuration URBs are allocated.
const ULONG kTag = MakeTag("USBD");
}

USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                                             PVOID StartPosition, LONG InterfaceNumber,
                                                             LONG AlternateSetting, LONG InterfaceClass,
                                                             LONG InterfaceSubClass, LONG InterfaceProtocol) {
    if (ConfigurationDescriptor == nullptr) return nullptr;
    auto* base = reinterpret_cast<UCHAR*>(ConfigurationDescriptor);
    UCHAR* end = base + ConfigurationDescriptor->wTotalLength;
    // Without a start position the walk begins at the configuration descriptor itself, which is
    // stepped over by its own length like any other descriptor that is not an interface.
    UCHAR* p = StartPosition != nullptr ? static_cast<UCHAR*>(StartPosition) : base;
    // Both the length byte and the type byte must lie inside the buffer, and a start position
    // below base ends the walk with no match.
    while (p >= base && p + 2 <= end) {
        UCHAR length = p[0];
        // A length under 2 could not move p forward. A descriptor that runs past the end stops the
        // search with null: for example, length 9 at offset 30 with wTotalLength 34.
        if (length < 2 || p + length > end) return nullptr;
        // Interface descriptors shorter than the struct are skipped rather than read.
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* interface = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(p);
            // -1 matches anything: InterfaceNumber 1 with every other criterion -1 matches the
            // first descriptor numbered 1, whatever its alternate setting.
            auto matches = [](LONG wanted, UCHAR value) { return wanted == -1 || LONG(value) == wanted; };
            if (matches(InterfaceNumber, interface->bInterfaceNumber) &&
                matches(AlternateSetting, interface->bAlternateSetting) &&
                matches(InterfaceClass, interface->bInterfaceClass) &&
                matches(InterfaceSubClass, interface->bInterfaceSubClass) &&
                matches(InterfaceProtocol, interface->bInterfaceProtocol)) {
                return interface;
            }
        }
        p += length;
    }
    return nullptr;
}

PURB USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    // The list must hold at least one interface before its null terminator.
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr || InterfaceList[0].InterfaceDescriptor == nullptr) {
        return nullptr;
    }
    // Starts at the bytes before the first interface record. Two interfaces with 2 and 0 endpoints
    // then add one record plus one extra pipe, and one bare record.
    ULONG size = ULONG(offsetof(_URB_SELECT_CONFIGURATION, Interface));
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    }
    // Keeps every field of the fixed URB struct inside the allocation.
    size = std::max<ULONG>(size, sizeof(_URB_SELECT_CONFIGURATION));
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
    if (urb == nullptr) return nullptr;
    // Every field not set below, including the pipe records' other members, starts as zero.
    std::memset(urb, 0, size);
    urb->UrbHeader.Length = USHORT(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
    // Records follow one another with no gap, and the cursor moves by each record's own Length.
    auto* cursor = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        auto* interface = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(cursor);
        const USB_INTERFACE_DESCRIPTOR* descriptor = entry->InterfaceDescriptor;
        interface->Length = USHORT(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
        interface->InterfaceNumber = descriptor->bInterfaceNumber;
        interface->AlternateSetting = descriptor->bAlternateSetting;
        interface->NumberOfPipes = descriptor->bNumEndpoints;
        for (ULONG i = 0; i < descriptor->bNumEndpoints; ++i) {
            interface->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // The entry now points into the URB, so it is valid only while the URB stays allocated.
        entry->Interface = interface;
        cursor += interface->Length;
    }
    return urb;
}
