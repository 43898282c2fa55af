// Framework work items: run once per enqueue at PASSIVE_LEVEL on the system
// worker, charged to their device; flush and deletion wait for them; a
// callback may delete its own work item.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/kernel/thread_state.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/work_queue.h"
#include "platform/wdf/tests/wdf_device_fixture.h"
#include "platform/wdf/work_item.h"

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

// What the callbacks saw.
struct Seen {
    int runs = 0;
    KIRQL irql = 0xFF;
    std::string thread;
    km::PoolOwner* owner = nullptr;
};
Seen gSeen;

void record(WDFWORKITEM) {
    ++gSeen.runs;
    gSeen.irql = KeGetCurrentIrql();
    gSeen.thread = km::verifier::currentThreadName();
    gSeen.owner = km::threadState().poolOwner;
}

void slow(WDFWORKITEM) {
    LARGE_INTEGER work = kt::relative(30ms);
    KeDelayExecutionThread(KernelMode, FALSE, &work);
    wt::driver().log.add("work item ran");
}

void deleteSelf(WDFWORKITEM item) {
    wt::driver().log.add("work item ran");
    WdfWorkItemEnqueue(item);  // queued again, then dropped by the deletion
    WdfObjectDelete(item);
    wt::driver().log.add("work item deleted itself");
}

void flushSelf(WDFWORKITEM item) { WdfWorkItemFlush(item); }

void logCleanup(WDFOBJECT) { wt::driver().log.add("work item cleanup"); }
void logDestroy(WDFOBJECT) { wt::driver().log.add("work item destroyed"); }

class WdfWorkItemTest : public wt::DeviceFixture {
protected:
    void SetUp() override {
        gSeen = Seen{};
        DeviceFixture::SetUp();
    }

    WDFWORKITEM make(PFN_WDF_WORKITEM function, WDFOBJECT parent = nullptr) {
        WDF_WORKITEM_CONFIG config;
        WDF_WORKITEM_CONFIG_INIT(&config, function);
        WDF_OBJECT_ATTRIBUTES attributes = under(parent ? parent : device(), &logCleanup, &logDestroy);
        WDFWORKITEM item = nullptr;
        EXPECT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
        return item;
    }
};

}  // namespace

TEST_F(WdfWorkItemTest, RunsOnceAtPassiveLevelOnTheWorkerChargedToItsDevice) {
    WDFWORKITEM item = make(&record);
    EXPECT_EQ(WdfWorkItemGetParentObject(item), device());
    // Hold the worker, so the item is still queued when enqueued again.
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    machine.kernel().workQueue().queue([&] { KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr); });
    WdfWorkItemEnqueue(item);
    WdfWorkItemEnqueue(item);
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    WdfWorkItemFlush(item);
    EXPECT_EQ(gSeen.runs, 1);
    EXPECT_EQ(gSeen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(gSeen.thread, "'system worker'");
    EXPECT_EQ(gSeen.owner, &deviceOwner());

    // Once it has run, it can be queued again.
    WdfWorkItemEnqueue(item);
    WdfWorkItemFlush(item);
    EXPECT_EQ(gSeen.runs, 2);
    removeAndUnload();
}

TEST_F(WdfWorkItemTest, FlushAndDeleteWaitUntilTheCallbackHasRun) {
    WDFWORKITEM item = make(&slow);
    WdfWorkItemEnqueue(item);
    WdfWorkItemFlush(item);
    EXPECT_EQ(machine.now(), 30ms);
    EXPECT_EQ(wt::driver().log.take(), Events{"work item ran"});

    WdfWorkItemEnqueue(item);
    WdfObjectDelete(item);
    EXPECT_EQ(machine.now(), 60ms);
    EXPECT_EQ(wt::driver().log.take(), (Events{"work item ran", "work item cleanup", "work item destroyed"}));
    removeAndUnload();
}

// The device's removal deletes the item, which waits for the queued run
// before the item's cleanup and before the device's own.
TEST_F(WdfWorkItemTest, RemovingTheDeviceWaitsForAQueuedItem) {
    WDFWORKITEM item = make(&slow);
    WdfWorkItemEnqueue(item);
    removeAndUnload();
    EXPECT_EQ(machine.now(), 30ms);
    Events events = wt::driver().log.take();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(Events(events.end() - 4, events.end()),
              (Events{"work item ran", "work item cleanup", "work item destroyed", "device context cleanup"}));
}

// The callback's own run keeps the memory until it returns; the run it
// queued before deleting the item is dropped.
TEST_F(WdfWorkItemTest, ACallbackMayDeleteItsOwnWorkItem) {
    WDFWORKITEM item = make(&deleteSelf);
    WdfWorkItemEnqueue(item);
    machine.settle();
    EXPECT_EQ(wt::driver().log.take(), (Events{"work item ran", "work item cleanup", "work item deleted itself",
                                               "work item destroyed"}));
    removeAndUnload();
}

TEST_F(WdfWorkItemTest, CreationWantsAParentUnderADevice) {
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, &record);
    WDF_WORKITEM_CONFIG noCallback;
    WDF_WORKITEM_CONFIG_INIT(&noCallback, nullptr);
    WDF_OBJECT_ATTRIBUTES noParent = under(nullptr);
    WDF_OBJECT_ATTRIBUTES underDriver = under(WdfDeviceGetDriver(device()));
    WDF_OBJECT_ATTRIBUTES underQueue = under(wt::deviceContext(device())->manual);
    struct Case {
        const char* name;
        PWDF_WORKITEM_CONFIG config;
        PWDF_OBJECT_ATTRIBUTES attributes;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"no attributes", &config, nullptr, STATUS_INVALID_PARAMETER},
        {"no parent", &config, &noParent, STATUS_INVALID_PARAMETER},
        {"no callback", &noCallback, &underQueue, STATUS_INVALID_PARAMETER},
        {"under the driver", &config, &underDriver, STATUS_INVALID_DEVICE_REQUEST},
        {"under a queue of the device", &config, &underQueue, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WDFWORKITEM item = reinterpret_cast<WDFWORKITEM>(&config);  // must be set either way
        EXPECT_EQ(WdfWorkItemCreate(c.config, c.attributes, &item), c.expected);
        EXPECT_EQ(item != nullptr, NT_SUCCESS(c.expected));
    }
    removeAndUnload();
}

TEST_F(WdfWorkItemTest, FlushingFromItsOwnCallbackIsAVerifierFinding) {
    WDFWORKITEM item = make(&flushSelf);
    WdfWorkItemEnqueue(item);
    std::string report = kt::verifierFailure(machine, [&] { WdfWorkItemFlush(item); });
    EXPECT_NE(report.find("from its own callback"), std::string::npos) << report;
}
