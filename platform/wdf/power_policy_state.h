// A device's power policy once its driver assigned idle or wake settings
// (power_policy.h): the idle timer on the virtual clock, the requests to
// leave D0 when idle and to come back when a request arrives, and the wake
// arming around those transitions and around system sleep.
//
// The transitions are device power IRPs the framework sends to the top of
// its own stack from a work item, as the power manager would on the policy
// owner's request; they and the Plug and Play manager's IRPs for the device
// take the policy's transition lock, so they never run at the same time.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/kernel/mutex.h"
#include "platform/wdf/callbacks.h"
#include "platform/wdf/power_policy.h"
#include "platform/wdf/timer.h"
#include "platform/wdf/work_item.h"

namespace wdf {

class Device;

class PowerPolicy {
public:
    explicit PowerPolicy(Device& device);

    NTSTATUS assignIdle(const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& settings);
    NTSTATUS assignWake(const WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS& settings);

    // A request for a power-managed queue (any IRQL up to DISPATCH_LEVEL):
    // the idle time starts again, and a device idle in a low-power state is
    // brought back.
    void activity();

    // The device's power path (the transition lock held).
    // Before leaving D0: arms the wake signal the transition needs. A
    // failure keeps an idle transition from happening.
    NTSTATUS beforePowerDown(bool systemSleep);
    // The state an idle transition goes to.
    WDF_POWER_DEVICE_STATE idleTarget() const;
    bool idleTransition() const { return idleTransitionRunning_.load(); }
    void afterPowerDown();
    // Back in D0 (after D0 entry): disarms what was armed.
    void disarm();
    // The device is working again: the idle time starts again.
    void afterPowerUp();
    // The device started (again): the idle time starts.
    void started();
    // The device leaves for good (stop, surprise removal, removal).
    void leaving();
    // Whether the device sits in a low-power state because it was idle.
    bool idleDown() const { return idleDown_.load(); }

    PRKMUTEX transitionLock() { return &transitionLock_; }

private:
    static void timerFired(WDFTIMER timer);
    static void work(WDFWORKITEM workItem);
    NTSTATUS makeObjects();
    void restartTimer();
    void runWork();
    NTSTATUS sendDevicePower(DEVICE_POWER_STATE state);
    bool idleEnabled() const;

    Device& device_;
    KMUTEX transitionLock_;
    mutable std::mutex mutex_;  // the settings, the objects and the flags below
    bool idleAssigned_ = false;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle_{};
    bool wakeAssigned_ = false;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake_{};
    bool timerDue_ = false;
    bool powerUpWanted_ = false;
    bool gone_ = false;
    bool started_ = false;
    bool activityDuringTransition_ = false;
    std::atomic<bool> idleDown_{false};
    std::atomic<bool> idleTransitionRunning_{false};
    bool armedS0_ = false;
    bool armedSx_ = false;
    WDFTIMER timer_ = nullptr;
    WDFWORKITEM workItem_ = nullptr;
};

}  // namespace wdf
