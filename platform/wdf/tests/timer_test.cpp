// Framework timers: expiry at exact instants of the virtual clock at
// DISPATCH_LEVEL on the deferred-routine thread, start and stop answers,
// deletion, and the verifier's check on a timer freed while still set.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/kernel/thread_state.h"
#include "platform/kernel/time.h"
#include "platform/kernel/verifier.h"
#include "platform/wdf/tests/wdf_device_fixture.h"
#include "platform/wdf/timer.h"

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

// Due times are in 100 ns units. Negative values are relative (-5 * 10'000 is 5 ms from now), and
// positive values are absolute system time.
constexpr LONGLONG k100nsPerMs = 10'000;

// What the callbacks saw.
struct Seen {
    // Guards every field, since the callback writes from the deferred-routine thread while the
    // test thread reads.
    std::mutex mutex;
    std::vector<sim::Time> firedAt;
    std::vector<KIRQL> irqls;
    std::string thread;
    km::PoolOwner* owner = nullptr;
    // Incremented at the callback's start, while finished is incremented at its end. A stop that
    // waits must see the two counts equal.
    int entered = 0;
    int finished = 0;
};
// The callback receives only the timer handle, so the fixture points this global at its own Seen
// for the test's duration.
Seen* gSeen = nullptr;

void record(WDFTIMER) {
    std::lock_guard lk(gSeen->mutex);
    ++gSeen->entered;
    gSeen->firedAt.push_back(wt::machineNow());
    gSeen->irqls.push_back(KeGetCurrentIrql());
    gSeen->thread = km::verifier::currentThreadName();
    gSeen->owner = km::threadState().poolOwner;
    ++gSeen->finished;
}

// The log lines around the delete show the order: cleanup runs inside the delete, and destruction
// waits until this callback has returned.
void deleteSelf(WDFTIMER timer) {
    wt::driver().log.add("timer fired");
    WdfObjectDelete(timer);
    wt::driver().log.add("timer deleted itself");
}

void logCleanup(WDFOBJECT) { wt::driver().log.add("timer cleanup"); }
void logDestroy(WDFOBJECT) { wt::driver().log.add("timer destroyed"); }

class WdfTimerTest : public wt::DeviceFixture {
protected:
    void SetUp() override {
        // Set before the fixture starts the device, so no callback can find it null.
        gSeen = &seen;
        DeviceFixture::SetUp();
    }
    void TearDown() override { gSeen = nullptr; }

    // A period of 0 gives a timer that fires once per start. Each timer is parented to the device
    // with logging cleanup and destroy callbacks.
    WDFTIMER make(PFN_WDF_TIMER function, ULONG periodMs = 0) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT_PERIODIC(&config, function, LONG(periodMs));
        WDF_OBJECT_ATTRIBUTES attributes = under(device(), &logCleanup, &logDestroy);
        WDFTIMER timer = nullptr;
        EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
        return timer;
    }

    void delay(std::chrono::milliseconds duration) {
        // The delay runs on the virtual clock, so timers due within the interval fire while the
        // test thread waits.
        LARGE_INTEGER interval = kt::relative(duration);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }

    std::vector<sim::Time> firedAt() {
        std::lock_guard lk(seen.mutex);
        // Returned as a copy taken under the lock, so the caller can compare it without racing the
        // callback.
        return seen.firedAt;
    }

    // Declared before the machine: the deferred-routine thread writes here.
    Seen seen;
};

}  // namespace

TEST_F(WdfTimerTest, APeriodicTimerFiresAtExactInstantsAtDispatchLevel) {
    WDFTIMER timer = make(&record, 10);
    EXPECT_EQ(WdfTimerGetParentObject(timer), device());
    // Returns FALSE because the timer was not set. First due at 5 ms, then every 10 ms: 5, 15, 25
    // and 35 ms fall within 40 ms.
    EXPECT_FALSE(WdfTimerStart(timer, -5 * k100nsPerMs));
    delay(40ms);
    EXPECT_EQ(firedAt(), (std::vector<sim::Time>{5ms, 15ms, 25ms, 35ms}));
    EXPECT_EQ(seen.irqls, std::vector<KIRQL>(4, DISPATCH_LEVEL));
    EXPECT_EQ(seen.thread, "'deferred routines'");
    // Callbacks run charged to the device's pool owner, not the driver's.
    EXPECT_EQ(seen.owner, &deviceOwner());

    // Returns TRUE because the periodic timer was still set; the 30 ms that follow bring no
    // further firing.
    EXPECT_TRUE(WdfTimerStop(timer, TRUE));
    delay(30ms);
    EXPECT_EQ(firedAt().size(), 4u);
    removeAndUnload();
}

TEST_F(WdfTimerTest, StartSaysWhetherTheTimerWasSetAndTakesAbsoluteTimes) {
    WDFTIMER timer = make(&record);
    EXPECT_FALSE(WdfTimerStart(timer, -100 * k100nsPerMs));
    // Returns TRUE because it replaced the pending 100 ms due time, so only the 20 ms firing
    // happens.
    EXPECT_TRUE(WdfTimerStart(timer, -20 * k100nsPerMs));  // set anew: 20 ms from now
    delay(30ms);
    EXPECT_EQ(firedAt(), std::vector<sim::Time>{20ms});

    LARGE_INTEGER systemTime;
    KeQuerySystemTime(&systemTime);
    // The clock now reads 30 ms, so an absolute time 10 ms ahead fires at 40 ms. Start answers
    // FALSE because the one-shot timer had already expired.
    EXPECT_FALSE(WdfTimerStart(timer, systemTime.QuadPart + 10 * k100nsPerMs));
    delay(30ms);
    EXPECT_EQ(firedAt(), (std::vector<sim::Time>{20ms, 40ms}));
    EXPECT_FALSE(WdfTimerStop(timer, FALSE));  // nothing left to stop
    removeAndUnload();
}

// At the instant the timer expires, the stop either takes the queued
// callback away (and says so) or waits until the callback has finished.
TEST_F(WdfTimerTest, StopWithWaitLeavesNoCallbackRunning) {
    WDFTIMER timer = make(&record);
    WdfTimerStart(timer, -10 * k100nsPerMs);
    // Brings the clock exactly to the 10 ms expiry, so the stop races the queued callback.
    delay(10ms);
    bool keptFromRunning = WdfTimerStop(timer, TRUE);
    {
        std::lock_guard lk(seen.mutex);
        EXPECT_EQ(seen.entered, seen.finished);
        // A TRUE answer means the callback never ran. FALSE means it had already finished by the
        // time the stop returned.
        EXPECT_EQ(seen.entered, keptFromRunning ? 0 : 1);
    }
    delay(50ms);
    EXPECT_EQ(firedAt().size(), keptFromRunning ? 0u : 1u);
    removeAndUnload();
}

TEST_F(WdfTimerTest, DeletingTheTimerOrItsDeviceStopsIt) {
    WDFTIMER deleted = make(&record, 10);
    WDFTIMER withTheDevice = make(&record, 10);
    WdfTimerStart(deleted, -10 * k100nsPerMs);
    WdfTimerStart(withTheDevice, -10 * k100nsPerMs);
    delay(25ms);
    // Both timers fire at 10 and 20 ms within 25 ms, giving 4 firings.
    EXPECT_EQ(firedAt().size(), 4u);
    WdfObjectDelete(deleted);
    // Cleanup and destruction both happen inside the delete call.
    EXPECT_EQ(wt::driver().log.take(), (Events{"timer cleanup", "timer destroyed"}));
    delay(10ms);
    EXPECT_EQ(firedAt().size(), 5u);  // only the other one, at 30 ms
    // The second timer stops with its parent device, so the 50 ms that follow add nothing.
    removeAndUnload();
    delay(50ms);
    EXPECT_EQ(firedAt().size(), 5u);
}

TEST_F(WdfTimerTest, ACallbackMayDeleteItsOwnTimer) {
    WDFTIMER timer = make(&deleteSelf);
    WdfTimerStart(timer, -10 * k100nsPerMs);
    delay(20ms);
    EXPECT_EQ(wt::driver().log.take(),
              (Events{"timer fired", "timer cleanup", "timer deleted itself", "timer destroyed"}));
    removeAndUnload();
}

TEST_F(WdfTimerTest, CreationWantsACallbackAndAParentUnderADevice) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, &record);
    WDF_TIMER_CONFIG noCallback;
    WDF_TIMER_CONFIG_INIT(&noCallback, nullptr);
    WDF_OBJECT_ATTRIBUTES noParent = under(nullptr);
    WDF_OBJECT_ATTRIBUTES underDriver = under(WdfDeviceGetDriver(device()));
    WDF_OBJECT_ATTRIBUTES passive = under(device());
    passive.ExecutionLevel = WdfExecutionLevelPassive;
    struct Case {
        const char* name;
        PWDF_TIMER_CONFIG config;
        PWDF_OBJECT_ATTRIBUTES attributes;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"no attributes", &config, nullptr, STATUS_INVALID_PARAMETER},
        {"no parent", &config, &noParent, STATUS_INVALID_PARAMETER},
        {"no callback", &noCallback, &passive, STATUS_INVALID_PARAMETER},
        {"under the driver", &config, &underDriver, STATUS_INVALID_DEVICE_REQUEST},
        {"at passive level", &config, &passive, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WDFTIMER timer = reinterpret_cast<WDFTIMER>(&config);  // must be cleared
        EXPECT_EQ(WdfTimerCreate(c.config, c.attributes, &timer), c.expected);
        // The output is cleared on every failure, not left as the garbage it started with.
        EXPECT_EQ(timer, nullptr);
    }
    removeAndUnload();
}

// The framework stops a timer before it deletes it; memory that goes while
// the kernel timer is still set can only come from a reference dropped by
// someone who held none.
TEST_F(WdfTimerTest, ATimerFreedWhileStillSetIsAVerifierFindingNamingIt) {
    WDFTIMER timer = make(&record);
    WdfTimerStart(timer, -10 * k100nsPerMs);
    // Drops the reference the timer was created with while its kernel timer is still due, which
    // frees it while set.
    std::string report = kt::verifierFailure(machine, [&] { WdfObjectDereference(timer); });
    EXPECT_NE(report.find("framework timer"), std::string::npos) << report;
    EXPECT_NE(report.find("kernel timer is still set"), std::string::npos) << report;
    EXPECT_NE(report.find("of driver 'wdftest'"), std::string::npos) << report;
}
