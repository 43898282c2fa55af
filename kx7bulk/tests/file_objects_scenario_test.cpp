// The driver's file-object callbacks on emulated devices through the bulk
// test driver: opens only on a prepared device, the collections and counts
// a handle joins and leaves (also after the device has gone), the
// timer-resolution request shared by every device, the sector-cancel hook.
#include <mutex>

#include "kx7bulk/tests/reader_scenario_fixture.h"
#include "kx7bulk/control/timer_resolution.h"
#include "platform/app/process.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/time.h"
#include "platform/wdf/collection.h"

namespace {

using namespace reader_scenario;

// The file objects the sector-cancel hook was called with.
std::mutex gSectorMutex;
std::vector<WDFFILEOBJECT> gSectorCancels;
void recordSectorCancel(WDFDEVICE, WDFFILEOBJECT file) {
    std::lock_guard lk(gSectorMutex);
    gSectorCancels.push_back(file);
}
std::size_t sectorCancels() {
    std::lock_guard lk(gSectorMutex);
    return gSectorCancels.size();
}

class FileObjectsScenario : public ReaderScenario {
protected:
    void SetUp() override {
        ReaderScenario::SetUp();
        bt::settings().driverFileCallbacks = true;
        bt::settings().startReader = false;
        std::lock_guard lk(gSectorMutex);
        gSectorCancels.clear();
    }

    km::TimeServices::ResolutionRequests requests() { return machine.kernel().time().resolutionRequests(); }

    std::vector<bt::Recorded::AfterCleanup> afterCleanup() {
        std::lock_guard lk(bt::recorded().mutex);
        return bt::recorded().afterCleanup;
    }

    ULONG pendingReadFiles(WDFDEVICE device) { return WdfCollectionGetCount(fdo(device)->pendingReadFiles); }
    ULONG notificationFiles(WDFDEVICE device) { return WdfCollectionGetCount(fdo(device)->notificationFiles); }
    LONG openFiles(WDFDEVICE device) { return InterlockedCompareExchange(&fdo(device)->openFiles, 0, 0); }

    // A notification wait parked in the device's queue.
    app::PendingIo waitNotification(app::Process& process, HANDLE handle) {
        app::UserBuffer record = process.allocate(540);
        app::PendingIo wait =
            process.deviceIoControlOverlapped(handle, bt::kIoctlWaitNotification, nullptr, 0, record.address, 540);
        EXPECT_EQ(wait.issueStatus(), STATUS_PENDING);
        return wait;
    }

    app::Process process{"app"};
};

TEST_F(FileObjectsScenario, APreparedDeviceCountsItsHandlesAndCleanupTakesEachOneOut) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    fdo(device)->cancelFileSectorRequests = &recordSectorCancel;
    app::OpenResult first = process.createFile(deviceLink());
    app::OpenResult second = process.createFile(deviceLink());
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(openFiles(device), 2);
    EXPECT_EQ(pendingReadFiles(device), 2u);
    app::PendingIo wait = waitNotification(process, first.handle);
    machine.settle();
    EXPECT_EQ(notificationFiles(device), 1u);

    EXPECT_EQ(process.closeHandle(first.handle), STATUS_SUCCESS);
    machine.settle();
    ASSERT_TRUE(wait.done());
    EXPECT_EQ(afterCleanup(), (std::vector<bt::Recorded::AfterCleanup>{{1, 0, 1}}));
    EXPECT_EQ(sectorCancels(), 1u);
    EXPECT_EQ(process.closeHandle(second.handle), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(afterCleanup().back(), (bt::Recorded::AfterCleanup{0, 0, 0}));
    EXPECT_EQ(sectorCancels(), 2u);
}

TEST_F(FileObjectsScenario, ADeviceNotPreparedRefusesTheOpen) {
    bt::settings().markPrepared = false;
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    app::OpenResult opened = process.createFile(deviceLink());
    EXPECT_EQ(opened.status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(openFiles(device), 0);
    EXPECT_EQ(pendingReadFiles(device), 0u);
    EXPECT_EQ(requests().sets, 0u);
    EXPECT_EQ(kx7bulk::OpenFileObjectsOverAllDevices(), 0);
}

// Released by surprise removal while a handle is open: the handle's cleanup
// still takes the file object out of both collections and the count (the
// sector requests are not touched on a device that is not prepared), and its
// close releases the timer request exactly once.
TEST_F(FileObjectsScenario, CleanupAfterTheDeviceHasGoneLeavesNothingReferenced) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    fdo(device)->cancelFileSectorRequests = &recordSectorCancel;
    app::OpenResult opened = process.createFile(deviceLink());
    ASSERT_TRUE(opened.ok());
    app::PendingIo wait = waitNotification(process, opened.handle);
    machine.settle();
    machine.usb().unplug(port);
    machine.settle();
    EXPECT_EQ(InterlockedCompareExchange(&fdo(device)->flags, 0, 0) & kx7bulk::FDO_FLAG_HARDWARE_PREPARED, 0);

    process.closeHandle(opened.handle);
    machine.settle();
    EXPECT_TRUE(wait.done());
    EXPECT_EQ(afterCleanup(), (std::vector<bt::Recorded::AfterCleanup>{{0, 0, 0}}));
    EXPECT_EQ(sectorCancels(), 0u);
    EXPECT_EQ(requests().sets, 1u);
    EXPECT_EQ(requests().clears, 1u);
    EXPECT_EQ(requests().outstanding, 0);
}

// One request for all devices: made at the first open anywhere, released at
// the last close anywhere, made again by an open after that.
TEST_F(FileObjectsScenario, TheTimerResolutionRequestSpansEveryDevice) {
    WDFDEVICE first = plug();
    ASSERT_NE(first, nullptr);
    devices::GenericBulkOptions options;
    options.vendorId = kVendor;
    options.productId = kProduct;
    auto secondModel = std::make_shared<GenericBulkDevice>(options);
    auto secondPort = machine.usb().plug(secondModel, 2);
    machine.settle();
    const auto links = machine.pnp().interfaces().list(bt::kInterface);
    ASSERT_EQ(links.size(), 2u);

    app::OpenResult a = process.createFile(links[0].userLink);
    app::OpenResult b = process.createFile(links[1].userLink);
    app::OpenResult a2 = process.createFile(links[0].userLink);
    ASSERT_TRUE(a.ok() && b.ok() && a2.ok());
    EXPECT_EQ(requests().sets, 1u);
    EXPECT_EQ(kx7bulk::OpenFileObjectsOverAllDevices(), 3);
    process.closeHandle(a.handle);
    process.closeHandle(a2.handle);
    machine.settle();
    EXPECT_EQ(requests().clears, 0u);
    process.closeHandle(b.handle);
    machine.settle();
    EXPECT_EQ(requests().clears, 1u);
    EXPECT_EQ(requests().outstanding, 0);

    app::OpenResult again = process.createFile(links[1].userLink);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(requests().sets, 2u);
    process.closeHandle(again.handle);
    machine.settle();
    EXPECT_EQ(requests().clears, 2u);

    machine.usb().unplug(secondPort);
    machine.settle();
}

}  // namespace
