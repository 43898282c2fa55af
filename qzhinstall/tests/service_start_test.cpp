// The start-up and shut-down order with a failure at each step, and device
// notifications from the machine's Plug and Play reaching the hidden window.
#include <gtest/gtest.h>

#include "devices/hid_device.h"
#include "platform/usb/usb_bus.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/window_api.h"
#include "qzhinstall/service_state.h"
#include "qzhinstall/tests/service_fixture.h"

using namespace std::chrono_literals;

namespace qzt {
namespace {

// One row per injected failure: the API call that fails, how many of its calls succeed first, and
// whether the service should still reach RUNNING.
struct StartFailure {
    const char* call;
    // For example, a skip of 6 on CreateEventA lets six calls through and fails the seventh. The
    // table's note puts the queue's deletion event there, which leaves three wake events after the
    // listener's two events.
    unsigned skip;  // calls of it that succeed first
    bool runs;      // the service still reaches RUNNING
    const char* what;
};

// service_main's shared block makes one event and the listener's two; the
// start-up then one wake event per slot, the queue's deletion event and the
// stop event.
const StartFailure kStartFailures[] = {
    {"CreateFileMappingA", 0, true, "the global block (bare names used)"},
    {"MapViewOfFile", 0, true, "the block's view (runs without the block)"},
    {"InitializeCriticalSectionAndSpinCount", 0, false, "the map's lock"},
    {"CreateEventA", 3, true, "a slot's wake event (only traced)"},
    {"CreateTimerQueue", 0, false, "the timer queue"},
    {"CreateEventA", 6, false, "the queue's deletion event"},
    {"CreateEventA", 7, false, "the stop event"},
    {"RegisterClassExA", 0, true, "the window class (no message loop)"},
    {"CreateWindowExA", 0, true, "the window (no message loop)"},
    {"RegisterDeviceNotificationA", 0, true, "a notification (only traced)"},
};

// Each row of the table runs in a fresh fixture, so one row's injected failure never reaches the
// next.
class ServiceStartTest : public ServiceFixture, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(ServiceStartTest, AFailedStepLeavesNothingBehindAndTheServiceStillStops) {
    const StartFailure& failure = GetParam();
    run({"-install"});
    // The failure is injected only after install, so the install's own calls do not use up the
    // skip count.
    system.injectFailure(failure.call, ERROR_NOT_ENOUGH_MEMORY, failure.skip);
    run({"-start"});
    // Lets the service's threads finish the start-up before its state is read.
    machine.settle();
    EXPECT_EQ(status().dwCurrentState, failure.runs ? SERVICE_RUNNING : SERVICE_STOPPED) << failure.what;
    if (failure.runs) {
        SERVICE_STATUS out{};
        // A service that came up despite the failure must still accept a stop control and tear
        // down fully.
        EXPECT_EQ(system.services().control(kServiceName, SERVICE_CONTROL_STOP, out), NO_ERROR);
        machine.settle();
    }
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED) << failure.what;
    EXPECT_EQ(reports().back().status.dwCheckPoint, 0u);
    // Whichever step fails, the service must end having closed its handles, destroyed its window
    // and notifications, freed its names and written no event.
    EXPECT_EQ(system.services().handlesLeftAtExit(kServiceName), 0u) << failure.what;
    EXPECT_EQ(system.windows().windowCount(), 0u);
    EXPECT_EQ(system.windows().notificationCount(), 0u);
    EXPECT_TRUE(system.names().empty());
    EXPECT_TRUE(events().empty());
}

// One test instance per row of kStartFailures.
INSTANTIATE_TEST_SUITE_P(EachStep, ServiceStartTest, ::testing::ValuesIn(kStartFailures));

using ServiceReportTest = ServiceFixture;

TEST_F(ServiceReportTest, AFailedStatusReportIsLoggedAndTheServiceStops) {
    run({"-install"});
    // ERROR_INVALID_DATA is 13, which is why both the logged string and the exit code below carry
    // 13.
    system.services().failSetStatus(ERROR_INVALID_DATA, 1);
    run({"-start"});
    machine.settle();
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    auto entries = events();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"qzHInstall error: 13", "SetServiceStatus"}));
    EXPECT_EQ(reports().back().status.dwWin32ExitCode, 13u) << "the logged error is the exit code";
    EXPECT_EQ(system.services().handlesLeftAtExit(kServiceName), 0u);
}

TEST_F(ServiceReportTest, WithoutAnEventSourceNothingIsWritten) {
    system.setEventSourcesRefused(true);
    run({});
    EXPECT_TRUE(events().empty());
}

// When registering the control handler fails, no status is ever reported. The service manager's
// own abort code becomes the exit code, and the shared block's name must still be freed.
TEST_F(ServiceReportTest, AFailedHandlerRegistrationEndsTheServiceWithoutLeavingTheBlock) {
    run({"-install"});
    system.services().failHandlerRegistration(ERROR_INVALID_DATA, 1);
    run({"-start"});
    machine.settle();
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status().dwWin32ExitCode, ERROR_PROCESS_ABORTED) << "it ended without a report";
    EXPECT_TRUE(system.names().empty());
    EXPECT_EQ(system.services().handlesLeftAtExit(kServiceName), 0u);
}

using DeviceNotificationTest = ServiceFixture;

TEST_F(DeviceNotificationTest, AHidDevicePluggedAndPulledReachesTheWindow) {
    run({"-install"});
    run({"-start"});
    machine.settle();
    // Baselines taken after start-up, so only the plug and unplug are counted.
    int detections = calls.detectHid;
    int scans = calls.armScan;
    devices::HidDeviceOptions options;
    options.vendorId = 0x3A9C;
    options.productId = 0xB683;
    options.product = u"Stick";
    options.reportDescriptor = {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x09, 0x30, 0x75, 0x08,
                                0x95, 0x01, 0x81, 0x02, 0xC0};
    auto device = machine.usb().plug(std::make_shared<devices::HidDevice>(options), 1);
    machine.settle();
    EXPECT_EQ(calls.detectHid - detections, 1) << "one HID interface arrived";
    // At least one scan, because a single plug can bring several device-node notifications.
    EXPECT_GE(calls.armScan - scans, 1) << "device nodes changed";
    EXPECT_EQ(calls.cancelDfu.load(), 0);
    // The scan count is taken again here, so the unplug's scans are counted on their own.
    scans = calls.armScan;
    machine.usb().unplug(device);
    machine.settle();
    EXPECT_EQ(calls.detectHid - detections, 1) << "a removal is no arrival";
    EXPECT_GE(calls.armScan - scans, 1);
    run({"-stop"});
}

// Two handles get removal notifications on the service window, but only one is stored in slot 1.
// Its removal has to close it exactly once, while a repeated notice and one for the unowned handle
// change nothing.
TEST_F(DeviceNotificationTest, ARemovedHandleIsClosedOnceByTheSlotThatOwnsItAndOthersAreIgnored) {
    run({"-install"});
    run({"-start"});
    machine.settle();
    win32::Process* service = system.services().processOf(kServiceName);
    ASSERT_NE(service, nullptr);
    HWND window = system.windows().find(kWindowClassName, kWindowName);
    HANDLE owned, stranger;
    {
        // Calls made inside the scope run as the service process, so these events are counted
        // among its open handles.
        win32::Process::Scope scope(*service);
        owned = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // stands for a device handle
        stranger = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DEV_BROADCAST_HANDLE filter{};
        filter.dbch_size = sizeof filter;
        filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
        filter.dbch_handle = owned;
        // Slot 1 keeps this registration as its own.
        serviceState().slots[1].handleNotification = RegisterDeviceNotificationA(window, &filter, 0);
        filter.dbch_handle = stranger;
        // This registration is stored in no slot.
        ASSERT_NE(RegisterDeviceNotificationA(window, &filter, 0), nullptr);
        serviceState().slots[1].deviceHandle = owned;
    }
    // Counted once both events exist, so the one expected close shows up as a drop of exactly one.
    std::size_t handles = service->openHandles();
    int stops = calls.stopPolling;
    system.windows().handleRemoved(*service, owned);
    system.windows().handleRemoved(*service, owned);  // a late second notification
    system.windows().handleRemoved(*service, stranger);
    machine.settle();
    EXPECT_EQ(service->openHandles(), handles - 1) << "only the slot's handle was closed, once";
    EXPECT_EQ(calls.stopPolling - stops, 1);
    EXPECT_EQ(serviceState().slots[1].deviceHandle.load(), INVALID_HANDLE_VALUE);
    // A handle record of 55 bytes or less is not the device's.
    {
        win32::Process::Scope scope(*service);
        serviceState().slots[2].deviceHandle = stranger;
        // Static so the record outlives the scope: PostMessageA only queues the pointer, and the
        // window reads it during the settle below.
        static DEV_BROADCAST_HANDLE small{};
        small.dbch_size = 55;
        small.dbch_devicetype = DBT_DEVTYP_HANDLE;
        small.dbch_handle = stranger;
        PostMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, LPARAM(&small));
    }
    machine.settle();
    // The undersized record was ignored, so slot 2 still holds its handle.
    EXPECT_EQ(serviceState().slots[2].deviceHandle.load(), stranger);
    run({"-stop"});
    EXPECT_EQ(system.services().handlesLeftAtExit(kServiceName), 0u) << "the stop closed the slot's handle";
}

}  // namespace
}  // namespace qzt
