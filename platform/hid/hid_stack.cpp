/*
 * Registers the USB HID miniport service with the PnP manager and binds it, under the HID class
 * GUID, to the generic USB HID compatible IDs; addLowerFilter registers a filter service and binds
 * one hardware ID to the miniport with it.
 */
#include "platform/hid/hid_stack.h"

#include "platform/hid/usb_miniport.h"
#include "platform/pnp/pnp_manager.h"

namespace hid {

// Yields nine IDs, most specific first: subclass 00 then 01, each with protocols 00 to 02 and then
// alone, then "USB\Class_03".
std::vector<std::string> usbHidCompatibleIds() {
    std::vector<std::string> ids;
    for (int subClass = 0; subClass <= 1; ++subClass) {
        for (int protocol = 0; protocol <= 2; ++protocol) {
            ids.push_back("USB\\Class_03&SubClass_0" + std::to_string(subClass) + "&Prot_0" + std::to_string(protocol));
        }
        ids.push_back("USB\\Class_03&SubClass_0" + std::to_string(subClass));
    }
    ids.push_back("USB\\Class_03");
    return ids;
}

bool installHidStack(pnp::Manager& manager) {
    // If registration fails, no binding is added.
    if (!manager.registerService(kUsbMiniportService, &usbMiniportDriverEntry)) return false;
    for (const std::string& id : usbHidCompatibleIds()) {
        manager.addBinding(pnp::Binding{id, kUsbMiniportService, {}, {}, kHidClassGuid});
    }
    return true;
}

bool addLowerFilter(pnp::Manager& manager, const std::string& hardwareId, const std::string& filterService,
                    PDRIVER_INITIALIZE entry) {
    if (!manager.registerService(filterService, entry)) return false;
    manager.addBinding(pnp::Binding{hardwareId, kUsbMiniportService, {filterService}, {}, kHidClassGuid});
    return true;
}

}  // namespace hid
