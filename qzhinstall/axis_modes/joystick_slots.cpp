/*
 * Attaches joystick devices to the service's fixed slots and keeps each slot's axis mode in step
 * with its device. Attaching copies the device's capabilities into the slot's record, registers
 * for handle notifications on the service window, sends the slot's saved mode to the device, then
 * starts a polling thread. That thread reads the mode feature report every period; when the device
 * reports a new 0 or 1 it updates the slot's atomic mode, saves it to the registry and republishes
 * it. Stopping sets the slot's stop request before waking and joining the thread.
 */
#include "qzhinstall/axis_modes/joystick_slots.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "driverutils/axis_mode.h"
#include "platform/win32/hid_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/window_api.h"
#include "qzhinstall/axis_modes/axis_mode_registry.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_state.h"

namespace {

// The capabilities are copied out of the slot's byte record, whose size the static_assert ties to
// HIDP_CAPS; memcpy avoids reading the byte array through another type.
USHORT featureLength(const JoystickSlot& slot) {
    HIDP_CAPS caps;
    std::memcpy(&caps, slot.record.data(), sizeof caps);
    return caps.FeatureReportByteLength;
}

HDEVNOTIFY registerHandle(HANDLE device) {
    // Notifications for this handle go to the service's window as held in the service state.
    HWND window = serviceState().window.load();
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = device;
    return RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

}  // namespace

static_assert(sizeof(HIDP_CAPS) == sizeof(JoystickSlot::record));

// Two attempts with a pause between; the error is restored after Sleep so the caller's trace shows
// the HID failure.
bool readModeReport(HANDLE device, UCHAR* report, ULONG length) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The buffer is cleared and the id rewritten before each attempt, so every attempt sends
        // the same request.
        std::memset(report, 0, length);
        report[0] = axis_mode::kModeReport;
        if (HidD_GetFeature(device, report, length)) return true;
        DWORD error = GetLastError();
        Sleep(kFeatureRetryPauseMs);
        SetLastError(error);
    }
    return false;
}

// The report has the device's full feature length: byte 0 the id, byte 1 the set command, byte 2
// zero, and the mode's byte value at its offset.
bool pushAxisMode(HANDLE device, LONG mode, ULONG length) {
    std::vector<UCHAR> report(length, 0);
    report[0] = axis_mode::kModeReport;
    report[1] = axis_mode::kModeSetCommand;
    report[2] = 0x00;
    report[axis_mode::kModeValueOffset] = axis_mode::valueForMode(mode);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (HidD_SetFeature(device, report.data(), length)) return true;
        Sleep(kFeatureRetryPauseMs);
    }
    return false;
}

bool AttachHotasPCJoystickDevice(DWORD slotIndex, HANDLE device, const HIDP_CAPS& caps) {
    ServiceState& state = serviceState();
    // A bad slot or handle returns false before anything is done; the handle is not closed here.
    if (slotIndex >= state.slots.size() || device == INVALID_HANDLE_VALUE || device == nullptr) return false;
    JoystickSlot& slot = state.slots[slotIndex];
    const USHORT length = caps.FeatureReportByteLength;
    // A length of 0 is accepted: such a device is kept but no mode is read or sent. Any other
    // length must fit the slot's report buffer.
    if (length != 0 && (length < axis_mode::kModeReportMinimumLength || length > kSlotReportBufferLength)) {
        axisModeTrace(fmt::format("slot {}: a feature report of {} bytes cannot carry the mode; device refused",
                                  slotIndex, length));
        CloseHandle(device);
        return false;
    }
    bool kept = false;
    // fetch_add returning 0 means the slot was empty, so this attach takes it. Example: with
    // openCount already 1, fetch_add returns 1, the count goes back to 1, and this handle still
    // gets the mode exchange below before it is closed.
    if (slot.openCount.fetch_add(1) == 0) {
        std::memcpy(slot.record.data(), &caps, sizeof caps);
        slot.deviceHandle = device;
        HDEVNOTIFY notification = registerHandle(device);
        // Without a notification the slot is rolled back to empty, so a later attach can take it.
        if (notification == nullptr) {
            axisModeTrace(fmt::format("slot {}: no removal notification ({}); device not kept", slotIndex,
                                      GetLastError()));
            slot.deviceHandle = INVALID_HANDLE_VALUE;
            slot.record.fill(0);
            slot.openCount = 0;
        } else {
            slot.handleNotification = notification;
            kept = true;
        }
    } else {
        slot.openCount.fetch_sub(1);
    }

    // The saved mode goes to the device before its polling starts: a first
    // poll would otherwise take the device's old mode for a change made on it.
    if (length != 0) {
        UCHAR report[kSlotReportBufferLength] = {};
        LONG saved = slot.axisMode.load();
        // A failed read skips the push; a saved mode of -1 means nothing is saved, so the device
        // keeps its own mode.
        if (!readModeReport(device, report, length)) {
            axisModeTrace(fmt::format("slot {}: report 0xF1 not read ({})", slotIndex, GetLastError()));
        } else if (saved != -1 && !pushAxisMode(device, saved, length)) {
            axisModeTrace(fmt::format("slot {}: the saved mode was not sent ({})", slotIndex, GetLastError()));
        }
    }
    // A polling thread that cannot start is only traced: the attach still returns true with the
    // handle held in the slot.
    if (kept) {
        if (!StartHotasPCJoystickDevicePollingThread(slotIndex)) {
            axisModeTrace(fmt::format("slot {}: the polling thread cannot start", slotIndex));
        }
    } else {
        // Every handle that was not kept in the slot is closed here.
        CloseHandle(device);
    }
    return kept;
}

void attachOpenedJoystickDevice(DWORD slot, HANDLE device) {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    HIDP_CAPS caps{};
    // The preparsed data is freed whether or not the capabilities could be read.
    const bool read = HidD_GetPreparsedData(device, &preparsed) && HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    if (preparsed != nullptr) HidD_FreePreparsedData(preparsed);
    if (!read) {
        axisModeTrace(fmt::format("slot {}: the device's capabilities cannot be read; closed", slot));
        CloseHandle(device);
        return;
    }
    AttachHotasPCJoystickDevice(slot, device, caps);
}

BOOL StartHotasPCJoystickDevicePollingThread(DWORD slotIndex) {
    ServiceState& state = serviceState();
    if (slotIndex >= state.slots.size()) return FALSE;
    JoystickSlot& slot = state.slots[slotIndex];
    // Any running thread for the slot is joined first, so each slot has at most one polling
    // thread.
    StopHotasPCJoystickDevicePollingThread(slotIndex);
    // Cleared so the new thread does not see a stop request left from before.
    slot.stopRequest = 0;
    HANDLE thread = CreateThread(nullptr, 0, &HotasPCJoystickDevicePollingThread,
                                 reinterpret_cast<LPVOID>(std::uintptr_t(slotIndex)), 0, nullptr);
    if (thread == nullptr) return FALSE;
    slot.pollingThread = thread;
    return TRUE;
}

void StopHotasPCJoystickDevicePollingThread(DWORD slotIndex) {
    ServiceState& state = serviceState();
    if (slotIndex >= state.slots.size()) return;
    JoystickSlot& slot = state.slots[slotIndex];
    // The exchange claims the handle, so two stops cannot both join and close the same thread.
    HANDLE thread = slot.pollingThread.exchange(INVALID_HANDLE_VALUE);
    if (thread == INVALID_HANDLE_VALUE || thread == nullptr) return;
    // The request first, then the wake: the thread sees it at once.
    slot.stopRequest = 1;
    if (slot.wakeEvent != nullptr) SetEvent(slot.wakeEvent);
    WaitForSingleObject(thread, INFINITE);
    slot.stopRequest = 0;
    CloseHandle(thread);
}

bool PollHotasPCJoystickDeviceOnce(DWORD slotIndex) {
    // The slot index is not checked here; the polling thread checked it before calling.
    JoystickSlot& slot = serviceState().slots[slotIndex];
    HANDLE device = slot.deviceHandle.load();
    const USHORT length = featureLength(slot);
    // An empty slot or a device with no feature report returns true, so the thread keeps polling.
    if (device == INVALID_HANDLE_VALUE || length == 0) return true;
    UCHAR report[kSlotReportBufferLength] = {};
    report[0] = axis_mode::kModeReport;
    // Other errors are treated as passing and polling continues; only these three end the thread.
    if (!HidD_GetFeature(device, report, length)) {
        DWORD error = GetLastError();
        if (error == ERROR_INVALID_HANDLE || error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_NOT_FOUND) {
            axisModeTrace(fmt::format("slot {}: the device is gone ({})", slotIndex, error));
            return false;
        }
        return true;
    }
    // Bytes other than 0 and 1, and the mode the slot already holds, change nothing.
    const LONG mode = report[axis_mode::kModeReadOffset];
    if (mode != 0 && mode != 1) return true;
    if (mode == slot.axisMode.load()) return true;
    // The slot's atomic mode is updated first because the save writes the slot's current mode.
    slot.axisMode.exchange(mode);
    SaveAxisModeToRegistryBasedOnGlobalState(slotIndex);
    RefreshSHMBasedOnGlobalState(slotIndex);
    axisModeTrace(fmt::format("slot {}: the device changed to mode {}", slotIndex, mode));
    return true;
}

DWORD HotasPCJoystickDevicePollingThread(LPVOID parameter) {
    const DWORD slotIndex = DWORD(reinterpret_cast<std::uintptr_t>(parameter));
    ServiceState& state = serviceState();
    if (slotIndex >= state.slots.size()) return 0;
    JoystickSlot& slot = state.slots[slotIndex];
    // A poller: its timed waits do not keep the machine from settling.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
    for (;;) {
        // Without a wake event the thread sleeps a full period, so a stop is seen only after that
        // period ends.
        DWORD waited = slot.wakeEvent != nullptr ? WaitForSingleObject(slot.wakeEvent, kSlotPollPeriodMs)
                                                 : (Sleep(kSlotPollPeriodMs), WAIT_TIMEOUT);
        // A failed wait is paused on so the loop does not spin.
        if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) {
            axisModeTrace(fmt::format("slot {}: wait answered {}", slotIndex, waited));
            Sleep(kSlotAbnormalWaitPauseMs);
        }
        // The stop request is checked after the wait and before polling, so a stop that wakes the
        // thread causes no further poll.
        if (slot.stopRequest.load() != 0) break;
        // A gone device ends the thread; its handle stays in the slot until
        // StopHotasPCJoystickDevicePollingThread joins and closes it.
        if (!PollHotasPCJoystickDeviceOnce(slotIndex)) break;
    }
    return 0;
}
