// The sector requests' ends other than the device's answer: cancelled in
// each state (queued, current, pending) by CancelIo or by closing the
// handle, and every request outstanding when the worker stops (a normal
// stop, a surprise removal); and a seeded stress run of reads, writes,
// cancels and a removal at random virtual times on racing completions.
#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <set>

#include "kx7bulk/sector/sector_storage.h"
#include "kx7bulk/tests/sector_fixture.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/thread.h"
#include "platform/sim/testing/stress_budget.h"

namespace sector_scenario {
namespace {

using namespace kx7bulk::sector;

class SectorLifecycleScenario : public SectorScenario {
protected:
    // Holds the worker's write slot: the address request of the next write
    // is never answered.
    void stallNextAnnouncement() { model->addFault(announce(), devices::Fault::neverAnswer(), devices::Occurrence::once()); }
    void silentReads() {
        devices::SectorReadBehaviour silent;
        silent.silent = true;
        model->setReadBehaviour(silent);
    }
};

enum class State { Queued, Current, Pending };
enum class How { CancelIo, CloseHandle };

struct CancelCase {
    const char* name;
    bool write;
    State state;
};

TEST_F(SectorLifecycleScenario, ACancelledRequestCompletesOnceInEveryStateWithItsRecord) {
    const CancelCase cases[] = {
        {"queued write", true, State::Queued},   {"current write", true, State::Current},
        {"pending write", true, State::Pending}, {"queued read", false, State::Queued},
        {"current read", false, State::Current},
    };
    for (How how : {How::CancelIo, How::CloseHandle}) {
        for (const CancelCase& c : cases) {
            SCOPED_TRACE(fmt::format("{} by {}", c.name, how == How::CancelIo ? "CancelIo" : "closing the handle"));
            ASSERT_NO_FATAL_FAILURE(start());
            HANDLE other = open(device);
            ASSERT_NE(other, nullptr);
            SubmittedPtr blocker;
            SubmittedPtr target;
            if (c.write) {
                if (c.state == State::Pending) model->setAckBehaviour(devices::SectorAckBehaviour::held());
                if (c.state != State::Pending) stallNextAnnouncement();
                if (c.state == State::Queued) blocker = write(1, 40, pattern(40, 100));
                machine.settle();
                target = write(0xBEEF, 41, pattern(41, 300), other);
            } else {
                silentReads();
                if (c.state == State::Queued) blocker = read(1, 40, 100);
                machine.settle();
                target = read(0xBEEF, 41, 300, other);
            }
            machine.settle();
            ASSERT_FALSE(target->done());
            if (c.state == State::Pending) {
                ASSERT_EQ(model->heldAcks(), 1u);
            }
            if (c.state == State::Queued) {
                ASSERT_EQ(count(c.write ? announce() : requestRead()), 1u) << "only the blocker went out";
            }

            if (how == How::CancelIo) EXPECT_EQ(process.cancelIo(other), STATUS_SUCCESS);
            else EXPECT_EQ(process.closeHandle(other), STATUS_SUCCESS);
            ASSERT_TRUE(finish(*target, 100ms));
            EXPECT_EQ(target->result().status, STATUS_SUCCESS);
            EXPECT_EQ(target->result().information, c.write ? kWriteOutput : kReadOutput);
            EXPECT_EQ(target->code(), c.write ? 0x1003u : 0x1013u);
            if (c.write) {
                EXPECT_EQ(target->writeResult().tag, 0xBEEFu);
                EXPECT_EQ(target->writeResult().sector, 41u);
                EXPECT_EQ(target->writeResult().length, 300u);
            } else {
                EXPECT_EQ(target->readResult().tag, 0xBEEFu);
                EXPECT_EQ(target->readResult().sector, 41u);
                EXPECT_EQ(target->readResult().length, 300u);
            }
            // What would have ended it later finds nothing: the held
            // acknowledgement, the time-outs.
            model->releaseHeldAcks();
            pass(30s);
            EXPECT_EQ(counter(c.write ? numCanc : numReadCan), 1u);
            // Only a queued write's blocker gets through (its address is
            // answered when it tries again).
            EXPECT_EQ(counter(c.write ? numSucWr : numGoodReads), blocker && c.write ? 1u : 0u);
            if (blocker) {
                EXPECT_TRUE(blocker->done());
            }
            if (how == How::CancelIo) (void)process.closeHandle(other);
            (void)process.closeHandle(handle);
            opened.clear();
            unplugAll();
            ASSERT_EQ(machine.kernel().pool().totals().liveCount, 0u);
        }
    }
}

// A write pending, one current, one queued, a read current and one queued.
struct Outstanding {
    SubmittedPtr pending, current, queuedWrite, currentRead, queuedRead;
    std::vector<Submitted*> all() {
        return {pending.get(), current.get(), queuedWrite.get(), currentRead.get(), queuedRead.get()};
    }
};

class SectorStopScenario : public SectorLifecycleScenario {
protected:
    Outstanding outstanding() {
        Outstanding o;
        model->setAckBehaviour(devices::SectorAckBehaviour::held());
        o.pending = write(1, 20, pattern(20, 64));
        machine.settle();
        stallNextAnnouncement();
        o.current = write(2, 21, pattern(21, 64));
        o.queuedWrite = write(3, 22, pattern(22, 64));
        silentReads();
        o.currentRead = read(4, 20, 64);
        o.queuedRead = read(5, 21, 64);
        machine.settle();
        EXPECT_EQ(model->heldAcks(), 1u);
        for (Submitted* s : o.all()) EXPECT_FALSE(s->done());
        return o;
    }
};

TEST_F(SectorStopScenario, AStopCompletesEveryRequestOnceAndWritesTheStatistics) {
    ASSERT_NO_FATAL_FAILURE(start());
    Outstanding o = outstanding();
    const std::size_t first = eventCount();
    kx7bulk::RunDownBulkFsRequestThread(device);
    for (Submitted* s : o.all()) {
        ASSERT_TRUE(s->done());
        EXPECT_EQ(s->result().status, STATUS_SUCCESS);
        EXPECT_EQ(s->code(), s->write ? 0x1003u : 0x1013u);
    }
    const auto lines = statisticsLines(first);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[2], "WR bfs3_7 numCanc:3, numAllocF:0, numWrQF:0");
    EXPECT_EQ(lines[7], "RD bfs1_4 numQReadRequests:2, numReadCan:2, numRQReadF:0");

    // The worker has gone: nothing is queued any more.
    const Reply refused = call(handle, kx7bulk::control::kIoctlQueueSectorWrite,
                               writeInput(6, 1, 16, pattern(1, 16)), kWriteOutput);
    EXPECT_EQ(refused.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(call(handle, kx7bulk::control::kIoctlQueueSectorRead, readInput(7, 1, 16), kReadOutput).status,
              STATUS_INVALID_DEVICE_REQUEST);
    // A late acknowledgement finds nothing.
    model->releaseHeldAcks();
    machine.settle();
    EXPECT_EQ(counter(numSucWr), 0u);
}

TEST_F(SectorStopScenario, ASurpriseRemovalCompletesEveryRequestOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    Outstanding o = outstanding();
    const std::size_t first = eventCount();
    machine.usb().unplug(ports[1]);
    machine.settle();
    pass(5s);
    for (Submitted* s : o.all()) {
        ASSERT_TRUE(s->done());
        // The worker's clean-up ends them with their record, or the
        // device's leaving failed their transfers first (the address
        // requests, each counted as a failed attempt); a removed device's
        // queue purge cancels what still waits there.
        const NTSTATUS status = s->result().status;
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
        if (status == STATUS_SUCCESS) {
            const std::set<ULONG> codes =
                s->write ? std::set<ULONG>{0x1003, 0x100D, 0x1010} : std::set<ULONG>{0x1013, 0x1019};
            EXPECT_EQ(codes.count(s->code()), 1u) << std::hex << s->code();
        }
    }
    const auto lines = statisticsLines(first);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("WR bfs"); }),
              7);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("RD bfs"); }),
              4);
}

// A cancel that has taken the request's cancel routine but not yet called
// it, when the acknowledgement or the last data arrives: the hook's unmark
// reports STATUS_CANCELLED, and the request may not be completed before
// its cancel routine has run (it would run on a completed request); the
// cancel routine then completes it, once.
TEST_F(SectorLifecycleScenario, ARequestWhoseCancelIsUnderWayIsLeftToItsCancelRoutine) {
    for (bool writeCase : {true, false}) {
        SCOPED_TRACE(writeCase ? "write acknowledged" : "read received whole");
        ASSERT_NO_FATAL_FAILURE(start());
        SubmittedPtr target;
        if (writeCase) {
            model->setAckBehaviour(devices::SectorAckBehaviour::held());
            target = write(0xBEEF, 41, pattern(41, 64));
        } else {
            silentReads();
            target = read(0xBEEF, 41, 64);
        }
        machine.settle();
        ASSERT_FALSE(target->done());
        kx7bulk::sector::SECTOR_STORAGE& s = fdo(device)->sectorStorage;
        WDFREQUEST request = writeCase ? reinterpret_cast<SECTOR_WRITE*>(s.pendingWrites.next)->request
                                       : s.currentRead->request;
        ASSERT_NE(request, nullptr);

        // The first half of a cancel: the routine is taken, not yet called.
        PIRP irp = WdfRequestWdmGetIrp(request);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        irp->Cancel = TRUE;
        PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
        IoReleaseCancelSpinLock(irql);
        ASSERT_NE(routine, nullptr);

        if (writeCase) model->releaseHeldAcks();
        else model->queueIn(devices::GenericBulkDevice::kBulkIn, SectorStorageDevice::dataPacket(41, 0, pattern(41, 64)));
        machine.settle();
        EXPECT_FALSE(target->done()) << "completed before its cancel routine was called";
        if (!target->done()) {
            // The second half: the cancel routine is called.
            IoAcquireCancelSpinLock(&irp->CancelIrql);
            routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
        }
        ASSERT_TRUE(finish(*target, 100ms));
        EXPECT_EQ(target->result().status, STATUS_SUCCESS);
        EXPECT_EQ(target->code(), writeCase ? 0x1003u : 0x1013u);
        EXPECT_EQ(counter(writeCase ? numCanc : numReadCan), 1u);
        EXPECT_EQ(counter(writeCase ? numSucWr : numGoodReads), 0u);
        (void)process.closeHandle(handle);
        opened.clear();
        unplugAll();
        ASSERT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }
}

// Address requests the device never answers stay in flight after their
// attempts time out (three for each write): a stop with more of them than
// the end cancels in one round still cancels every one and ends.
TEST_F(SectorStopScenario, AStopCancelsEveryOperationStillInFlight) {
    ASSERT_NO_FATAL_FAILURE(start());
    model->addFault(announce(), devices::Fault::neverAnswer(), devices::Occurrence::always());
    std::vector<SubmittedPtr> writes;
    for (ULONG i = 0; i < 4; ++i) writes.push_back(write(i, 30 + i, pattern(30 + i, 64)));
    for (ULONG i = 0; i < 3; ++i) {
        ASSERT_TRUE(finish(*writes[i]));
        EXPECT_EQ(writes[i]->code(), 0x1002u);
    }
    pass(2500ms);  // the fourth write's address goes out at the next tick
    ASSERT_GE(count(announce()), 10u) << "more address requests in flight than one round cancels";

    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID context) {
                      kx7bulk::RunDownBulkFsRequestThread(static_cast<WDFDEVICE>(context));
                      PsTerminateSystemThread(STATUS_SUCCESS);
                  },
                  device),
              STATUS_SUCCESS);
    LARGE_INTEGER limit = kt::relative(5s);
    const NTSTATUS ended = ZwWaitForSingleObject(thread, FALSE, &limit);
    EXPECT_EQ(ended, STATUS_SUCCESS) << "the worker's end still waits for operations nobody cancelled";
    if (ended != STATUS_SUCCESS) {
        // The device's leaving fails what is left, so the worker can end.
        machine.usb().unplug(ports[1]);
        ports.erase(1);
        (void)ZwWaitForSingleObject(thread, FALSE, nullptr);
    }
    ZwClose(thread);
    ASSERT_TRUE(writes[3]->done());
    EXPECT_EQ(writes[3]->code(), 0x1003u);
}

// Seeded: reads, writes, cancels and one surprise removal at random virtual
// times, with racing completion threads and a device whose acknowledgements
// are sometimes late, wrong or missing. Every request ends exactly once
// (a second completion is a verifier finding that fails the machine), none
// is lost, and nothing is left behind.
TEST_F(SectorLifecycleScenario, RandomRequestsCancelsAndARemovalLoseNothing) {
    using sim::testing::fromEnvironment;
    const std::uint64_t runs = fromEnvironment("FSIM_SECTOR_STRESS_RUNS", 16);
    const std::uint64_t seed = fromEnvironment("FSIM_SEED", machine.seed());
    sim::testing::StressBudget budget(machine.scheduler(), seed, machine.scheduler().horizon());
    for (std::uint64_t run = 0; run < runs; ++run) {
        budget.startCycle(run);
        std::mt19937 random(std::uint32_t(seed + run));
        SCOPED_TRACE(fmt::format("seed {} run {}", seed, run));
        machine.usb().completions().setMode(usb::CompletionMode::Racing);
        ASSERT_NO_FATAL_FAILURE(start());
        std::vector<SubmittedPtr> requests;
        const ULONG removalAt = 20 + random() % 40;
        for (ULONG step = 0; step < 80; ++step) {
            if (step == removalAt) {
                machine.usb().unplug(ports[1]);
                ports.erase(1);
                break;
            }
            switch (random() % 8) {
            case 0:
            case 1:
            case 2: {
                const ULONG sector = random() % 6;
                requests.push_back(write(step, sector, pattern(sector, 1 + random() % 600)));
                break;
            }
            case 3:
            case 4:
                requests.push_back(read(step, random() % 6, 1 + random() % 600));
                break;
            case 5:
                if (!requests.empty()) (void)requests[random() % requests.size()]->io->cancel();
                break;
            case 6: {
                devices::SectorAckBehaviour ack;
                const ULONG kind = random() % 4;
                if (kind == 1) ack.mode = devices::SectorAckBehaviour::Mode::Never;
                if (kind == 2) ack.extraDelay = std::chrono::milliseconds(random() % 9000);
                if (kind == 3) ack.status = 3;
                model->setAckBehaviour(ack);
                devices::SectorReadBehaviour reads;
                reads.silent = random() % 4 == 0;
                if (random() % 3 == 0) reads.order = {2, 0, 1, 3, 5, 4};
                model->setReadBehaviour(reads);
                break;
            }
            default:
                pass(std::chrono::milliseconds(random() % 1500));
                break;
            }
        }
        if (ports.count(1) != 0) machine.usb().unplug(ports[1]);
        ports.erase(1);
        machine.settle();
        pass(5s);
        for (const SubmittedPtr& s : requests) {
            EXPECT_TRUE(finish(*s, 30s)) << "a request was lost: " << (s->write ? "write " : "read ")
                                         << wordAt(s->input.bytes, 0) << " sector " << wordAt(s->input.bytes, 4);
        }
        (void)process.closeHandle(handle);
        opened.clear();
        unplugAll();
        ports.clear();
        if (machine.scheduler().failed()) break;
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }
}

}  // namespace
}  // namespace sector_scenario
