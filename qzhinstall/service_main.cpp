// The service entry point, the control handler, status reports and the
// start-up and shut-down order of the service's resources.
#include <fmt/format.h>

#include <cstdio>

#include "platform/core/trace.h"
#include "platform/win32/event_log_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/timer_queue_api.h"
#include "qzhinstall/device_seams.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_identity.h"
#include "qzhinstall/service_state.h"

namespace {

void trace(const std::string& text) { FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, 1, "qzHInstall", "{}", text); }

// Sends the recorded status as it stands.
BOOL sendStatus(const SERVICE_STATUS& status) {
    ServiceState& state = serviceState();
    if (state.debug) return TRUE;
    SERVICE_STATUS copy = status;
    if (SetServiceStatus(state.statusHandle.load(), &copy)) return TRUE;
    AddToMessageLog("SetServiceStatus");
    return FALSE;
}

BOOL reportCurrentStatus() {
    SERVICE_STATUS status;
    {
        std::lock_guard lk(serviceState().statusLock);
        status = serviceState().status;
    }
    return sendStatus(status);
}

}  // namespace

void startTraces() {
    if (serviceState().traceNesting++ == 0) trace("trace provider registered");
}

void stopTraces() {
    if (serviceState().traceNesting > 0 && --serviceState().traceNesting == 0) trace("trace provider unregistered");
}

void AddToMessageLog(const char* message) {
    ServiceState& state = serviceState();
    if (state.debug) return;
    DWORD error = GetLastError();
    state.lastError = error;
    HANDLE source = RegisterEventSourceA(nullptr, kServiceName);
    if (source == nullptr) return;
    char text[111];
    std::snprintf(text, sizeof text, "%s error: %d", kServiceName, int(error));
    LPCSTR strings[2] = {text, message};
    ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr);
    DeregisterEventSource(source);
}

BOOL ReportStatusToSCMgr(DWORD currentState, DWORD win32ExitCode, DWORD waitHint) {
    ServiceState& state = serviceState();
    SERVICE_STATUS status;
    {
        std::lock_guard lk(state.statusLock);
        state.status.dwCurrentState = currentState;
        state.status.dwControlsAccepted = kControlsAccepted;
        state.status.dwWin32ExitCode = win32ExitCode;
        state.status.dwWaitHint = waitHint;
        state.status.dwCheckPoint =
            currentState == SERVICE_RUNNING || currentState == SERVICE_STOPPED ? 0 : state.checkPoint++;
        status = state.status;
    }
    return sendStatus(status);
}

void service_main(DWORD argc, LPSTR*) {
    // A service run starts from a fresh state.
    resetServiceState();
    ServiceState& state = serviceState();
    startTraces();
    state.shareMemCreated = state.shareMem.Create(kAllAxisModeChanges, &HotasPropChangeCallback, nullptr);
    if (!state.shareMemCreated) trace("running without the shared block");
    state.statusHandle = RegisterServiceCtrlHandlerExA(kServiceName, &HandlerEx, nullptr);
    if (state.statusHandle != nullptr) {
        {
            std::lock_guard lk(state.statusLock);
            state.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
            state.status.dwServiceSpecificExitCode = 0;
        }
        if (ReportStatusToSCMgr(SERVICE_START_PENDING, NO_ERROR, kStartWaitHint)) ServiceStart(argc);
    } else {
        trace(fmt::format("RegisterServiceCtrlHandlerEx failed: {}", GetLastError()));
    }
    // The block goes whether or not the service started; a block left
    // attached would keep its listener running after the stop.
    if (state.shareMemCreated) {
        state.shareMem.Release();
        state.shareMemCreated = false;
    }
    stopTraces();
    if (state.statusHandle != nullptr) ReportStatusToSCMgr(SERVICE_STOPPED, state.lastError, 0);
}

void ServiceStart(DWORD) {
    ServiceState& state = serviceState();
    DeviceSeams& seams = deviceSeams();
    startTraces();
    bool started = false;
    if (!InitializeCriticalSectionAndSpinCount(&state.mapLock, 10000)) {
        trace("the update-device map's lock cannot be made");
    } else {
        state.mapLockReady = true;
        for (JoystickSlot& slot : state.slots) {
            slot.reset();
            slot.wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            if (slot.wakeEvent == nullptr) trace("a joystick slot's wake event cannot be made");
        }
        state.timerQueue = CreateTimerQueue();
        if (state.timerQueue != nullptr) state.timerQueueDeleted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (state.timerQueue != nullptr && state.timerQueueDeleted != nullptr &&
            ReportStatusToSCMgr(SERVICE_START_PENDING, NO_ERROR, kStartWaitHint)) {
            state.stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            started = state.stopEvent.load() != nullptr && ReportStatusToSCMgr(SERVICE_RUNNING, NO_ERROR, 0);
        }
    }
    if (started) {
        RegisterForDeviceNotifications();
        WaitForSingleObject(state.stopEvent, INFINITE);
    } else {
        trace("start-up failed");
    }

    // Cleanup, in this order. Update devices are taken out of the map under
    // its lock and destroyed outside it (destroying one ends its threads,
    // which write the registry and the block).
    std::vector<std::unique_ptr<UpdateDeviceEntry>> entries;
    if (state.mapLockReady) {
        EnterCriticalSection(&state.mapLock);
        entries.swap(state.updateDevices);
        LeaveCriticalSection(&state.mapLock);
    }
    for (auto& entry : entries) {
        if (entry->handleNotification != nullptr) UnregisterDeviceNotification(entry->handleNotification);
        entry->preparsedData.reset();
        entry->device.reset();
        if (entry->deviceHandle != INVALID_HANDLE_VALUE) CloseHandle(entry->deviceHandle);
    }
    if (HANDLE stop = state.stopEvent.exchange(nullptr)) CloseHandle(stop);
    if (state.timerQueue != nullptr) {
        if (state.timerQueueDeleted != nullptr) {
            // Running callbacks finish first; the event says when.
            if (DeleteTimerQueueEx(state.timerQueue, state.timerQueueDeleted) || GetLastError() == ERROR_IO_PENDING) {
                WaitForSingleObject(state.timerQueueDeleted, INFINITE);
            }
        } else {
            DeleteTimerQueueEx(state.timerQueue, INVALID_HANDLE_VALUE);
        }
        state.timerQueue = nullptr;
    }
    if (state.timerQueueDeleted != nullptr) CloseHandle(state.timerQueueDeleted);
    state.timerQueueDeleted = nullptr;
    for (DWORD i = 0; i < state.slots.size(); ++i) {
        JoystickSlot& slot = state.slots[i];
        if (seams.StopHotasPCJoystickDevicePollingThread) seams.StopHotasPCJoystickDevicePollingThread(i);
        HDEVNOTIFY notification = slot.handleNotification.exchange(INVALID_HANDLE_VALUE);
        if (notification != INVALID_HANDLE_VALUE && notification != nullptr) UnregisterDeviceNotification(notification);
        HANDLE device = slot.deviceHandle.exchange(INVALID_HANDLE_VALUE);
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        slot.record.fill(0);
        if (slot.wakeEvent != nullptr) CloseHandle(slot.wakeEvent);
        slot.wakeEvent = nullptr;
    }
    if (state.mapLockReady) {
        DeleteCriticalSection(&state.mapLock);
        state.mapLockReady = false;
    }
    stopTraces();
}

void ServiceStop() {
    ServiceState& state = serviceState();
    // Two signals: the message loop leaves on WM_QUIT, and a start-up that
    // has not reached the loop yet finds the stop event set.
    if (HWND window = state.window.load()) PostMessageA(window, WM_QUIT, 0, 0);
    if (HANDLE stop = state.stopEvent.load()) SetEvent(stop);
}

DWORD HandlerEx(DWORD control, DWORD eventType, LPVOID, LPVOID) {
    ServiceState& state = serviceState();
    DeviceSeams& seams = deviceSeams();
    switch (control) {
        case SERVICE_CONTROL_STOP:
            ReportStatusToSCMgr(SERVICE_STOP_PENDING, NO_ERROR, 0);
            ServiceStop();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            // The recorded state, pending or not, is what the manager is told.
            reportCurrentStatus();
            return NO_ERROR;
        case SERVICE_CONTROL_SHUTDOWN:
            // Only modes the service holds are saved: a block value nobody
            // published would overwrite the saved ones with zeros.
            for (DWORD slot = 0; slot < state.slots.size(); ++slot) {
                LONG mode = state.slots[slot].axisMode;
                if ((mode == 0 || mode == 1) && seams.SaveAxisModeToRegistryBasedOnGlobalState) {
                    seams.SaveAxisModeToRegistryBasedOnGlobalState(slot);
                }
            }
            if (seams.IterateThroughMapAndSaveDeviceInstanceAxisModeToRegistry) {
                seams.IterateThroughMapAndSaveDeviceInstanceAxisModeToRegistry();
            }
            reportCurrentStatus();
            return NO_ERROR;
        case SERVICE_CONTROL_POWEREVENT:
            if (eventType == PBT_APMSUSPEND || eventType == PBT_APMRESUMEAUTOMATIC ||
                eventType == PBT_APMRESUMESUSPEND) {
                trace(fmt::format("power event {}", eventType));
            }
            reportCurrentStatus();
            return NO_ERROR;
        default:
            reportCurrentStatus();
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}
