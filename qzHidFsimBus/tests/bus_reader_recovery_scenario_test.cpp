// The parent's reader when reads fail: one recovery at a time probes the
// device, stops the reader, asks the driver's readers-failed callback and
// starts it again after a pipe reset; a device that no longer answers leaves
// the reader disabled; reads failing for ever end with the reader stopped
// after its restart budget. Start gives the device 100 ms and does not start
// while an application forbids it. All on the virtual clock.
#include <functional>

#include "driverutils/reader_recovery.h"
#include "qzHidFsimBus/control/control_codes.h"
#include "qzHidFsimBus/reader/bus_reader.h"
#include "qzHidFsimBus/tests/bus_fixture.h"

namespace bus_scenario {
namespace {

using devices::Fault;
using devices::FsimProduct;
using devices::Match;
using devices::Occurrence;

constexpr UCHAR kIn = devices::HidDevice::kInterruptIn;

class BusReaderRecovery : public BusScenario {
protected:
    std::vector<std::string> recoveryLines(std::size_t first) {
        std::vector<std::string> lines;
        for (const Event& e : events(first)) {
            if (e.text.starts_with("WDM Cont Reader Recovery")) {
                EXPECT_EQ(e.id, 0xC0070002u);
                lines.push_back(e.text);
            }
        }
        return lines;
    }
    LONG64 delivered(WDFDEVICE device) {
        return InterlockedCompareExchange64(&fdo(device)->reader.packetsDelivered, 0, 0);
    }
    LONG outstanding(WDFDEVICE device) { return fsimbus::ReadFlag(&fdo(device)->reader.outstanding); }
};

TEST_F(BusReaderRecovery, AFailedReadIsRecoveredOnceAndTheReaderRunsOn) {
    struct Case {
        const char* what;
        std::function<void(devices::FsimController&)> inject;
        std::vector<std::string> lines;  // the recovery's event lines
        LONG enabled;
        LONG running;
    };
    const std::vector<Case> cases = {
        {"one stalled read: probed, stopped, pipe reset, started again",
         [](devices::FsimController& m) { m.addFault(Match::endpointAddress(kIn), Fault::stall(), Occurrence::once()); },
         {"WDM Cont Reader Recovery, irpStatus:0xC0000001, urbStatus:0xC0000004, prod:7, pres:1"}, 1, 1},
        {"the device no longer answers the probe: disabled and stopped, no line",
         [](devices::FsimController& m) {
             m.addFault(Match::standard(USB_REQUEST_GET_STATUS), Fault::stall(), Occurrence::always());
             m.addFault(Match::endpointAddress(kIn), Fault::stall(), Occurrence::once());
         },
         {}, 0, 0},
        {"every read stalls: restarted within the budget, then left stopped",
         [](devices::FsimController& m) {
             m.addFault(Match::endpointAddress(kIn), Fault::stall(), Occurrence::always());
         },
         std::vector<std::string>(driverutils::reader::kRecoveryRestartBudget + 1,
                                  "WDM Cont Reader Recovery, irpStatus:0xC0000001, urbStatus:0xC0000004, prod:7, "
                                  "pres:1"),
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto model = controller(FsimProduct::Yoke);
        WDFDEVICE device = plug(model, 1);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(outstanding(device), 10);
        const std::size_t first = events().size();
        const std::size_t resets = model->count(Match::standard(USB_REQUEST_CLEAR_FEATURE));
        c.inject(*model);
        model->sendPacket();  // completes a waiting read; the one sent again meets the fault
        machine.settle();
        ASSERT_FALSE(machine.scheduler().failed());
        EXPECT_EQ(recoveryLines(first), c.lines);
        EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->reader.enabled), c.enabled);
        EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->reader.running), c.running);
        EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->reader.recoveryQueued), 0);
        EXPECT_EQ(outstanding(device), c.running != 0 ? 10 : 0);
        if (c.running != 0) {
            // The stall was cleared (a pipe reset) and packets flow again.
            EXPECT_GT(model->count(Match::standard(USB_REQUEST_CLEAR_FEATURE)), resets);
            const LONG64 before = delivered(device);
            model->sendPacket();
            machine.settle();
            EXPECT_EQ(delivered(device), before + 1);
        }
        model->clearFaults();
        unplug(1);
    }
}

// A read the device's departure ends disables the reader without a
// recovery; a start then refuses, and nothing is sent.
TEST_F(BusReaderRecovery, ADepartedDeviceDisablesTheReaderWithoutRecovery) {
    auto model = controller(FsimProduct::PilotSidestick);
    WDFDEVICE device = plug(model, 1);
    ASSERT_NE(device, nullptr);
    const std::size_t first = events().size();
    model->addFault(Match::endpointAddress(kIn), Fault::withStatus(USBD_STATUS_DEVICE_GONE), Occurrence::once());
    model->sendPacket();
    machine.settle();
    EXPECT_TRUE(recoveryLines(first).empty());
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->reader.enabled), 0);
    EXPECT_EQ(outstanding(device), 9);
    HANDLE handle = open(1);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(call(handle, fsimbus::IOCTL_BUS_START_READER).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(outstanding(device), 9);
}

TEST_F(BusReaderRecovery, StartGivesTheDevice100MsAndHonoursAForbiddingApplication) {
    WDFDEVICE device = plug(controller(FsimProduct::CopilotSidestick), 1);
    ASSERT_NE(device, nullptr);
    HANDLE handle = open(1);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(call(handle, fsimbus::IOCTL_BUS_STOP_READER).status, STATUS_SUCCESS);
    EXPECT_EQ(outstanding(device), 0);

    const sim::Time before = machine.now();
    EXPECT_EQ(call(handle, fsimbus::IOCTL_BUS_START_READER).status, STATUS_SUCCESS);
    EXPECT_GE(machine.now() - before, std::chrono::milliseconds(100));
    EXPECT_EQ(outstanding(device), 10);

    EXPECT_EQ(call(handle, fsimbus::IOCTL_BUS_STOP_READER).status, STATUS_SUCCESS);
    fsimbus::SetContinuousReaderPermission(fdo(device), false);
    EXPECT_EQ(call(handle, fsimbus::IOCTL_BUS_START_READER).status, STATUS_SUCCESS);
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->reader.running), 0);
    EXPECT_EQ(outstanding(device), 0);
    fsimbus::SetContinuousReaderPermission(fdo(device), true);
    EXPECT_EQ(call(handle, fsimbus::IOCTL_BUS_START_READER).status, STATUS_SUCCESS);
    EXPECT_EQ(outstanding(device), 10);
}

}  // namespace
}  // namespace bus_scenario
