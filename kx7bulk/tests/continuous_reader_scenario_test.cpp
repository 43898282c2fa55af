// The continuous reader on the bulk device skeleton against an emulated USB
// device, from plug to unplug: ten reads kept outstanding, packets delivered
// once each in the device's order (in order, with a scripted swap, with
// random laps and with racing completion threads), completions inside their
// own send, failures that park or recover, and removal. Every test ends with
// no IRP and no pool left.
#include "kx7bulk/tests/reader_scenario_fixture.h"

#include <atomic>
#include <chrono>

#include "kx7bulk/transport/bulk_pipes.h"
#include "kx7bulk/reader/reader_internal.h"

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/mutex.h"

namespace {

using namespace reader_scenario;
class ContinuousReaderScenario : public ReaderScenario {};

TEST_F(ContinuousReaderScenario, KeepsTenReadsOutstandingAndDeliversEveryPacketInOrderWithoutAnomaly) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    ULONG running = 0;
    EXPECT_EQ(kx7bulk::GetContinuousReaderStartState(device, &running), STATUS_SUCCESS);
    EXPECT_EQ(running, 1u);
    kx7bulk::READER_COUNTS counts = kx7bulk::ReaderCounts(fdo(device));
    EXPECT_EQ(counts.outstanding, 10);
    EXPECT_EQ(counts.free + counts.ready + counts.held, 0);

    send(0, 100);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(100));
    EXPECT_EQ(kx7bulk::ReaderCounts(fdo(device)).outstanding, 10);
    for (auto offset : {kx7bulk::kStatOutOfOrderPackets, kx7bulk::kStatPacketsWithoutSequence, kx7bulk::kStatSlotTaken,
                        kx7bulk::kStatRingOverflows})
        EXPECT_EQ(statistic(device, offset), 0u) << offset;
    EXPECT_TRUE(readerEvents().empty());
}

TEST_F(ContinuousReaderScenario, OneSwappedCompletionIsHeldDeliveredInOrderAndLoggedOnceWithItsEpisodeEnd) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    machine.usb().completions().script(port->pipe(kIn), {0, 1, 3, 2});
    send(0, 4);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(4));
    // The block as applications read it: version, size, the counter at 60.
    kx7bulk::STATISTICS_BLOCK block{};
    kx7bulk::CopyStatistics(&fdo(device)->statisticsLock, &fdo(device)->statistics, &block);
    EXPECT_EQ(std::vector<UCHAR>(block.bytes, block.bytes + 8), (std::vector<UCHAR>{1, 0, 0, 0, 0x34, 0x08, 0, 0}));
    EXPECT_EQ(std::vector<UCHAR>(block.bytes + 56, block.bytes + 84),
              (std::vector<UCHAR>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(readerEvents(), (std::vector<std::string>{
                                  "Out Of Order Packet (prod:5): s:1, Rec:3 Exp:2, Last:1, Inc:1, NumB:10",
                                  "RESUMEGOOD Out Of Order Packet (prod:5): s:1, Rec:2 Exp:4, Last:2, Inc:1, NumB:10"}));

    // Order is back: later packets go straight through.
    machine.usb().completions().unscript(port->pipe(kIn));
    send(4, 30);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(34));
    EXPECT_EQ(readerEvents().size(), 2u);
    EXPECT_EQ(kx7bulk::ReaderCounts(fdo(device)).outstanding, 10);
}

// Elements are sent again in the order their completions were processed;
// every lap swaps two of them, and the data still comes out in order.
TEST_F(ContinuousReaderScenario, RepeatedSwapsNeverMixUpTheDataOfResentReads) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    machine.usb().completions().script(port->pipe(kIn), {0, 1, 3, 2});
    send(0, 40);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(40));
    EXPECT_EQ(statistic(device, kx7bulk::kStatOutOfOrderPackets), 10u);
    EXPECT_EQ(statistic(device, kx7bulk::kStatSlotTaken), 0u);
    EXPECT_EQ(readerEvents().size(), 20u);
}

// What the event log shows of a run: only out-of-order records, laps
// delivered in one go (inside their episode) and episode ends, each episode
// closed once, and as many records of each as the counters say.
void expectEpisodesClosed(const std::vector<std::string>& lines, ULONG outOfOrderCounter, ULONG overflowCounter) {
    ULONG outOfOrder = 0;
    ULONG overflows = 0;
    bool open = false;
    for (const std::string& line : lines) {
        if (line.rfind("Out Of Order Packet (", 0) == 0) {
            ++outOfOrder;
            open = true;
        } else if (line.rfind("OVERFLOW ", 0) == 0) {
            ++overflows;
            EXPECT_TRUE(open) << "ten packets at once end nine early arrivals";
        } else if (line.rfind("RESUMEGOOD ", 0) == 0) {
            EXPECT_TRUE(open) << "an episode end outside an episode";
            open = false;
        } else {
            ADD_FAILURE() << "unexpected reader event: " << line;
        }
    }
    EXPECT_FALSE(open);
    EXPECT_EQ(outOfOrder, outOfOrderCounter);
    EXPECT_EQ(overflows, overflowCounter);
}

TEST_F(ContinuousReaderScenario, RandomLapsDeliverEveryPacketOnceInTheDevicesOrder) {
    SCOPED_TRACE(fmt::format("seed {}", machine.seed()));
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    machine.usb().completions().scriptRandom(port->pipe(kIn), 10);
    constexpr ULONG kPackets = 2000;
    send(0, kPackets);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(kPackets));
    EXPECT_GT(statistic(device, kx7bulk::kStatOutOfOrderPackets), 0u);
    for (auto offset : {kx7bulk::kStatPacketsWithoutSequence, kx7bulk::kStatSlotTaken})
        EXPECT_EQ(statistic(device, offset), 0u) << offset;
    expectEpisodesClosed(readerEvents(), statistic(device, kx7bulk::kStatOutOfOrderPackets),
                         statistic(device, kx7bulk::kStatRingOverflows));
}

TEST_F(ContinuousReaderScenario, RacingCompletionThreadsDeliverEveryPacketOnceInTheDevicesOrder) {
    SCOPED_TRACE(fmt::format("seed {}", machine.seed()));
    machine.usb().completions().setMode(usb::CompletionMode::Racing);
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    constexpr ULONG kPackets = 3000;
    for (ULONG burst = 0; burst < kPackets; burst += 100) {
        send(burst, 100);
        machine.settle();
    }
    EXPECT_EQ(deliveredNumbers(), upTo(kPackets));
    for (auto offset : {kx7bulk::kStatPacketsWithoutSequence, kx7bulk::kStatSlotTaken})
        EXPECT_EQ(statistic(device, offset), 0u) << offset;
    expectEpisodesClosed(readerEvents(), statistic(device, kx7bulk::kStatOutOfOrderPackets),
                         statistic(device, kx7bulk::kStatRingOverflows));
    EXPECT_EQ(kx7bulk::ReaderCounts(fdo(device)).outstanding, 10);
}

// Data waiting before the reads are sent: each send completes inside its own
// call. Those completions do not send again from there; the sender does, in
// a bounded loop, and a deferred routine carries on past the bound.
TEST_F(ContinuousReaderScenario, CompletionsInsideTheirOwnSendAreCountedAndResentByTheSender) {
    bt::settings().startReader = false;
    machine.usb().completions().setMode(usb::CompletionMode::Inline);
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    constexpr ULONG kPackets = 500;
    send(0, kPackets);
    EXPECT_EQ(kx7bulk::StartContinuousReader(device, true), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(kPackets));
    const ULONG inlineCompletions = statistic(device, kx7bulk::kStatInlineCompletions);
    EXPECT_GE(inlineCompletions, kPackets);
    EXPECT_EQ(statistic(device, kx7bulk::kStatInlineLockHeld), inlineCompletions);
    EXPECT_EQ(kx7bulk::ReaderCounts(fdo(device)).outstanding, 10);
    EXPECT_TRUE(readerEvents().empty());
}

// The completion routine owns a read once it went down, whatever the call
// returned: a read the USB stack refuses inside the call (a stale pipe
// handle) is parked once, by the completion, and not again by the sender.
TEST_F(ContinuousReaderScenario, AReadRefusedInsideItsOwnSendIsParkedOnce) {
    bt::settings().startReader = false;
    bt::settings().restartOnFailure = false;
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    const USBD_PIPE_HANDLE handle = context->bulkInHandle;
    context->bulkInHandle = reinterpret_cast<USBD_PIPE_HANDLE>(ULONG_PTR(0xBAD0));
    EXPECT_EQ(kx7bulk::StartContinuousReader(device, true), STATUS_SUCCESS);  // every read went down
    machine.settle();
    EXPECT_EQ(statistic(device, kx7bulk::kStatInlineCompletions), 10u);
    {
        std::lock_guard lk(bt::recorded().mutex);
        EXPECT_EQ(bt::recorded().readersFailedCalls, 1);  // one recovery, which did not restart
    }
    kx7bulk::READER_COUNTS counts = kx7bulk::ReaderCounts(context);
    EXPECT_EQ(counts.free, 10);
    EXPECT_EQ(counts.ready, 0);
    EXPECT_EQ(counts.outstanding, 0);
    EXPECT_EQ(context->reader.running, 0);
    context->bulkInHandle = handle;
}

TEST_F(ContinuousReaderScenario, AReadOfAVanishedDeviceParksItsElementWithoutRecovery) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    send(0, 5);
    machine.settle();
    model->addFault(devices::Match::endpointAddress(kIn), devices::Fault::withStatus(USBD_STATUS_DEVICE_GONE),
                    devices::Occurrence::once());
    send(5, 1);  // completes a waiting read; the element sent again meets the fault
    machine.settle();
    kx7bulk::PFDO_DATA context = fdo(device);
    EXPECT_EQ(context->reader.enabled, 0);
    EXPECT_EQ(context->reader.recoveryQueued, 0);
    EXPECT_EQ(context->reader.state, kx7bulk::kReaderFailed);
    // The reads still out deliver what they get, and park too.
    send(6, 9);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(15));
    kx7bulk::READER_COUNTS counts = kx7bulk::ReaderCounts(context);
    EXPECT_EQ(counts.outstanding, 0);
    EXPECT_EQ(counts.free, 10);
    std::lock_guard lk(bt::recorded().mutex);
    EXPECT_EQ(bt::recorded().readersFailedCalls, 0);
}

TEST_F(ContinuousReaderScenario, AStallQueuesExactlyOneRecoveryThatResetsThePipeAndRestartsTheReader) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    send(0, 2);
    machine.settle();
    // The endpoint halts: all ten reads stall at once. The first failure
    // queues the recovery; the nine after it, while it is queued, nothing.
    model->haltEndpoint(kIn);
    machine.settle();
    EXPECT_FALSE(model->isHalted(kIn));  // the recovery's pipe reset cleared it
    {
        std::lock_guard lk(bt::recorded().mutex);
        EXPECT_EQ(bt::recorded().readersFailedCalls, 1);
    }
    const std::vector<std::string> events = readerEvents();
    ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], "WDM Cont Reader Recovery, irpStatus:0xC0000001, urbStatus:0xC0000004, prod:5, pres:1");
    EXPECT_EQ(events[1], "Creader fail, status:0xc0000001/0xc0000004");
    EXPECT_EQ(events[2], "Creader fail, reset status:0x0");
    kx7bulk::PFDO_DATA context = fdo(device);
    EXPECT_EQ(context->reader.recoveryQueued, 0);
    EXPECT_EQ(context->reader.running, 1);
    EXPECT_EQ(kx7bulk::ReaderCounts(context).outstanding, 10);
    // Pipe resets: the drain's and the callback's and the recovery's own.
    EXPECT_GE(model->count(devices::Match::standard(USB_REQUEST_CLEAR_FEATURE)), 3u);

    send(2, 20);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(22));
}

// The recovery restarts the reader a bounded number of times in a row: a
// packet between two failures gives it its whole budget back, so a device
// that stalls now and then keeps being recovered; reads that fail again
// at once after every restart end with the reader stopped, nothing queued.
TEST_F(ContinuousReaderScenario, RecoveriesGoOnWhilePacketsArriveBetweenThemAndStopAfterTheirBudgetOtherwise) {
    constexpr std::size_t kBudget = kx7bulk::reader_internal::kRecoveryRestartBudget;
    machine.scheduler().setHorizon(machine.now() + std::chrono::seconds(60));
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    ULONG sent = 0;
    for (std::size_t stall = 0; stall < kBudget + 2; ++stall) {
        SCOPED_TRACE(stall);
        model->haltEndpoint(kIn);
        machine.settle();
        send(sent, 3);
        sent += 3;
        machine.settle();
        EXPECT_EQ(context->reader.running, 1);
        EXPECT_EQ(deliveredNumbers(), upTo(sent));
    }
    const std::size_t recovered = readerEvents().size();

    // From here every read stalls.
    model->addFault(devices::Match::endpointAddress(kIn), devices::Fault::stall(), devices::Occurrence::always());
    send(sent, 1);  // completes a waiting read; the element sent again meets the fault
    machine.settle();
    ASSERT_FALSE(machine.scheduler().failed());
    std::size_t recoveries = 0;
    const std::vector<std::string> events = readerEvents();
    for (std::size_t i = recovered; i < events.size(); ++i) recoveries += events[i].starts_with("WDM Cont Reader Recovery");
    EXPECT_EQ(recoveries, kBudget + 1) << ::testing::PrintToString(events);
    EXPECT_EQ(context->reader.running, 0);
    EXPECT_EQ(context->reader.recoveryQueued, 0);
    const kx7bulk::READER_COUNTS counts = kx7bulk::ReaderCounts(context);
    EXPECT_EQ(counts.outstanding, 0);
    EXPECT_EQ(counts.free, 10);
}

// Stops and starts (as power transitions and the control interface make
// them) from another thread while the device streams: reads cancelled by a
// stop took no data, so every packet still arrives once and in order.
TEST_F(ContinuousReaderScenario, StopsAndStartsFromAnotherThreadWhileStreamingLoseAndReorderNothing) {
    SCOPED_TRACE(fmt::format("seed {}", machine.seed()));
    machine.usb().completions().setMode(usb::CompletionMode::Racing);
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    std::atomic<int> cycles{0};
    machine.spawn("power", [&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(kx7bulk::StopContinuousReader(device, false), STATUS_SUCCESS);
            EXPECT_EQ(kx7bulk::StartContinuousReader(device, false), STATUS_SUCCESS);
            ++cycles;
        }
    });
    // Bursts spread over the cycles' time (each cycle takes at least 150 ms).
    constexpr ULONG kPackets = 2000;
    for (ULONG burst = 0; burst < kPackets; burst += 50) {
        send(burst, 50);
        LARGE_INTEGER pause;
        pause.QuadPart = -70LL * 10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    machine.settle();
    EXPECT_EQ(cycles.load(), 20);
    EXPECT_EQ(deliveredNumbers(), upTo(kPackets));
    EXPECT_EQ(kx7bulk::ReaderCounts(fdo(device)).outstanding, 10);
    EXPECT_EQ(fdo(device)->reader.running, 1);
}

TEST_F(ContinuousReaderScenario, SurpriseRemovalWithEveryReadOutstandingReturnsAllTenElementsAndLeavesNoPool) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(kx7bulk::ReaderCounts(fdo(device)).outstanding, 10);
    machine.usb().unplug(port);
    machine.settle();
    EXPECT_EQ(bt::lastDevice(), nullptr);
    // The fixture's end checks that no IRP and no pool is left.
}

}  // namespace

namespace {

void waitMs(LONGLONG milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -milliseconds * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The aborts made since `first` (an index into the port's abort times) are
// 50 ms apart.
void expectFiftyMillisecondSteps(const std::vector<sim::Time>& aborts, std::size_t first) {
    for (std::size_t i = first + 1; i < aborts.size(); ++i)
        ASSERT_EQ(aborts[i] - aborts[i - 1], std::chrono::milliseconds(50)) << "abort " << i - first;
}

}  // namespace

// The whole lap completing backwards: the last completion releases ten
// packets at once, which is logged once as such within the episode.
TEST_F(ContinuousReaderScenario, ALapReleasedInOneGoIsLoggedAsAnOverflowInsideItsEpisode) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    machine.usb().completions().script(port->pipe(kIn), {9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
    send(0, 10);
    machine.settle();
    machine.usb().completions().unscript(port->pipe(kIn));
    EXPECT_EQ(deliveredNumbers(), upTo(10));
    EXPECT_EQ(statistic(device, kx7bulk::kStatOutOfOrderPackets), 9u);
    EXPECT_EQ(statistic(device, kx7bulk::kStatRingOverflows), 1u);
    EXPECT_EQ(statistic(device, kx7bulk::kStatSlotTaken), 0u);
    const std::vector<std::string> events = readerEvents();
    ASSERT_EQ(events.size(), 11u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], "Out Of Order Packet (prod:5): s:1, Rec:9 Exp:0, Last:0, Inc:1, NumB:10");
    EXPECT_EQ(events[9], "OVERFLOW Out Of Order Packet (prod:5): s:1, Rec:0 Exp:0, Last:0, Inc:1, NumB:10");
    EXPECT_EQ(events[10], "RESUMEGOOD Out Of Order Packet (prod:5): s:1, Rec:0 Exp:0, Last:0, Inc:1, NumB:10");

    send(10, 20);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(30));
    EXPECT_EQ(readerEvents().size(), 11u);
}

// The recovery's probe is quiet: a device that does not answer it leaves no
// "ERRORWDF" entry (the reader is then stopped and released).
TEST_F(ContinuousReaderScenario, TheRecoverysProbeWritesNoEventLogEntryWhenTheDeviceDoesNotAnswer) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    const std::size_t entriesBefore = machine.kernel().eventLog().entries().size();
    const std::size_t probesBefore = model->count(devices::Match::standard(USB_REQUEST_GET_STATUS));
    model->addFault(devices::Match::standard(USB_REQUEST_GET_STATUS), devices::Fault::stall(),
                    devices::Occurrence::once());
    model->haltEndpoint(kIn);
    machine.settle();
    EXPECT_EQ(model->count(devices::Match::standard(USB_REQUEST_GET_STATUS)) - probesBefore, 2u)
        << "the recovery's, then the stop's";
    kx7bulk::PFDO_DATA context = fdo(device);
    EXPECT_EQ(context->reader.enabled, 0);
    EXPECT_EQ(context->reader.running, 0);
    EXPECT_EQ(context->reader.recoveryQueued, 0);
    {
        std::lock_guard lk(bt::recorded().mutex);
        EXPECT_EQ(bt::recorded().readersFailedCalls, 0);
    }
    const auto entries = machine.kernel().eventLog().entries();
    std::vector<std::string> added;
    for (std::size_t i = entriesBefore; i < entries.size(); ++i)
        added.push_back(entries[i].strings.empty() ? "" : entries[i].strings[0]);
    EXPECT_TRUE(added.empty()) << ::testing::PrintToString(added);
}

// A start from outside while a recovery still waits its turn (here: for
// the control mutex the test holds) clears the recovery mark, so the reader
// it starts reads on instead of parking every element after one packet.
// The recovery then runs on a running reader and restarts it once more.
TEST_F(ContinuousReaderScenario, AStartWhileARecoveryWaitsReadsOnAndTheRecoveryStillRuns) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    KeWaitForSingleObject(&context->reader.controlMutex, Executive, KernelMode, FALSE, nullptr);
    model->haltEndpoint(kIn);
    machine.settle();
    ASSERT_EQ(context->reader.recoveryQueued, 1);
    EXPECT_EQ(kx7bulk::ReaderCounts(context).outstanding, 0) << "every read failed and was parked";

    // The owner of the mutex stops and starts the reader (the mutex is
    // recursive): the pipe reset clears the halt.
    EXPECT_EQ(kx7bulk::StopContinuousReader(device, false), STATUS_SUCCESS);
    kx7bulk::ResetPipe(device, true);
    EXPECT_EQ(kx7bulk::StartContinuousReader(device, false), STATUS_SUCCESS);
    EXPECT_EQ(context->reader.recoveryQueued, 0);
    send(0, 25);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(25)) << "more than one lap";
    EXPECT_EQ(kx7bulk::ReaderCounts(context).outstanding, 10);

    KeReleaseMutex(&context->reader.controlMutex, FALSE);
    machine.settle();
    {
        std::lock_guard lk(bt::recorded().mutex);
        EXPECT_EQ(bt::recorded().readersFailedCalls, 1);
    }
    EXPECT_EQ(context->reader.running, 1);
    send(25, 25);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(50));
}

// A stack that holds the reads back on abort: the stop aborts again every
// 50 ms for as long as any is out, and ends at the first step after they
// are given back.
TEST_F(ContinuousReaderScenario, StoppingWhileTheStackWithholdsTheReadsAbortsEveryFiftyMillisecondsUntilTheyReturn) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    const std::size_t abortsBefore = port->pipeAbortTimes().size();
    port->setWithholdOnAbort(true);
    std::atomic<bool> stopped{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    machine.spawn("stop", [&] {
        status = kx7bulk::StopContinuousReader(device, false);
        stopped = true;
    });
    waitMs(1010);
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(kx7bulk::ReaderCounts(context).outstanding, 10);
    const sim::Time givenBack = machine.now();
    port->setWithholdOnAbort(false);
    machine.settle();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(status.load(), STATUS_SUCCESS);

    const std::vector<sim::Time> aborts = port->pipeAbortTimes();
    ASSERT_GE(aborts.size(), abortsBefore + 20);
    expectFiftyMillisecondSteps(aborts, abortsBefore);
    EXPECT_GE(aborts.back(), givenBack);
    EXPECT_LT(aborts.back() - givenBack, std::chrono::milliseconds(50)) << "the first step after";
    const kx7bulk::READER_COUNTS counts = kx7bulk::ReaderCounts(context);
    EXPECT_EQ(counts.outstanding, 0);
    EXPECT_EQ(counts.free, 10);
    EXPECT_EQ(context->reader.running, 0);
}

// Reads the stack never gives back end the wait after 30 s (600 steps of
// 50 ms): the stop returns with them still out, and they are parked when
// the stack lets them go at last; the reader then starts as usual.
TEST_F(ContinuousReaderScenario, StoppingGivesUpWaitingForWithheldReadsAfterThirtySeconds) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    const std::size_t abortsBefore = port->pipeAbortTimes().size();
    port->setWithholdOnAbort(true);
    EXPECT_EQ(kx7bulk::StopContinuousReader(device, false), STATUS_SUCCESS);

    const std::vector<sim::Time> aborts = port->pipeAbortTimes();
    ASSERT_EQ(aborts.size(), abortsBefore + 601) << "the first abort and one per step";
    expectFiftyMillisecondSteps(aborts, abortsBefore);
    EXPECT_EQ(aborts.back() - aborts[abortsBefore], std::chrono::seconds(30));
    EXPECT_EQ(context->reader.running, 0);
    EXPECT_EQ(kx7bulk::ReaderCounts(context).outstanding, 10) << "still held by the stack";

    port->setWithholdOnAbort(false);
    EXPECT_EQ(kx7bulk::AbortPipe(device, true), STATUS_SUCCESS);
    machine.settle();
    const kx7bulk::READER_COUNTS counts = kx7bulk::ReaderCounts(context);
    EXPECT_EQ(counts.outstanding, 0);
    EXPECT_EQ(counts.free, 10);

    EXPECT_EQ(kx7bulk::StartContinuousReader(device, false), STATUS_SUCCESS);
    send(0, 30);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(30));
}
