// A started device through the rest of its life, as applications see it:
// reads of the next packet served before and after a stop and restart on
// the same device object and after sleep and resume; surprise removal with
// handles open; the timer-resolution request shared by every open file; the
// statistics kept across starts and the release's statistics entry.
#include "platform/app/process.h"
#include <atomic>

#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/lifecycle/device_queues.h"
#include "kx7bulk/lifecycle/lifecycle_events.h"
#include "kx7bulk/device/statistics_block.h"
#include "kx7bulk/tests/lifecycle_fixture.h"
#include "platform/kernel/time.h"

namespace lifecycle_scenario {
namespace {

using kx7bulk::FDO_FLAG_DEVICE_REACHABLE;
constexpr LONG kStarted = kStartedFlags;
constexpr USHORT kStreamingProduct = 0xB663;  // code 6: reads through the continuous reader
constexpr ULONG kReadLength = 64;

ControllerSetup streamingSetup() {
    ControllerSetup setup;
    setup.productId = kStreamingProduct;
    return setup;
}

class DeviceLifeScenario : public LifecycleScenario {
protected:
    HANDLE open(WDFDEVICE device) {
        auto found = interfaces(*kx7bulk::InterfaceGuidFor(fdo(device)->productCode));
        if (found.empty()) return nullptr;
        app::OpenResult opened = process.createFile(found[0].userLink);
        return opened.ok() ? opened.handle : nullptr;
    }

    app::PendingIo queueRead(HANDLE handle) {
        return process.deviceIoControlOverlapped(handle, kx7bulk::kIoctlQueueBulkRead, nullptr, 0, readBuffer.address,
                                                 kReadLength);
    }

    // A read queued now is completed with the next packet the device sends.
    void expectReadServed(HANDLE handle, devices::GenericBulkDevice& model, UCHAR marker) {
        app::PendingIo read = queueRead(handle);
        machine.settle();
        ASSERT_FALSE(read.done()) << "a read waits for the next packet";
        model.queueIn(devices::GenericBulkDevice::kBulkIn, {marker, 0x11, 0x22});
        machine.settle();
        ASSERT_TRUE(read.done());
        EXPECT_EQ(read.result()->status, STATUS_SUCCESS);
        EXPECT_EQ(readBuffer.bytes[0], marker);
    }

    app::Process process{"updater"};
    app::UserBuffer readBuffer = process.allocate(kReadLength);
};

TEST_F(DeviceLifeScenario, ReadsAreServedAgainAfterAStopAndRestartAndAfterSleepAndResume) {
    auto model = makeController(streamingSetup());
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    HANDLE handle = open(device);
    ASSERT_NE(handle, nullptr);
    expectReadServed(handle, *model, 0x41);

    // A read waiting at the stop is cancelled by the release; the same
    // device object starts again and serves new reads.
    app::PendingIo waiting = queueRead(handle);
    const std::size_t beforeRestart = eventCount();
    ASSERT_EQ(finish(machine.pnp().rebalance(instanceAt(1))), STATUS_SUCCESS);
    EXPECT_EQ(deviceAt(1), device);
    ASSERT_TRUE(waiting.done());
    EXPECT_EQ(waiting.result()->status, STATUS_CANCELLED);
    EXPECT_EQ(events(beforeRestart), (std::vector<Event>{{0x4008000D, "RelHW, cStats: 0 0 0 0 0 0"},
                                                         {kx7bulk::kEventStartSucceeded, "Code:0 status:0"}}));
    EXPECT_EQ(flags(device) & kStarted, kStarted);
    expectReadServed(handle, *model, 0x42);

    // Sleep and resume keep the hardware; the reader stops and starts again.
    ASSERT_EQ(finish(machine.pnp().sleep()), STATUS_SUCCESS);
    ASSERT_EQ(finish(machine.pnp().resume()), STATUS_SUCCESS);
    EXPECT_EQ(flags(device) & kStarted, kStarted);
    expectReadServed(handle, *model, 0x43);

    EXPECT_EQ(process.closeHandle(handle), STATUS_SUCCESS);
}

// A flush request is the mark of the way out: the next start of the same
// device object begins without it.
TEST_F(DeviceLifeScenario, ARestartBeginsWithoutTheFlushRequestOfTheLastStop) {
    WDFDEVICE device = plug(makeController(streamingSetup()));
    ASSERT_NE(device, nullptr);
    kx7bulk::KX7BulkDeviceIoFlush(device);
    ASSERT_NE(flags(device) & kx7bulk::FDO_FLAG_FLUSH_REQUESTED, 0);
    ASSERT_EQ(finish(machine.pnp().rebalance(instanceAt(1))), STATUS_SUCCESS);
    ASSERT_EQ(deviceAt(1), device);
    EXPECT_EQ(flags(device), kStarted);
}

TEST_F(DeviceLifeScenario, ADeviceThatStopsAnsweringAtSuspendIsServedAgainOnceItAnswersAtRestart) {
    auto model = makeController(streamingSetup());
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    HANDLE handle = open(device);
    ASSERT_NE(handle, nullptr);
    app::PendingIo waiting = queueRead(handle);
    machine.settle();

    // GET_STATUS fails at the suspend: the device counts as gone and its
    // waiting reads are cancelled.
    const devices::FaultId silent =
        model->addFault(devices::Match::standard(0x00), devices::Fault::stall(), devices::Occurrence::once());
    ASSERT_EQ(finish(machine.pnp().sleep()), STATUS_SUCCESS);
    ASSERT_TRUE(waiting.done());
    EXPECT_EQ(waiting.result()->status, STATUS_CANCELLED);
    EXPECT_EQ(flags(device) & FDO_FLAG_DEVICE_REACHABLE, 0);
    model->removeFault(silent);

    ASSERT_EQ(finish(machine.pnp().resume()), STATUS_SUCCESS);
    EXPECT_EQ(flags(device) & kStarted, kStarted);
    expectReadServed(handle, *model, 0x44);
    EXPECT_EQ(process.closeHandle(handle), STATUS_SUCCESS);
}

TEST_F(DeviceLifeScenario, ReleaseWaitsForTheIoInProgressAndRefusesNewIoUntilTheNextStart) {
    WDFDEVICE device = plug(makeController(streamingSetup()));
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA data = fdo(device);
    ASSERT_TRUE(kx7bulk::BeginDeviceIo(data));
    const sim::Time begun = machine.now();
    std::atomic<bool> refusedMeanwhile{false};
    machine.spawn("caller", [data, &refusedMeanwhile] {
        LARGE_INTEGER work = kt::relative(std::chrono::milliseconds(450));
        KeDelayExecutionThread(KernelMode, FALSE, &work);
        refusedMeanwhile = !kx7bulk::BeginDeviceIo(data);
        kx7bulk::EndDeviceIo(data);
    });
    ASSERT_EQ(finish(machine.pnp().rebalance(instanceAt(1))), STATUS_SUCCESS);
    EXPECT_TRUE(refusedMeanwhile);
    EXPECT_GE(machine.now() - begun, std::chrono::milliseconds(450));
    EXPECT_EQ(InterlockedCompareExchange(&data->ioInProgress, 0, 0), 0);
    ASSERT_TRUE(kx7bulk::BeginDeviceIo(data));
    kx7bulk::EndDeviceIo(data);
}

TEST_F(DeviceLifeScenario, TheServicesThatArriveLaterDoWhatTheySayToday) {
    // No companion driver answers: the manufacturing serial stays all ones
    // (the companion scenarios show the asking).
    ControllerSetup companion;
    companion.productId = 0xDFFF;
    companion.companionAnswer = kx7bulk::kDfuRomCompanionId;
    WDFDEVICE code24 = plug(makeController(companion), 1);
    ASSERT_NE(code24, nullptr);
    EXPECT_EQ(fdo(code24)->manufacturingSerial, ~ULONG64(0));
    // The sector-storage product starts without its thread; the display
    // module product with its module queues the detection, which sends
    // nothing to the module yet.
    ControllerSetup storage;
    storage.productId = 0x1002;
    EXPECT_NE(plug(makeController(storage), 2), nullptr);
    ControllerSetup module;
    module.productId = 0xB371;
    auto moduleModel = makeController(module);
    ASSERT_NE(plug(moduleModel, 3), nullptr);
    EXPECT_EQ(moduleModel->count(devices::Match::endpointAddress(devices::GenericBulkDevice::kBulkOut)), 0u);
}

TEST_F(DeviceLifeScenario, SurpriseRemovalWithHandlesOpenCancelsReadsDisablesInterfacesAndEndsAtTheLastClose) {
    ControllerSetup shared;
    shared.productId = 0x1002;  // code 31: also published under the shared interface
    auto model = makeController(shared);
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(interfaces(kx7bulk::kSharedInterfaceGuid).size(), 1u);
    HANDLE first = open(device);
    HANDLE second = open(device);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    app::PendingIo waiting = queueRead(first);
    machine.settle();

    machine.usb().unplug(ports[1]);
    machine.settle();
    ASSERT_TRUE(waiting.done());
    EXPECT_EQ(waiting.result()->status, STATUS_CANCELLED);
    EXPECT_TRUE(interfaces(kx7bulk::kSharedInterfaceGuid).empty());
    EXPECT_TRUE(interfaces(*kx7bulk::InterfaceGuidFor(31)).empty());
    // Requests after the removal are refused, and closing works.
    EXPECT_FALSE(NT_SUCCESS(queueRead(second).wait().status));
    // A file closed after the removal leaves the collection all the same.
    ASSERT_EQ(WdfCollectionGetCount(fdo(device)->pendingReadFiles), 2u);
    EXPECT_EQ(process.closeHandle(first), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(WdfCollectionGetCount(fdo(device)->pendingReadFiles), 1u);
    EXPECT_EQ(process.closeHandle(second), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(machine.kernel().io().findDriver(kx7bulk::kBulkServiceName), nullptr);
}

TEST_F(DeviceLifeScenario, HandlesOnTwoDevicesShareOneTimerResolutionRequest) {
    WDFDEVICE a = plug(makeController(streamingSetup()), 1);
    ControllerSetup other;
    other.productId = 0xB68B;
    WDFDEVICE b = plug(makeController(other), 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    HANDLE onA = open(a);
    HANDLE onB = open(b);
    ASSERT_NE(onA, nullptr);
    ASSERT_NE(onB, nullptr);
    auto requests = machine.kernel().time().resolutionRequests();
    EXPECT_EQ(requests.sets, 1u);
    EXPECT_EQ(requests.outstanding, 1);

    EXPECT_EQ(process.closeHandle(onA), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(machine.kernel().time().resolutionRequests().clears, 0u);
    EXPECT_EQ(process.closeHandle(onB), STATUS_SUCCESS);
    machine.settle();
    requests = machine.kernel().time().resolutionRequests();
    EXPECT_EQ(requests.sets, 1u);
    EXPECT_EQ(requests.clears, 1u);
    EXPECT_EQ(requests.outstanding, 0);
}

TEST_F(DeviceLifeScenario, StatisticsSurviveARestartWhenKeptInTheRegistryAndTheReleaseReportsTheErrors) {
    km::Registry& registry = machine.kernel().registry();
    ASSERT_EQ(registry.createKey(kParametersKey), STATUS_SUCCESS);
    ASSERT_EQ(registry.setDword(kParametersKey, "LoadAndStoreStatsFromRegistry", 1), STATUS_SUCCESS);
    WDFDEVICE device = plug(makeController(streamingSetup()));
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA data = fdo(device);
    for (int i = 0; i < 3; ++i)
        kx7bulk::IncrementStatistic(&data->statisticsLock, &data->statistics, kx7bulk::kStatOutOfOrderPackets);

    const std::size_t beforeRestart = eventCount();
    ASSERT_EQ(finish(machine.pnp().rebalance(instanceAt(1))), STATUS_SUCCESS);
    const std::vector<Event> logged = events(beforeRestart);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], (Event{0xC008000E, "RelHW, ERRORS cStats: 0 3 0 0 0 0"}));
    auto stored = registry.getValue(kParametersKey + "\\FFFFFFFF", "DeviceStats");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data.size(), kx7bulk::kStatisticsBlockSize);
    EXPECT_EQ(kx7bulk::ReadStatistic(&data->statisticsLock, &data->statistics, kx7bulk::kStatOutOfOrderPackets), 3u);
    EXPECT_EQ(kx7bulk::ReadStatistic(&data->statisticsLock, &data->statistics, kx7bulk::kStatSize),
              kx7bulk::kStatisticsBlockSize);
}

TEST_F(DeviceLifeScenario, WithoutTheRegistrySwitchARestartStartsTheStatisticsAfresh) {
    WDFDEVICE device = plug(makeController(streamingSetup()));
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA data = fdo(device);
    kx7bulk::IncrementStatistic(&data->statisticsLock, &data->statistics, kx7bulk::kStatRingOverflows);
    ASSERT_EQ(finish(machine.pnp().rebalance(instanceAt(1))), STATUS_SUCCESS);
    EXPECT_EQ(kx7bulk::ReadStatistic(&data->statisticsLock, &data->statistics, kx7bulk::kStatRingOverflows), 0u);
    EXPECT_FALSE(machine.kernel().registry().getValue(kParametersKey + "\\FFFFFFFF", "DeviceStats").has_value());
}

}  // namespace
}  // namespace lifecycle_scenario
