/*
 * Keeps the update-device map in the service state: each accepted device becomes an entry that
 * owns its handle, removal notification, preparsed data and monitor object, added and removed
 * under the map's lock. A device passes a fixed chain of checks before it is kept, and any failure
 * frees what was gathered and closes the handle. Alongside the map, a weak list lets the
 * shared-block listener and the control handler reach the monitors without that lock, through
 * snapshots that keep each object alive during the call.
 */
#include "qzhinstall/axis_modes/update_devices.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/hid_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/window_api.h"
#include "qzhinstall/axis_modes/axis_mode_registry.h"
#include "qzhinstall/axis_modes/hid_device_rim_update.h"
#include "qzhinstall/device_seams.h"
#include "qzhinstall/service_state.h"

namespace {

// The objects of the map's entries as the threads other than the service
// thread reach them (the shared block's listener, the control handler):
// the map's lock is the service thread's, made and deleted by it, so they
// walk this list instead, each object kept alive while they use it.
std::mutex gLiveMutex;
// Weak, so this list never keeps an object alive; the map entry's reference owns it.
std::vector<std::weak_ptr<HIDDeviceRimUpdate>> gLive;

// Expired entries are pruned on each call, and the strong references returned keep every object
// alive until the caller's loop ends, even if its entry is released meanwhile.
std::vector<std::shared_ptr<HIDDeviceRimUpdate>> liveDevices() {
    std::lock_guard lk(gLiveMutex);
    std::vector<std::shared_ptr<HIDDeviceRimUpdate>> devices;
    std::erase_if(gLive, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : gLive) {
        if (auto device = weak.lock()) devices.push_back(std::move(device));
    }
    return devices;
}

HIDDeviceRimUpdate* objectOf(const UpdateDeviceEntry& entry) {
    return static_cast<HIDDeviceRimUpdate*>(entry.device.get());
}

// Asks for events on this one handle, sent to the service window; the window handle is read at the
// time of the call.
HDEVNOTIFY registerHandle(HANDLE device) {
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = device;
    return RegisterDeviceNotificationA(serviceState().window.load(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

// The values handed to Initialize, as many as kConfigurationValues.
constexpr DWORD kConfiguration[HIDDeviceRimUpdate::kConfigurationValues] = {0, 0, 0, 0, 0, 0, 0, 100, 250};

}  // namespace

// FALSE before the map's lock exists; otherwise every entry is checked under the lock, and entries
// without an object are skipped.
BOOL IsDeviceAlreadyInList(ULONG deviceId) {
    ServiceState& state = serviceState();
    if (!state.mapLockReady) return FALSE;
    EnterCriticalSection(&state.mapLock);
    bool found = false;
    for (const auto& entry : state.updateDevices) {
        if (HIDDeviceRimUpdate* object = objectOf(*entry); object != nullptr && object->deviceData().id == deviceId) {
            found = true;
        }
    }
    LeaveCriticalSection(&state.mapLock);
    return found ? TRUE : FALSE;
}

bool openAndSaveUpdateDevice(HANDLE device, DWORD periodMs) {
    ServiceState& state = serviceState();
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    std::shared_ptr<HIDDeviceRimUpdate> object;
    HDEVNOTIFY notification = nullptr;
    // Every failure path ends here: preparsed data freed if held, the object released, the handle
    // closed; no notification is registered yet when it runs.
    auto discard = [&](const std::string& why) {
        axisModeTrace("update device not kept: " + why);
        if (preparsed != nullptr) HidD_FreePreparsedData(preparsed);
        object.reset();  // ends its threads
        CloseHandle(device);
        return false;
    };
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    HIDP_CAPS caps{};
    if (!HidD_GetPreparsedData(device, &preparsed)) {
        // Reset so that discard does not free whatever the failed call left behind.
        preparsed = nullptr;
        return discard("no preparsed data");
    }
    if (!HidD_GetAttributes(device, &attributes)) return discard("no attributes");
    if (HidP_GetCaps(preparsed, &caps) != HIDP_STATUS_SUCCESS) return discard("no capabilities");
    object = std::make_shared<HIDDeviceRimUpdate>();
    if (!object->PreInitialize(device, caps, periodMs, kUpdateDeviceTimeoutMs)) return discard("not prepared");
    if (attributes.VendorID != kUpdateDeviceVendorId || attributes.ProductID != kUpdateDeviceProductId) {
        // The trace shows both IDs as four hex digits, so vendor 0x12 and product 0xAB read as
        // 0012:00AB.
        return discard(fmt::format("{:04X}:{:04X} is not the update device", attributes.VendorID,
                                   attributes.ProductID));
    }
    // The identifier is checked before a monitor starts: a second monitor on
    // a device already watched would push and save on its own.
    if (!object->GetDeviceData()) return discard("its state cannot be read");
    const ULONG id = object->deviceData().id;
    if (IsDeviceAlreadyInList(id)) return discard(fmt::format("{:x} is watched already", id));
    if (!object->Initialize(kConfiguration)) return discard("the monitor did not start");
    if (!object->GetDeviceMetadata(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return discard("no metadata");
    }
    notification = registerHandle(device);
    if (notification == nullptr) return discard(fmt::format("no removal notification ({})", GetLastError()));

    auto entry = std::make_unique<UpdateDeviceEntry>();
    entry->deviceHandle = device;
    entry->handleNotification = notification;
    // The deleter frees the preparsed data when the last reference goes, so from here the entry
    // owns it.
    entry->preparsedData = std::shared_ptr<void>(preparsed, [](void* data) {
        HidD_FreePreparsedData(static_cast<PHIDP_PREPARSED_DATA>(data));
    });
    entry->device = object;
    {
        std::lock_guard lk(gLiveMutex);
        // The object is listed for the other threads before the map sees the entry.
        gLive.push_back(object);
    }
    EnterCriticalSection(&state.mapLock);
    state.updateDevices.push_back(std::move(entry));
    LeaveCriticalSection(&state.mapLock);
    axisModeTrace(fmt::format("update device {:x} watched", id));
    return true;
}

BOOL OpenAndSaveUpdateHIDState(const char* hardwareId, DWORD periodMs) {
    DeviceSeams& seams = deviceSeams();
    // Without an opener, or before the map's lock exists, nothing is opened.
    if (!seams.OpenPresentHIDDeviceByHWPID || !serviceState().mapLockReady) return FALSE;
    bool handled = false;
    for (DWORD number = 0; number < kMaxUpdateDevicesPerPass; ++number) {
        HANDLE device = seams.OpenPresentHIDDeviceByHWPID(hardwareId, number);
        // A null handle also ends the scan; at most indexes 0 to 15 are tried in one call.
        if (device == INVALID_HANDLE_VALUE || device == nullptr) break;
        // True means found, not kept: a device refused as a duplicate still counts.
        handled = true;
        openAndSaveUpdateDevice(device, periodMs);
    }
    return handled ? TRUE : FALSE;
}

BOOL CloseAndFreeUpdateHIDState(HANDLE device) {
    ServiceState& state = serviceState();
    if (!state.mapLockReady) return FALSE;
    std::unique_ptr<UpdateDeviceEntry> entry;
    EnterCriticalSection(&state.mapLock);
    for (auto it = state.updateDevices.begin(); it != state.updateDevices.end(); ++it) {
        if ((*it)->deviceHandle == device) {
            // The entry leaves the map under the lock but is released only after the lock is left.
            entry = std::move(*it);
            state.updateDevices.erase(it);
            break;
        }
    }
    LeaveCriticalSection(&state.mapLock);
    if (!entry) return FALSE;
    if (entry->handleNotification != nullptr) UnregisterDeviceNotification(entry->handleNotification);
    entry->preparsedData.reset();
    // The object, which was given the handle in PreInitialize, is released before the handle is
    // closed.
    entry->device.reset();  // the monitor saves the mode on its way out
    CloseHandle(entry->deviceHandle);
    return TRUE;
}

void IterateThroughMapAndSaveDeviceInstanceAxisModeToRegistry() {
    // The modes the devices hold: a block value nobody published is not
    // taken for one.
    for (const auto& device : liveDevices()) device->SaveAxisModeToRegistry();
}

void IterateThroughMapAndRefreshDeviceStateBasedOnSHM() {
    for (const auto& device : liveDevices()) {
        // The mode is saved only when the refresh returns true.
        if (device->RefreshDeviceStateBasedOnSHM()) device->SaveAxisModeToRegistry();
    }
}
