// The hidden window that hears of device arrivals and removals, and the
// release of a removed device's handle by the slot that owns it.
#include <fmt/format.h>

#include <cstring>

#include "platform/core/trace.h"
#include "platform/win32/synch_api.h"
#include "qzhinstall/device_seams.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_identity.h"
#include "qzhinstall/service_state.h"

namespace {

void trace(const std::string& text) { FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, 1, "qzHInstall", "{}", text); }

// Asks for arrival and removal messages of one interface class to be sent to the window. On
// failure the error is traced and null is returned.
HDEVNOTIFY registerInterfaceClass(HWND window, const GUID& classGuid) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = classGuid;
    HDEVNOTIFY notification = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (notification == nullptr) trace(fmt::format("RegisterDeviceNotification failed: {}", GetLastError()));
    return notification;
}

// A device handle the service holds went away with its device: the slot
// that owns it stops polling, drops its notification and closes it, once.
// A handle nobody here owns (a late notification for a handle already let
// go, whose value may name something else by now) is left alone. Update
// devices are released by the device monitor's map.
void releaseRemovedHandle(HANDLE handle) {
    ServiceState& state = serviceState();
    for (DWORD i = 0; i < state.slots.size(); ++i) {
        JoystickSlot& slot = state.slots[i];
        HANDLE expected = handle;
        // The exchange both finds the owner and claims the handle. Only the call that swaps the
        // slot's value to INVALID_HANDLE_VALUE goes on, so two notifications for one handle close
        // it once.
        if (handle == INVALID_HANDLE_VALUE || !slot.deviceHandle.compare_exchange_strong(expected, INVALID_HANDLE_VALUE)) {
            continue;
        }
        // The slot's stop hook runs before CloseHandle, while the handle still names the device.
        if (deviceSeams().StopHotasPCJoystickDevicePollingThread) deviceSeams().StopHotasPCJoystickDevicePollingThread(i);
        // The notification is exchanged for INVALID_HANDLE_VALUE so no other path unregisters it
        // again; both that value and null mean there is none.
        HDEVNOTIFY notification = slot.handleNotification.exchange(INVALID_HANDLE_VALUE);
        if (notification != INVALID_HANDLE_VALUE && notification != nullptr) UnregisterDeviceNotification(notification);
        CloseHandle(handle);
        // The slot is empty again: the next device of its model attaches.
        slot.record.fill(0);
        slot.openCount = 0;
        return;
    }
    // Without an initialized map lock, the map is not searched and the handle is treated as
    // unknown.
    if (state.mapLockReady) {
        // The entry is taken out of the map under the lock and torn down after the lock is left,
        // so the lock is not held while unregistering and closing.
        std::unique_ptr<UpdateDeviceEntry> entry;
        EnterCriticalSection(&state.mapLock);
        for (auto it = state.updateDevices.begin(); it != state.updateDevices.end(); ++it) {
            if ((*it)->deviceHandle == handle) {
                entry = std::move(*it);
                state.updateDevices.erase(it);
                break;
            }
        }
        LeaveCriticalSection(&state.mapLock);
        if (entry) {
            if (entry->handleNotification != nullptr) UnregisterDeviceNotification(entry->handleNotification);
            entry->preparsedData.reset();
            entry->device.reset();
            CloseHandle(entry->deviceHandle);
            return;
        }
    }
    trace("a removal notification for a handle the service does not hold is ignored");
}

}  // namespace

void RegisterForDeviceNotifications() {
    ServiceState& state = serviceState();
    DeviceSeams& seams = deviceSeams();
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &WndProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.hIcon = LoadIconA(nullptr, nullptr);
    windowClass.hCursor = LoadCursorA(nullptr, nullptr);
    windowClass.hbrBackground = GetStockObject(0);
    windowClass.lpszClassName = kWindowClassName;
    if (RegisterClassExA(&windowClass) == 0) {
        trace(fmt::format("RegisterClassEx failed: {}", GetLastError()));
        return;
    }
    // A zero-size window with no style; it only receives messages and is hidden right after it is
    // made.
    HWND window = CreateWindowExA(0, kWindowClassName, kWindowName, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  windowClass.hInstance, nullptr);
    if (window == nullptr) {
        trace(fmt::format("CreateWindowEx failed: {}", GetLastError()));
        UnregisterClassA(kWindowClassName, windowClass.hInstance);
        return;
    }
    ShowWindow(window, SW_HIDE);
    state.window = window;
    // Index 0 gets the drivers interface class and index 1 the HID class; either may be null if
    // registration failed.
    state.interfaceNotifications[0] = registerInterfaceClass(window, kDriversInterfaceGuid);
    state.interfaceNotifications[1] = registerInterfaceClass(window, kHidInterfaceGuid);

    // Devices already present are handled once before the loop: dev nodes first, then the saved
    // axis modes of slots 0 to 2, then HID detection, then dev nodes again.
    if (seams.InstallDevNodeDevices) seams.InstallDevNodeDevices();
    for (DWORD slot = 0; slot < 3; ++slot) {
        if (seams.GetAxisModeFromRegistry) seams.GetAxisModeFromRegistry(slot);
    }
    if (seams.DetectAndInstallHIDClassDevices) seams.DetectAndInstallHIDClassDevices();
    if (seams.InstallDevNodeDevices) seams.InstallDevNodeDevices();

    // A stop that came before the window existed posted no WM_QUIT.
    HANDLE stop = state.stopEvent.load();
    if (stop == nullptr || WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
        MSG message;
        // GetMessage returns 0 on WM_QUIT and -1 on error, and both end the loop.
        while (GetMessageA(&message, window, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }

    // Both registrations are undone before the window is destroyed; null entries are skipped.
    for (HDEVNOTIFY& notification : state.interfaceNotifications) {
        if (notification != nullptr) UnregisterDeviceNotification(notification);
        notification = nullptr;
    }
    // state.window is cleared first, so code that reads it no longer finds a window that is about
    // to be destroyed.
    state.window = nullptr;
    DestroyWindow(window);
    UnregisterClassA(kWindowClassName, windowClass.hInstance);
}

LRESULT WndProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        DeviceSeams& seams = deviceSeams();
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        switch (wParam) {
            case DBT_DEVICEARRIVAL:
                if (header != nullptr && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                    DEV_BROADCAST_DEVICEINTERFACE_A record;
                    // Only the fixed part before the variable-length name is copied, which is
                    // enough to read the class GUID.
                    std::memcpy(&record, header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name));
                    if (record.dbcc_classguid == kDriversInterfaceGuid) {
                        if (seams.CancelDelayedDfuInstall) seams.CancelDelayedDfuInstall();
                    } else if (record.dbcc_classguid == kHidInterfaceGuid) {
                        if (seams.DetectAndInstallHIDClassDevices) seams.DetectAndInstallHIDClassDevices();
                    }
                }
                break;
            case DBT_DEVNODES_CHANGED:
                // A dev-node change only arms the scan timer with 500 ms; no scan runs here.
                if (seams.ArmDevNodeScanTimer) seams.ArmDevNodeScanTimer(500);
                break;
            case DBT_DEVICEREMOVECOMPLETE:
                if (header != nullptr && header->dbch_devicetype == DBT_DEVTYP_HANDLE &&
                    header->dbch_size >= kMinimumHandleNotificationSize) {
                    DEV_BROADCAST_HANDLE record;
                    // The copy runs up to dbch_hdevnotify, so it includes dbch_handle, the value
                    // releaseRemovedHandle matches against.
                    std::memcpy(&record, header, offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify));
                    releaseRemovedHandle(record.dbch_handle);
                }
                break;
            default: break;
        }
    }
    // Every message, device changes included, also goes to DefWindowProc, and its result is
    // returned.
    return DefWindowProcA(window, message, wParam, lParam);
}
