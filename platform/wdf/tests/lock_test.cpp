// Framework spin locks and wait locks: levels, time-outs on the virtual
// clock, and what the verifier catches.
#include <gtest/gtest.h>

#include "platform/wdf/spin_lock.h"
#include "platform/wdf/tests/wdf_device_fixture.h"
#include "platform/wdf/wait_lock.h"

using namespace std::chrono_literals;

namespace {

class WdfLockTest : public wt::DeviceFixture {
protected:
    WDFWAITLOCK makeWaitLock() {
        WDF_OBJECT_ATTRIBUTES attributes = under(device());
        WDFWAITLOCK lock = nullptr;
        EXPECT_EQ(WdfWaitLockCreate(&attributes, &lock), STATUS_SUCCESS);
        return lock;
    }
};

}  // namespace

TEST_F(WdfLockTest, ASpinLockRaisesToDispatchLevelAndReturnsToTheLevelBefore) {
    WDFSPINLOCK lock = nullptr;
    {
        // Driver code without a parent: the lock belongs to the driver.
        km::PoolOwnerScope driverCode(driverOwner());
        ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    }
    // The lock was created without attributes inside driver code, so the driver becomes its
    // parent.
    EXPECT_EQ(lock->parent(), WdfDeviceGetDriver(device()));
    // The acquire raises to DISPATCH_LEVEL from either start level, and the release must return to
    // that start level through the level saved at acquire.
    for (KIRQL start : {PASSIVE_LEVEL, DISPATCH_LEVEL}) {
        KIRQL before;
        KeRaiseIrql(start, &before);
        WdfSpinLockAcquire(lock);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        WdfSpinLockRelease(lock);
        EXPECT_EQ(KeGetCurrentIrql(), start);
        // This restores the level from before the test raised, so the next round begins from the
        // original level.
        KeLowerIrql(before);
    }
    removeAndUnload();
}

TEST_F(WdfLockTest, AcquiringASpinLockTwiceIsAVerifierFinding) {
    WDF_OBJECT_ATTRIBUTES attributes = under(device());
    WDFSPINLOCK lock = nullptr;
    ASSERT_EQ(WdfSpinLockCreate(&attributes, &lock), STATUS_SUCCESS);
    WdfSpinLockAcquire(lock);
    // The second acquire comes from the thread that already holds the lock, which the kernel check
    // reports.
    std::string report = kt::verifierFailure(machine, [&] { WdfSpinLockAcquire(lock); });
    EXPECT_NE(report.find("which already holds it"), std::string::npos) << report;
}

TEST_F(WdfLockTest, CreatingWithoutAParentOutsideDriverCodeIsAVerifierFinding) {
    WDFSPINLOCK lock = nullptr;
    // This call has no PoolOwnerScope, so it is not driver code, and a missing parent is refused.
    std::string report = kt::verifierFailure(machine, [&] { WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock); });
    EXPECT_NE(report.find("WdfSpinLockCreate without a parent object"), std::string::npos) << report;
}

TEST_F(WdfLockTest, AWaitLockTimesOutOnTheVirtualClock) {
    WDFWAITLOCK lock = makeWaitLock();
    KEVENT held;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    // The holder keeps the lock for 30 ms of virtual time and signals held once it owns it.
    machine.spawn("holder", [&] {
        EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
        KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER work = kt::relative(30ms);
        KeDelayExecutionThread(KernelMode, FALSE, &work);
        WdfWaitLockRelease(lock);
    });
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);

    LONGLONG poll = 0;
    // A time-out of zero only polls, so it fails at once and the clock stays at 0.
    EXPECT_EQ(WdfWaitLockAcquire(lock, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(machine.now(), 0ms);
    LONGLONG tenMs = kt::relative(10ms).QuadPart;
    // This waits out the 10 ms and fails, because the holder keeps the lock until 30 ms.
    EXPECT_EQ(WdfWaitLockAcquire(lock, &tenMs), STATUS_TIMEOUT);
    EXPECT_EQ(machine.now(), 10ms);
    // Without a time-out, the call waits until the holder releases the lock at 30 ms.
    EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(machine.now(), 30ms);
    WdfWaitLockRelease(lock);
    EXPECT_EQ(WdfWaitLockAcquire(lock, &poll), STATUS_SUCCESS);
    WdfWaitLockRelease(lock);
    // Lets the holder thread finish before the device is removed.
    machine.settle();
    removeAndUnload();
}

TEST_F(WdfLockTest, ReleasingAWaitLockAnotherThreadHoldsIsAVerifierFinding) {
    WDFWAITLOCK lock = makeWaitLock();
    KEVENT held;
    KEVENT never;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // The holder never releases the lock, because never is not signalled.
    machine.spawn("holder", [&] {
        WdfWaitLockAcquire(lock, nullptr);
        KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    });
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
    // The lock is held by the holder thread, so releasing it from this thread is reported.
    std::string report = kt::verifierFailure(machine, [&] { WdfWaitLockRelease(lock); });
    EXPECT_NE(report.find("another thread holds it"), std::string::npos) << report;
}
