// The parent's power policy: a remote-wake capable controller idles after
// the time-out the parameters give ("EnableIdle", "EnableIdleTimeoutMs"),
// with selective suspend in "EnableIdleTimeoutDState" (D2 by default) or, with
// "DoNotAttemptSS", without a wake signal in the framework's state; an
// application's request brings it back with its reader running. Without
// remote wake, without "EnableIdle" or with "abortSetPowerPolicy" it stays
// in D0. On the virtual clock.
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/wdf/device.h"
#include "platform/wdf/power_policy_state.h"
#include "qzHidFsimBus/control/control_codes.h"
#include "qzHidFsimBus/tests/bus_fixture.h"

namespace bus_scenario {
namespace {

using namespace std::chrono_literals;
using devices::FsimProduct;

class BusPowerPolicy : public BusScenario {
protected:
    static void pass(std::chrono::milliseconds time) {
        LARGE_INTEGER interval = kt::relative(time);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
};

TEST_F(BusPowerPolicy, TheParentIdlesAsItsParametersSayAndComesBackForARequest) {
    struct Case {
        const char* what;
        bool remoteWakeup;
        std::vector<std::pair<std::string, ULONG>> parameters;
        bool idles;
        WDF_POWER_DEVICE_STATE state;
    };
    const std::vector<Case> cases = {
        // The state parameters count as device power states do (3 = D2, 4 = D3, 5 = the framework's choice).
        {"selective suspend in D2", true, {{"EnableIdle", 1}, {"EnableIdleTimeoutMs", 2000}}, true, WdfPowerDeviceD2},
        {"selective suspend in D3", true,
         {{"EnableIdle", 1}, {"EnableIdleTimeoutMs", 2000}, {"EnableIdleTimeoutDState", 4}}, true, WdfPowerDeviceD3},
        {"no selective suspend: the framework's state without wake", true,
         {{"EnableIdle", 1}, {"EnableIdleTimeoutMs", 2000}, {"DoNotAttemptSS", 1}}, true, WdfPowerDeviceD3},
        {"idle not enabled", true, {{"EnableIdleTimeoutMs", 2000}}, false, WdfPowerDeviceD0},
        {"policy aborted", true, {{"EnableIdle", 1}, {"EnableIdleTimeoutMs", 2000}, {"abortSetPowerPolicy", 1}},
         false, WdfPowerDeviceD0},
        {"no remote wake", false, {{"EnableIdle", 1}, {"EnableIdleTimeoutMs", 2000}}, false, WdfPowerDeviceD0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, value] : c.parameters) setParameter(name, value);
        devices::FsimControllerOptions options;
        options.remoteWakeup = c.remoteWakeup;
        WDFDEVICE device = plug(controller(FsimProduct::Yoke, options), 1);
        ASSERT_NE(device, nullptr);
        HANDLE handle = open(1);
        ASSERT_NE(handle, nullptr);
        pass(1900ms);
        EXPECT_TRUE(device->inD0());
        pass(200ms);
        machine.settle();
        EXPECT_EQ(!device->inD0(), c.idles);
        if (c.idles) {
            ASSERT_NE(device->powerPolicy(), nullptr);
            EXPECT_TRUE(device->powerPolicy()->idleDown());
            EXPECT_EQ(device->powerPolicy()->idleTarget(), c.state);
            // Leaving D0 stopped the reader; the request brings both back.
            EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->reader.running), 0);
        }
        const Reply reply = call(handle, fsimbus::IOCTL_BUS_GET_PRODUCT_CODE, {}, 4);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.word(0), 7u);
        EXPECT_TRUE(device->inD0());
        EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->reader.running), 1);
        EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->reader.outstanding), 10);

        for (auto& [from, h] : opened) (void)from->closeHandle(h);
        opened.clear();
        unplug(1);
        for (const auto& [name, value] : c.parameters) machine.kernel().registry().deleteValue(kParametersKey, name);
    }
}

}  // namespace
}  // namespace bus_scenario
