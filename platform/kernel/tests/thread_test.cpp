// System threads and the work queue.
#include <gtest/gtest.h>

#include "platform/kernel/event.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/work_queue.h"

using namespace std::chrono_literals;
using kt::relative;

namespace {

// Shared between a test and its thread. The thread fills endedAt with the virtual time at which
// its work finished.
struct Job {
    sim::Machine* machine;
    sim::Time endedAt{};
    KIRQL level = 0xFF;
};

// Sleeps 40 ms of virtual time, records when it woke, then ends itself with STATUS_CANCELLED,
// which a test reads back as the exit status.
void workThenTerminate(PVOID context) {
    auto* job = static_cast<Job*>(context);
    LARGE_INTEGER work = relative(40ms);
    KeDelayExecutionThread(KernelMode, FALSE, &work);
    job->endedAt = job->machine->now();
    PsTerminateSystemThread(STATUS_CANCELLED);
}

}  // namespace

TEST(KernelThread, CreatorWaitsForTheEndThroughTheHandle) {
    sim::Machine machine(kt::seeded());
    Job job{&machine};
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &workThenTerminate, &job),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    // Taking a reference before closing the only handle keeps the thread object usable after the
    // close.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The wait returns only when the thread has ended, which the virtual clock places at 40 ms.
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(job.endedAt, 40ms);
    EXPECT_EQ(static_cast<km::Thread*>(object)->exitStatus(), STATUS_CANCELLED);
    ObDereferenceObject(object);
    // The handle was closed above, so a second close is refused.
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
}

TEST(KernelThread, ReferencingAHandleAsTheWrongTypeIsRefused) {
    sim::Machine machine(kt::seeded());
    Job job{&machine};
    HANDLE handle = nullptr;
    ASSERT_EQ(km::createSystemThread("worker", &workThenTerminate, &job, &handle, nullptr), STATUS_SUCCESS);
    PVOID object = nullptr;
    // The handle names a thread, so asking for a callback object fails.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, ExCallbackObjectType, KernelMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    // A handle value the table did not issue is refused.
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x999), 0, nullptr, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    ZwClose(handle);
    // Lets the thread's delay pass so the thread ends before the machine is destroyed. A thread
    // still running at shutdown is reported, as the verifier test below shows.
    machine.settle();
}

// An injected refusal fails the next reference once and keeps the object
// for the test; the handle still waits for the thread's end.
TEST(KernelThread, AnInjectedReferenceFailureLeavesTheHandleToWaitOn) {
    sim::Machine machine(kt::seeded());
    Job job{&machine};
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &workThenTerminate, &job),
              STATUS_SUCCESS);
    km::HandleTable& handles = km::world().handles();
    // Arms a single failure for the next ObReferenceObjectByHandle.
    handles.failNextReference(STATUS_INSUFFICIENT_RESOURCES);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &object, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(object, nullptr);
    // takeRefused hands the test the object that the refused reference would have returned, here
    // the thread.
    const km::ObjectRef<km::Object> refused = handles.takeRefused();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->typeName(), std::string("thread"));

    // The refusal leaves the handle intact, so it can still be waited on.
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(job.endedAt, 40ms);
    // The thread has ended, so its dispatcher state is signalled.
    EXPECT_GT(refused->dispatcher()->signalState(), 0);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_INVALID_HANDLE);
}

TEST(KernelVerifier, AThreadStillRunningAtShutdownIsNamed) {
    std::optional<sim::Failure> failure;
    {
        sim::Machine machine(kt::seeded());
        // Static so that the capture-free lambda below, passed as a plain routine pointer, can
        // reach it.
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        never.setDebugName("never");
        ASSERT_EQ(km::createSystemThread(
                      "forgotten",
                      [](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }, nullptr,
                      nullptr, nullptr),
                  STATUS_SUCCESS);
        // Settling does not end the thread: nothing signals 'never', so the thread is still
        // waiting when shutdown runs.
        machine.settle();
        machine.kernel().shutdown();
        // Taken inside the block, before the machine is destroyed.
        failure = machine.takeFailure();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, sim::FailureKind::Verifier);
    EXPECT_NE(failure->report.find("thread(s) still running when the machine shut down: 'forgotten'"),
              std::string::npos)
        << failure->report;
    // The report also names what the thread waits on and says the wait has no timeout.
    EXPECT_NE(failure->report.find("'forgotten' waits for notification event 'never' (untimed)"), std::string::npos)
        << failure->report;
}

TEST(KernelWorkQueue, RunsItemsInOrderAtPassiveLevel) {
    sim::Machine machine(kt::seeded());
    struct Item {
        WORK_QUEUE_ITEM item;
        int number;
        std::vector<std::pair<int, KIRQL>>* log;
    };
    std::vector<std::pair<int, KIRQL>> log;
    // The items and the log must stay valid until settle has run every work item.
    Item items[3];
    for (int i = 0; i < 3; ++i) {
        items[i].number = i;
        items[i].log = &log;
        ExInitializeWorkItem(
            &items[i].item,
            [](PVOID context) {
                auto* item = static_cast<Item*>(context);
                LARGE_INTEGER pause = relative(1ms);
                KeDelayExecutionThread(KernelMode, FALSE, &pause);  // work items may block
                item->log->emplace_back(item->number, KeGetCurrentIrql());
            },
            &items[i]);
        // All three go to the same delayed queue, and the log records their order and IRQL.
        ExQueueWorkItem(&items[i].item, DelayedWorkQueue);
    }
    machine.settle();
    EXPECT_EQ(log, (std::vector<std::pair<int, KIRQL>>{{0, PASSIVE_LEVEL}, {1, PASSIVE_LEVEL}, {2, PASSIVE_LEVEL}}));
    // Each item waits 1 ms and the total is 3 ms, so the items ran one after another and did not
    // overlap.
    EXPECT_EQ(machine.now(), 3ms);
}

// A thread a device starts charges what it allocates to that device, and the
// device's owner outlives its retirement while the thread runs.
TEST(KernelThread, AllocationsAreChargedToTheCreatorsOwner) {
    sim::Machine machine(kt::seeded());
    km::Pool& pool = machine.kernel().pool();
    km::PoolOwner& driver = pool.createOwner("driver 'demo'");
    km::PoolOwner& device = pool.createOwner("device 'A'", &driver);
    // Static so the capture-free thread routine can store its allocation for the test to free.
    static PVOID block;
    {
        // While the scope lives, the device is the current owner, and the thread created inside it
        // takes that owner.
        km::PoolOwnerScope scope(device);
        ASSERT_EQ(km::createSystemThread(
                      "allocator",
                      [](PVOID) { block = ExAllocatePoolWithTag(NonPagedPoolNx, 24, MakeTag("demo")); }, nullptr,
                      nullptr, nullptr),
                  STATUS_SUCCESS);
    }
    machine.settle();
    // The 24-byte block is charged to the device, and nothing is charged to the machine owner.
    EXPECT_EQ(pool.checkLeaks(device), "tag 'demo' 1 allocation 24 bytes");
    EXPECT_EQ(pool.checkLeaks(pool.machineOwner()), "");
    ExFreePoolWithTag(block, MakeTag("demo"));
    // After the free, the driver, which is the device's parent owner, reports nothing left.
    EXPECT_EQ(pool.checkLeaks(driver), "");
}
