// The DFU check and the three timers that delay installs: the device-node
// scan after DBT_DEVNODES_CHANGED (debounced), the DFU class install, and
// the HID install work items. The armed flags change by compare-exchange
// and the handles by exchange: the service thread arms, timer threads fire.
#include <fmt/format.h>

#include "platform/app/win32_error.h"
#include "platform/core/trace.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/timer_queue_api.h"
#include "qzhinstall/detection/detection_tables.h"
#include "qzhinstall/detection/device_detection.h"
#include "qzhinstall/service_state.h"

namespace {

constexpr std::uintptr_t kScanParameter = 0xF00DF00D;
constexpr std::uintptr_t kClassInstallParameter = 0x101B;
constexpr DWORD kClassInstallDelayMs = 5000;
constexpr int kDeleteAttempts = 10;

void trace(const std::string& text) { FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, 1, "qzHInstall", "{}", text); }

// Deletes a timer without waiting for its callback; a callback running (its
// own, when called from it) answers ERROR_IO_PENDING, which is final.
void deleteTimer(HANDLE timer) {
    HANDLE queue = serviceState().timerQueue;
    for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
        if (DeleteTimerQueueTimer(queue, timer, nullptr)) return;
        if (GetLastError() == ERROR_IO_PENDING) return;
    }
    trace(fmt::format("DeleteTimerQueueTimer failed: {}", GetLastError()));
}

bool createTimer(HANDLE& timer, WAITORTIMERCALLBACK callback, PVOID parameter, DWORD dueMs) {
    timer = nullptr;
    if (CreateTimerQueueTimer(&timer, serviceState().timerQueue, callback, parameter, dueMs, 0, WT_EXECUTEONLYONCE)) {
        return true;
    }
    trace(fmt::format("CreateTimerQueueTimer failed: {}", GetLastError()));
    return false;
}

// a: chips whose driver registered its interface; d: chips present.
void countDfu(DWORD& a, DWORD& d, bool& force) {
    a = 0;
    d = 0;
    DetectInstalledDfuDevices(&a);
    DetectAllProducts(kDfuHardwareId, &d);
    force = a != 0 && d != 0 && ShouldForceInstallStmDfu();
}

// Cancels the pending DFU install: clears the flag, deletes the timer.
bool disarmClassInstall() {
    DetectionState& state = serviceState().detection;
    LONG armed = 1;
    if (!state.classInstallArmed.compare_exchange_strong(armed, 0)) return false;
    if (HANDLE timer = state.classInstallTimer.exchange(nullptr)) deleteTimer(timer);
    return true;
}

}  // namespace

void InstallDevNodeDevices() {
    DWORD a, d;
    bool force;
    countDfu(a, d, force);
    if (a >= d && !force) return;
    if (a != 0 && force) {
        UpdateDriverForPlugAndPlayDevicesWorker(kDfuHardwareId);
        return;
    }
    // Some chips lack the driver: the system's own installation gets
    // 5 seconds first.
    DetectionState& state = serviceState().detection;
    LONG idle = 0;
    if (!state.classInstallArmed.compare_exchange_strong(idle, 1)) return;
    HANDLE timer;
    if (!createTimer(timer, &DevNodeClassInstallTimerCallback, reinterpret_cast<PVOID>(kClassInstallParameter),
                     kClassInstallDelayMs)) {
        // Without the timer nobody would clear the flag: clear it and install
        // now, as a HID work item does.
        state.classInstallArmed = 0;
        UpdateDriverForPlugAndPlayDevicesWorker(kDfuHardwareId);
        return;
    }
    state.classInstallTimer.exchange(timer);
}

void DevNodeClassInstallTimerCallback(PVOID parameter, BOOLEAN) {
    if (reinterpret_cast<std::uintptr_t>(parameter) != kClassInstallParameter) return;
    disarmClassInstall();
    DWORD a, d;
    bool force;
    countDfu(a, d, force);
    if (a < d || force) UpdateDriverForPlugAndPlayDevicesWorker(kDfuHardwareId);
}

void CancelDelayedDfuInstall() {
    // Any driver's shared interface arrives here; only a chip that now has
    // its driver (every chip counted has its interface) cancels.
    DWORD a = 0, d = 0;
    DetectInstalledDfuDevices(&a);
    DetectAllProducts(kDfuHardwareId, &d);
    if (d != 0 && a < d) return;
    if (disarmClassInstall()) trace("the DFU driver arrived: the delayed install is cancelled");
}

void ArmDevNodeScanTimer(DWORD delayMs) {
    DetectionState& state = serviceState().detection;
    PVOID parameter = reinterpret_cast<PVOID>(kScanParameter);
    LONG idle = 0;
    if (!state.scanArmed.compare_exchange_strong(idle, 1)) {
        // A scan is pending: push it back.
        HANDLE previous = state.scanTimer.exchange(nullptr);
        if (previous == nullptr) return;
        deleteTimer(previous);
        // Armed again before the new timer exists: a callback of the old
        // timer that cleared the flag meanwhile would otherwise leave the new
        // one finding it clear, and the scan would be lost.
        state.scanArmed = 1;
    }
    HANDLE timer;
    if (!createTimer(timer, &DevNodeScanTimerCallback, parameter, delayMs)) {
        state.scanArmed = 0;
        InstallDevNodeDevices();
        return;
    }
    state.scanTimer.exchange(timer);
}

void DevNodeScanTimerCallback(PVOID parameter, BOOLEAN) {
    if (reinterpret_cast<std::uintptr_t>(parameter) != kScanParameter) return;
    DetectionState& state = serviceState().detection;
    LONG armed = 1;
    if (!state.scanArmed.compare_exchange_strong(armed, 0)) return;
    HANDLE timer = state.scanTimer.exchange(nullptr);
    if (timer == nullptr) return;
    deleteTimer(timer);
    InstallDevNodeDevices();
}

void HidInstallWorkDetailTimerCallback(PVOID parameter, BOOLEAN) {
    auto* item = static_cast<HidInstallWorkDetail*>(parameter);
    if (item == nullptr) return;
    DWORD c = 0, d = 0;
    DetectInstalledProduct(item->interfaceClass, &c);
    DetectAllProducts(item->hardwareId, &d);
    const BOOL force = item->filterCheck ? ShouldForceInstallPelHidUsbLowerFilter() : FALSE;
    if (c < d || force) UpdateDriverForPlugAndPlayDevicesWorker(item->hardwareId);
    if (item->timer != nullptr) deleteTimer(item->timer);
    delete item;
}
