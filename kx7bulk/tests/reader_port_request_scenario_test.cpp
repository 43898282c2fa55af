// The continuous reader after an application resets or cycles the device's
// USB port through the control interface, on a product of each family.
//
// A port reset takes the device's configuration with it: the reads the
// reader has out are cancelled and every later read fails while the device
// still answers the probe. The recovery then restarts the reader a bounded
// number of times and leaves it stopped, instead of restarting it for ever.
// A port cycle makes the device enumerate again: the old device goes away
// with its reader, and the new one reads.
//
// Each scenario runs with a virtual-time horizon, so a recovery that never
// ends fails the test instead of hanging it.
#include <chrono>

#include "kx7bulk/reader/anomaly_text.h"
#include "kx7bulk/reader/continuous_reader.h"
#include "kx7bulk/reader/reader_internal.h"
#include "kx7bulk/tests/control_fixture.h"

namespace control_scenario {
namespace {

using namespace kx7bulk::control;

constexpr auto kHorizon = std::chrono::seconds(60);

enum class Family { Classic, Second };

struct PortCase {
    const char* name;
    Family family;
    ULONG portCode;
};

class ReaderAfterPortRequest : public ControlScenario, public ::testing::WithParamInterface<PortCase> {
protected:
    void plugFamily(Family family) {
        if (family == Family::Classic) {
            ControllerSetup setup;
            setup.productId = 0x0401;
            device = plug(makeController(setup));
        } else {
            device = plug(makeFlashController(6));
        }
        ASSERT_NE(device, nullptr);
        handle = open(device);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(readerRunning(handle), 1u);
    }

    ULONG readerRunning(HANDLE h) {
        const Reply reply = call(h, kIoctlReaderState, {}, 4);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        return reply.word(0);
    }

    // Sends the code and lets the machine settle; a recovery that never
    // ends runs into the horizon.
    NTSTATUS send(HANDLE h, ULONG code) {
        const NTSTATUS status = call(h, code).status;
        machine.settle();
        EXPECT_FALSE(machine.scheduler().failed()) << std::hex << "code 0x" << code;
        return status;
    }

    std::size_t recoveries(std::size_t first) {
        std::size_t n = 0;
        for (const Event& e : events(first))
            n += e.id == kx7bulk::reader::kReaderEventMessageId && e.insertion.starts_with("WDM Cont Reader Recovery");
        return n;
    }

    WDFDEVICE device = nullptr;
    HANDLE handle = nullptr;
};

TEST_P(ReaderAfterPortRequest, TheReaderReadsAgainOrStopsAndTheDeviceStillGoesCleanly) {
    const PortCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(plugFamily(c.family));
    machine.scheduler().setHorizon(machine.now() + kHorizon);
    const std::size_t first = eventCount();

    ASSERT_EQ(send(handle, c.portCode), STATUS_SUCCESS);
    const bool cycled = c.portCode == kIoctlCyclePort;
    // Started as it is, then stopped and started again: each must come to
    // rest. After a cycle these go to the device that left, whose reader
    // went with it.
    for (ULONG code : {kIoctlStartReader, kIoctlStopReader, kIoctlStartReader}) {
        SCOPED_TRACE(code);
        const NTSTATUS status = send(handle, code);
        if (!cycled) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        ASSERT_FALSE(machine.scheduler().failed());
    }
    if (cycled) {
        // Once the application lets go of the old device, the new one
        // starts on the port; its reader is stopped and started the same
        // way.
        ASSERT_EQ(process.closeHandle(handle), STATUS_SUCCESS);
        opened.clear();
        machine.settle();
        const auto before = ports[1];
        ports[1] = machine.usb().rootHub().deviceAt(1);
        ASSERT_NE(ports[1], nullptr);
        ASSERT_NE(ports[1], before);
        device = deviceAt(1);
        ASSERT_NE(device, nullptr);
        handle = open(device);
        ASSERT_NE(handle, nullptr);
        for (ULONG code : {kIoctlStopReader, kIoctlStartReader}) EXPECT_EQ(send(handle, code), STATUS_SUCCESS);
    }

    const kx7bulk::READER_COUNTS counts = kx7bulk::ReaderCounts(fdo(device));
    if (cycled) {
        // The new device's reader runs with every read out.
        EXPECT_EQ(readerRunning(handle), 1u);
        EXPECT_EQ(counts.outstanding, LONG(kx7bulk::kReaderElements));
        EXPECT_EQ(recoveries(first), 0u);
    } else {
        // The same device, unconfigured: the recovery gave up after its
        // restarts and the reader is stopped, every read back.
        EXPECT_EQ(readerRunning(handle), 0u);
        EXPECT_EQ(recoveries(first), std::size_t(kx7bulk::reader_internal::kRecoveryRestartBudget) + 1)
            << ::testing::PrintToString(eventTexts(first));
        EXPECT_EQ(counts.outstanding, 0);
        EXPECT_EQ(counts.free, LONG(kx7bulk::kReaderElements));
        // It can be started again, and gives up again.
        EXPECT_EQ(send(handle, kIoctlStartReader), STATUS_SUCCESS);
        EXPECT_EQ(recoveries(first), 2 * (std::size_t(kx7bulk::reader_internal::kRecoveryRestartBudget) + 1));
        EXPECT_EQ(readerRunning(handle), 0u);
    }
    // Removal (the fixture's tear-down) finds no IRP and no pool left.
}

INSTANTIATE_TEST_SUITE_P(PortRequests, ReaderAfterPortRequest,
                         ::testing::Values(PortCase{"ClassicReset", Family::Classic, kIoctlResetPort},
                                           PortCase{"ClassicCycle", Family::Classic, kIoctlCyclePort},
                                           PortCase{"SecondFamilyReset", Family::Second, kIoctlResetPort},
                                           PortCase{"SecondFamilyCycle", Family::Second, kIoctlCyclePort}),
                         [](const ::testing::TestParamInfo<PortCase>& info) { return info.param.name; });

}  // namespace
}  // namespace control_scenario
