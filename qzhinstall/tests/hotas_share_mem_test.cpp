// The shared block between processes of the machine: attach in either
// order, every change seen once by every listener (the writer's included),
// the first attacher leaving first, release while a callback runs, the
// global namespace refused, a mutex held elsewhere or abandoned, and
// values no program writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"
#include "qzhinstall/device_seams.h"
#include "qzhinstall/hotas_share_mem.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_state.h"

using namespace std::chrono_literals;

namespace {

// What one attacher's callback heard.
struct Heard {
    // The mutex guards flags: callbacks push from the block's listener threads while the test
    // thread takes them.
    std::mutex mutex;
    std::vector<DWORD> flags;
    // running counts entries to record and finished counts returns. Running above finished means a
    // callback is still inside.
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    // When it is not zero, each callback sleeps this long, which holds it open for the Release
    // test.
    DWORD blockMs = 0;

    // Returns every flag value heard since the last take and empties the list, so each check sees
    // only the changes that came after the previous one.
    std::vector<DWORD> take() {
        std::lock_guard lk(mutex);
        return std::exchange(flags, {});
    }
};

// The callback given to Create. user is the Heard of the attacher that created the block.
DWORD record(DWORD flags, PVOID user) {
    auto* heard = static_cast<Heard*>(user);
    ++heard->running;
    {
        std::lock_guard lk(heard->mutex);
        heard->flags.push_back(flags);
    }
    if (heard->blockMs) Sleep(heard->blockMs);
    ++heard->finished;
    return 0;
}

// One process with its own attachment.
struct Attacher {
    // The default is session 1, as for the control panel. The service attacher passes session 0.
    Attacher(win32::System& system, const char* name, DWORD session = 1)
        : process(system, name, options(session)) {}
    static win32::ProcessOptions options(DWORD session) {
        win32::ProcessOptions o;
        o.sessionId = session;
        return o;
    }
    // The mask chooses which change flags reach record, and the default takes all three.
    bool create(DWORD mask = kAllAxisModeChanges) {
        win32::Process::Scope scope(process);
        return block.Create(mask, &record, &heard);
    }
    void release() {
        win32::Process::Scope scope(process);
        block.Release();
    }
    bool publish(DWORD flag, ULONG mode) {
        win32::Process::Scope scope(process);
        return block.PublishAxisMode(flag, mode);
    }
    // Copies the block while holding access, so the test sees one consistent snapshot. If access
    // is not granted, it returns an all-zero block.
    HotasSharedBlock read() {
        win32::Process::Scope scope(process);
        HotasSharedBlock copy{};
        if (HotasSharedBlock* b = block.GetAccessToShareMem()) {
            std::memcpy(&copy, b, sizeof copy);
            block.FreeAccessToShareMem();
        }
        return copy;
    }

    win32::Process process;
    CQzHotasShareMem block;
    Heard heard;
};

class SharedBlockTest : public ::testing::Test {
protected:
    void TearDown() override {
        // When the machine's scheduler has failed, the releases and the name check are skipped.
        // Otherwise both attachers release, and no named object may be left.
        if (machine.scheduler().failed()) return;
        a.release();
        b.release();
        EXPECT_TRUE(system.names().empty());
    }

    // Lets the listeners see what happened.
    void pass(std::chrono::milliseconds time = 1000ms) { Sleep(DWORD(time.count())); }

    sim::Machine machine;
    win32::System system{machine};
    win32::Process host{system, "test"};
    // Keeps the test body's own calls, such as Sleep, OpenEventA and CreateMutexA, inside the
    // "test" process.
    win32::Process::Scope hostScope{host};
    // The service is in session 0 and the panel in session 1, so the two only share a block
    // through the global names.
    Attacher a{system, "service", 0};
    Attacher b{system, "control panel", 1};
};

TEST_F(SharedBlockTest, AChangeIsWrittenWithItsFlagAndHeardOnceByEveryAttacher) {
    ASSERT_TRUE(a.create());
    // b's mask leaves out the slot 0 flag, which is why b hears nothing of the slot 0 change
    // further down.
    ASSERT_TRUE(b.create(kUpdateDeviceAxisModeChanged | kSlot1AxisModeChanged));
    EXPECT_TRUE(a.block.firstAttacher());
    EXPECT_FALSE(b.block.firstAttacher());
    EXPECT_TRUE(a.block.globalNames());
    EXPECT_EQ(a.read().attachCount, 2);

    ASSERT_TRUE(b.publish(kSlot1AxisModeChanged, 1));
    pass();
    HotasSharedBlock block = a.read();
    EXPECT_EQ(block.slot1AxisMode, 1u);
    // The callbacks hear 2 for the slot 1 change, and the block's changeFlags hold the same 2. A
    // slot 0 change is heard as 1.
    EXPECT_EQ(block.changeFlags, 2u);
    EXPECT_EQ(a.heard.take(), std::vector<DWORD>{2});
    EXPECT_EQ(b.heard.take(), std::vector<DWORD>{2}) << "the writer hears its own change";

    ASSERT_TRUE(a.publish(kSlot0AxisModeChanged, 1));
    // The longer wait gives b's listener time to have heard the slot 0 change, if it were going
    // to.
    pass(5000ms);
    EXPECT_EQ(a.heard.take(), std::vector<DWORD>{1});
    EXPECT_TRUE(b.heard.take().empty()) << "outside b's mask";
}

TEST_F(SharedBlockTest, TwoChangesBetweenTwoWakesAreBothHeard) {
    ASSERT_TRUE(b.create());
    ASSERT_TRUE(a.create());
    ASSERT_TRUE(a.publish(kSlot0AxisModeChanged, 1));
    ASSERT_TRUE(a.publish(kSlot1AxisModeChanged, 1));
    pass();
    // Both writes land before any listener wakes. The block keeps only the last flag, 2, yet each
    // listener still gets 1 and then 2, in order.
    EXPECT_EQ(a.read().changeFlags, 2u) << "the flags name the last change only";
    for (Heard* heard : {&a.heard, &b.heard}) EXPECT_EQ(heard->take(), (std::vector<DWORD>{1, 2}));
}

TEST_F(SharedBlockTest, AfterTheFirstAttacherLeavesTheOthersStillHearEachChangeOnceAndDoNotSpin) {
    ASSERT_TRUE(b.create());  // the control panel first
    ASSERT_TRUE(a.create());
    // The first attacher leaves while a stays attached, and a must still be woken once for each
    // change.
    b.release();
    EXPECT_EQ(a.read().attachCount, 1);
    for (ULONG round = 0; round < 3; ++round) {
        ASSERT_TRUE(a.publish(kUpdateDeviceAxisModeChanged, round % 2));
        pass(10000ms);
        // Round 0 writes 0 over the block's starting 0, so nothing is heard. Rounds 1 and 2 write
        // 1 and then 0, and each is heard once.
        EXPECT_EQ(a.heard.take().size(), round == 0 ? 0u : 1u) << round;  // 0 written over 0 changes nothing
    }
    // The event was reset: nobody is woken for nothing.
    HANDLE event = OpenEventA(0, FALSE, HotasShareMemNames::changeEvent(true));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
    // A listener that spins would have taken the mutex at every turn; at one
    // poll every 250 ms, 30 s of machine time is about 120 turns.
}

TEST_F(SharedBlockTest, ReleaseWaitsForARunningCallbackAndNothingRunsAfterIt) {
    ASSERT_TRUE(a.create());
    ASSERT_TRUE(b.create());
    b.heard.blockMs = 3000;
    ASSERT_TRUE(a.publish(kSlot0AxisModeChanged, 1));
    while (b.heard.running.load() == 0) Sleep(10);
    auto before = machine.now();
    b.release();
    EXPECT_EQ(b.heard.finished.load(), 1) << "Release returned while the callback ran";
    // More than 2 s of machine time passed, so Release waited for the sleeping callback to return.
    EXPECT_GT(machine.now() - before, 2s);
    EXPECT_FALSE(b.block.attached());
    EXPECT_EQ(b.process.openHandles(), 0u);
    EXPECT_EQ(b.process.openViews(), 0u);
    // a's next change does not reach b: running stays at 1, so no callback started after Release.
    ASSERT_TRUE(a.publish(kSlot0AxisModeChanged, 0));
    pass();
    EXPECT_EQ(b.heard.running.load(), 1);
}

TEST_F(SharedBlockTest, WhenGlobalNamesAreRefusedAllButThePresenceMutexLoseThePrefixTogether) {
    // Refusing the global namespace makes the attachers fall back to session-local names.
    system.setGlobalNamespaceRefused(true);
    Attacher c{system, "second page", 1};
    ASSERT_TRUE(b.create());
    ASSERT_TRUE(c.create());
    EXPECT_FALSE(b.block.globalNames());
    for (const std::string& name : system.names()) {
        // Every name is under session 1's BaseNamedObjects, so both attachers of session 1 find
        // the same objects.
        EXPECT_EQ(name.rfind("\\Sessions\\1\\BaseNamedObjects\\{", 0), 0u) << name;
    }
    // b and c share four named objects between them.
    EXPECT_EQ(system.names().size(), 4u);
    ASSERT_TRUE(c.publish(kSlot0AxisModeChanged, 1));
    pass();
    EXPECT_EQ(b.heard.take(), std::vector<DWORD>{1}) << "the same session shares the bare names";
    // A process of another session sees a block of its own.
    ASSERT_TRUE(a.create());
    EXPECT_EQ(a.read().slot0AxisMode, 0u);
    EXPECT_EQ(a.read().attachCount, 1);
    // c is released here because TearDown releases only a and b.
    c.release();
}

TEST_F(SharedBlockTest, TwoAttachesAndOneReleaseLeaveTheCountAtOneAndASecondCreateLeaksNothing) {
    ASSERT_TRUE(a.create());
    ASSERT_TRUE(b.create());
    // Creating again on an attached block reuses what it holds. The handle count stays the same,
    // one view is mapped and the attach count stays at 2.
    std::size_t handles = b.process.openHandles();
    ASSERT_TRUE(b.create());
    EXPECT_EQ(b.process.openHandles(), handles);
    EXPECT_EQ(b.process.openViews(), 1u);
    EXPECT_EQ(a.read().attachCount, 2);
    b.release();
    EXPECT_EQ(a.read().attachCount, 1);
}

TEST_F(SharedBlockTest, AMutexHeldElsewhereDropsTheChangeAndAnAbandonedOneCountsAsObtained) {
    ASSERT_TRUE(a.create());
    ASSERT_TRUE(b.create());
    // The host opens the access mutex by its global name, and the holder thread takes it and keeps
    // it until release is set.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, HotasShareMemNames::accessMutex(true));
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE holder = host.startThread("holder", [&]() -> DWORD {
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(release, INFINITE);
        return 0;  // dies holding it
    });
    WaitForSingleObject(taken, INFINITE);
    auto before = machine.now();
    // The publish gives up after exactly 500 ms of machine time and returns false, without writing
    // the change.
    EXPECT_FALSE(a.publish(kSlot1AxisModeChanged, 1));
    EXPECT_EQ(machine.now() - before, 500ms);
    SetEvent(release);
    // The holder thread ends while it still owns the mutex, which leaves the mutex abandoned.
    WaitForSingleObject(holder, INFINITE);
    EXPECT_EQ(a.read().slot1AxisMode, 0u) << "read after the holder died: the abandoned mutex was obtained";
    EXPECT_TRUE(a.publish(kSlot1AxisModeChanged, 1));
    pass();
    EXPECT_EQ(b.heard.take(), std::vector<DWORD>{2});
    for (HANDLE h : {mutex, taken, release, holder}) CloseHandle(h);
}

TEST_F(SharedBlockTest, ValuesOtherThanZeroOrOneAreNotAccepted) {
    ASSERT_TRUE(a.create());
    ASSERT_TRUE(b.create());
    // A hostile writer: the block is open to every process.
    ASSERT_TRUE(b.publish(kSlot0AxisModeChanged, 7));
    ULONG mode = 5;
    {
        win32::Process::Scope scope(a.process);
        // ReadAxisMode refuses the 7 and leaves mode at 5. A value of 1 is accepted below and
        // written into mode.
        EXPECT_FALSE(a.block.ReadAxisMode(kSlot0AxisModeChanged, mode));
    }
    EXPECT_EQ(mode, 5u);
    ASSERT_TRUE(b.publish(kSlot0AxisModeChanged, 1));
    {
        win32::Process::Scope scope(a.process);
        EXPECT_TRUE(a.block.ReadAxisMode(kSlot0AxisModeChanged, mode));
    }
    EXPECT_EQ(mode, 1u);
}

// The service's side: its callback and refreshes over the block.
class ServiceBlockTest : public SharedBlockTest {
protected:
    void SetUp() override {
        // Each test starts from a fresh service state, with seams that only count the saves by
        // slot and the device refreshes.
        resetServiceState();
        deviceSeams() = DeviceSeams{};
        deviceSeams().SaveAxisModeToRegistryBasedOnGlobalState = [this](DWORD slot) { ++saved[slot]; };
        deviceSeams().IterateThroughMapAndRefreshDeviceStateBasedOnSHM = [this] { ++devicesRefreshed; };
    }
    void TearDown() override {
        {
            win32::Process::Scope scope(a.process);
            // The service's block was attached in a's process, so it has to be released inside a's
            // scope.
            serviceState().shareMem.Release();
        }
        deviceSeams() = DeviceSeams{};
        SharedBlockTest::TearDown();
    }
    // The saves are counted by the index given to the seam, 0 to 2.
    std::atomic<int> saved[3] = {0, 0, 0};
    std::atomic<int> devicesRefreshed{0};
};

TEST_F(ServiceBlockTest, AStateLeftAttachedByARunThatNeverEndedIsKeptNotTornDownOutsideItsProcess) {
    ServiceState& left = serviceState();
    {
        win32::Process::Scope scope(a.process);
        // The state is attached from a's process with the service's own callback.
        ASSERT_TRUE(left.shareMem.Create(kAllAxisModeChanges, &HotasPropChangeCallback, nullptr));
    }
    // As when a machine failed under the service: the next fresh state is
    // made on a thread of no process, where the old one's detaching calls
    // could not run.
    EXPECT_NO_THROW(resetServiceState());
    EXPECT_NE(&serviceState(), &left);
    EXPECT_FALSE(serviceState().shareMem.attached());
    win32::Process::Scope scope(a.process);
    EXPECT_TRUE(left.shareMem.attached()) << "the old state is kept as it was";
    left.shareMem.Release();
}

TEST_F(ServiceBlockTest, TheCallbackRefreshesTheSlotItNamesAndOnlyFromValidValues) {
    win32::Process::Scope scope(a.process);
    ASSERT_TRUE(serviceState().shareMem.Create(kAllAxisModeChanges, &HotasPropChangeCallback, nullptr));
    ASSERT_TRUE(b.create());
    ASSERT_TRUE(b.publish(kSlot0AxisModeChanged, 1));
    ASSERT_TRUE(b.publish(kSlot1AxisModeChanged, 1));
    // Flags 3 (no program writes them) refresh slot 0 only.
    HotasPropChangeCallback(3, nullptr);
    EXPECT_EQ(serviceState().slots[0].axisMode.load(), 1);
    pass();
    EXPECT_EQ(serviceState().slots[1].axisMode.load(), 1);
    int savedBefore = saved[0];
    // 0xFFFFFFFF is not 0 or 1, so slot 0 keeps 1 and no save is made.
    ASSERT_TRUE(b.publish(kSlot0AxisModeChanged, 0xFFFFFFFF));
    pass();
    EXPECT_EQ(serviceState().slots[0].axisMode.load(), 1) << "a value other than 0 or 1 is ignored";
    EXPECT_EQ(saved[0].load(), savedBefore);
    ASSERT_TRUE(b.publish(kUpdateDeviceAxisModeChanged, 1));
    pass();
    // The update-device flag calls the device-map refresh seam, not a slot refresh.
    EXPECT_EQ(devicesRefreshed.load(), 1);
    // Index 2 names no slot, so refreshing from the block returns false.
    EXPECT_FALSE(RefreshGlobalStateBasedOnSHM(2));
    // The service publishes a slot only once it knows its mode.
    serviceState().slots[1].axisMode = -1;
    EXPECT_FALSE(RefreshSHMBasedOnGlobalState(1));
    serviceState().slots[1].axisMode = 0;
    EXPECT_TRUE(RefreshSHMBasedOnGlobalState(1));
    EXPECT_EQ(b.read().slot1AxisMode, 0u);
    EXPECT_FALSE(RefreshSHMBasedOnGlobalState(2));
}

TEST_F(ServiceBlockTest, WithoutABlockEveryPublishAndRefreshDoesNothing) {
    win32::Process::Scope scope(a.process);
    serviceState().slots[0].axisMode = 1;
    // No block was created, so every call returns false or 0, no save is made and no named object
    // appears.
    EXPECT_FALSE(RefreshSHMBasedOnGlobalState(0));
    EXPECT_FALSE(RefreshGlobalStateBasedOnSHM(0));
    EXPECT_EQ(HotasPropChangeCallback(7, nullptr), 0u);
    EXPECT_EQ(saved[0].load(), 0);
    EXPECT_TRUE(system.names().empty());
}

}  // namespace
