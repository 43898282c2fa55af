// The Hotas service's process-wide state: the status kept for the service
// control manager, the stop event, the timer queue, the update-device map
// with its lock, the three joystick slots and the shared block. The
// service's threads (dispatcher, service thread, timer threads, slot pollers,
// listener) all reach it; the fields that more than one thread writes are
// atomic or guarded as noted.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/service_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/window_api.h"
#include "qzhinstall/detection/detection_state.h"
#include "qzhinstall/hotas_share_mem.h"

inline const HANDLE kInvalidHandle = INVALID_HANDLE_VALUE;

// A joystick that reports its axis mode (its polling is the device
// monitor's; the slot's fields are exchanged atomically).
struct JoystickSlot {
    std::atomic<HANDLE> deviceHandle{INVALID_HANDLE_VALUE};
    std::atomic<HANDLE> pollingThread{INVALID_HANDLE_VALUE};
    std::atomic<HDEVNOTIFY> handleNotification{INVALID_HANDLE_VALUE};
    std::atomic<LONG> openCount{0};
    std::atomic<LONG> stopRequest{0};
    std::atomic<LONG> axisMode{-1};  // -1 until the device or the registry says
    HANDLE wakeEvent = nullptr;      // auto reset
    std::array<BYTE, 64> record{};   // the device monitor's per-slot record

    void reset();
};

// One update device of the map: its handle, its notification, its HID data
// and the monitor object, released in that order.
struct UpdateDeviceEntry {
    HANDLE deviceHandle = INVALID_HANDLE_VALUE;
    HDEVNOTIFY handleNotification = nullptr;
    std::shared_ptr<void> preparsedData;
    std::shared_ptr<void> device;
};

struct ServiceState {
    // Set by the "debug" switch: no status goes to the manager and no entry
    // to the event log.
    bool debug = false;
    // The error AddToMessageLog recorded last: the exit code reported at stop.
    std::atomic<DWORD> lastError{0};

    // Owned by the thread that reports; the control handler reports too,
    // hence the lock.
    std::mutex statusLock;
    SERVICE_STATUS status{};
    std::atomic<SERVICE_STATUS_HANDLE> statusHandle{nullptr};
    DWORD checkPoint = 1;

    std::atomic<HWND> window{nullptr};
    std::atomic<HANDLE> stopEvent{nullptr};  // manual reset
    HANDLE timerQueue = nullptr;
    HANDLE timerQueueDeleted = nullptr;  // manual reset
    HDEVNOTIFY interfaceNotifications[2] = {nullptr, nullptr};

    CRITICAL_SECTION mapLock{};
    bool mapLockReady = false;
    std::vector<std::unique_ptr<UpdateDeviceEntry>> updateDevices;  // under mapLock

    std::array<JoystickSlot, 3> slots;
    CQzHotasShareMem shareMem;
    bool shareMemCreated = false;

    int traceNesting = 0;

    DetectionState detection;
};

// The one state of the program; a service run and a debug run start from a
// fresh one. (The simulated machine runs every process of the program in
// one host process: the command-line runs leave it alone.)
ServiceState& serviceState();
void resetServiceState();
