// The service's life through the service control manager: the command
// line, install (the path quoted), start with its pending reports, the
// control handler in each state, stop, and remove with a stop that hangs.
#include <gtest/gtest.h>

#include "platform/kernel/registry.h"
#include "qzhinstall/service_state.h"
#include "qzhinstall/tests/service_fixture.h"

using namespace std::chrono_literals;

namespace qzt {
namespace {

using ServiceLifeTest = ServiceFixture;

TEST_F(ServiceLifeTest, InstallRecordsTheIdentitiesWithThePathQuoted) {
    // A successful install prints nothing.
    EXPECT_EQ(run({"-install"}), "");
    auto config = system.services().config(kServiceName);
    ASSERT_TRUE(config);
    // Unquoted, "C:\Program Files\..." could be taken for "C:\Program.exe".
    EXPECT_EQ(config->imagePath, std::string("\"") + kImagePath + "\"");
    EXPECT_EQ(config->displayName, "Orvane\xAE Hotas Service");
    EXPECT_EQ(config->description, "Orvane\xAE Hotas Service");
    EXPECT_EQ(config->startType, SERVICE_AUTO_START);
    EXPECT_EQ(config->type, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config->errorControl, SERVICE_ERROR_NORMAL);
    EXPECT_TRUE(config->dependencies.empty());
    EXPECT_EQ(machine.kernel().registry().getString(
                  std::string(win32::ServiceManager::kServicesKey) + "\\qzHInstall", "DisplayName"),
              "Orvane\u00AE Hotas Service");
    // A second install is refused by the manager and says so.
    EXPECT_NE(run({"/install"}).find("CreateService failed (0x431)"), std::string::npos);
}

TEST_F(ServiceLifeTest, SwitchesNeedTheirPrefixAndAnythingElseGoesToTheDispatcher) {
    // A switch is taken with either "-" or "/" and in any letter case. Each one accepted is undone
    // with -remove before the next.
    for (const char* accepted : {"-install", "/INSTALL", "-Install"}) {
        run({accepted});
        EXPECT_TRUE(system.services().config(kServiceName)) << accepted;
        run({"-remove"});
        EXPECT_FALSE(system.services().config(kServiceName)) << accepted;
    }
    int expected = 0;
    // A bare word, an unknown switch and no argument at all each go to the dispatcher. Run from a
    // command line, it fails and logs one error event.
    for (std::vector<std::string> args : {std::vector<std::string>{"install"}, {"-bogus"}, {}}) {
        run(args);
        EXPECT_FALSE(system.services().config(kServiceName));
        auto entries = events();
        // Events pile up across runs, so the expected count grows by one each time round.
        ASSERT_EQ(entries.size(), std::size_t(++expected));
        const km::EventLogEntry& entry = entries.back();
        EXPECT_TRUE(entry.fromApplication);
        EXPECT_EQ(entry.eventType, 1);  // error
        EXPECT_EQ(entry.messageId, 0u);
        EXPECT_EQ(entry.eventCategory, 0);
        EXPECT_EQ(entry.strings, (std::vector<std::string>{"qzHInstall error: 1063", "StartServiceCtrlDispatcher failed."}));
    }
}

TEST_F(ServiceLifeTest, StartReportsPendingThenRunningAndStopReportsPendingThenStopped) {
    run({"-install"});
    run({"-start"});
    EXPECT_EQ(status().dwCurrentState, SERVICE_RUNNING);
    machine.settle();
    EXPECT_NE(system.windows().find(kWindowClassName, kWindowName), nullptr);
    // The seams give the calls of the device code during startup: install twice, axis-mode load
    // three times, HID detection once.
    EXPECT_EQ(calls.installDevNodes.load(), 2) << "the DFU check before and after the HID detection";
    EXPECT_EQ(calls.loadAxisMode.load(), 3);
    EXPECT_EQ(calls.detectHid.load(), 1);

    EXPECT_EQ(run({"-stop"}), "");
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    auto all = reports();
    // The five reports are two start-pending ones with check points 1 and 2, running, stop-pending
    // with check point 3, and stopped.
    ASSERT_EQ(all.size(), 5u);
    struct Expected {
        DWORD state, checkPoint, waitHint;
    };
    const Expected expected[] = {{SERVICE_START_PENDING, 1, 3000},
                                 {SERVICE_START_PENDING, 2, 3000},
                                 {SERVICE_RUNNING, 0, 0},
                                 {SERVICE_STOP_PENDING, 3, 0},
                                 {SERVICE_STOPPED, 0, 0}};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].status.dwCurrentState, expected[i].state) << i;
        EXPECT_EQ(all[i].status.dwCheckPoint, expected[i].checkPoint) << i;
        EXPECT_EQ(all[i].status.dwWaitHint, expected[i].waitHint) << i;
        // Every report carries the same controls-accepted mask and a zero exit code.
        EXPECT_EQ(all[i].status.dwControlsAccepted, 0x45u) << i;
        EXPECT_EQ(all[i].status.dwServiceType, SERVICE_WIN32_OWN_PROCESS) << i;
        EXPECT_EQ(all[i].status.dwWin32ExitCode, 0u) << i;
    }
    // Stopping calls the poller-stop seam three times, and the process leaves no handle, window,
    // notification or named object behind.
    EXPECT_EQ(calls.stopPolling.load(), 3);
    EXPECT_EQ(system.services().handlesLeftAtExit(kServiceName), 0u);
    EXPECT_EQ(system.windows().windowCount(), 0u);
    EXPECT_EQ(system.windows().notificationCount(), 0u);
    EXPECT_TRUE(system.names().empty()) << "the shared block went with the service";
    EXPECT_TRUE(events().empty());
}

TEST_F(ServiceLifeTest, TheHandlerAnswersEachControl) {
    run({"-install"});
    run({"-start"});
    machine.settle();
    win32::ServiceManager& scm = system.services();
    SERVICE_STATUS out{};

    std::size_t before = reports().size();
    // Interrogate answers with the current state and adds one report.
    EXPECT_EQ(scm.control(kServiceName, SERVICE_CONTROL_INTERROGATE, out), NO_ERROR);
    EXPECT_EQ(out.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(out.dwCheckPoint, 0u);
    EXPECT_EQ(reports().size(), before + 1);

    // A control it does not know: 120, and the state sent again.
    EXPECT_EQ(scm.control(kServiceName, SERVICE_CONTROL_PAUSE, out), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(reports().size(), before + 2);
    EXPECT_EQ(reports().back().status.dwCurrentState, SERVICE_RUNNING);

    // Each power event, the unknown 99 included, is answered NO_ERROR and leaves the service
    // running.
    for (DWORD event : {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND, 99u}) {
        EXPECT_EQ(scm.sendSystemControl(kServiceName, SERVICE_CONTROL_POWEREVENT, event), NO_ERROR);
    }
    EXPECT_EQ(status().dwCurrentState, SERVICE_RUNNING);
    run({"-stop"});
}

TEST_F(ServiceLifeTest, ShutdownSavesOnlyTheModesTheServiceHolds) {
    run({"-install"});
    run({"-start"});
    machine.settle();
    // Slot 0 knows its mode, slots 1 and 2 do not; the block holds zeros
    // nobody published.
    serviceState().slots[0].axisMode = 1;
    EXPECT_EQ(system.services().sendSystemControl(kServiceName, SERVICE_CONTROL_SHUTDOWN, 0), NO_ERROR);
    EXPECT_EQ(calls.saveAxisMode[0].load(), 1);
    EXPECT_EQ(calls.saveAxisMode[1].load(), 0);
    EXPECT_EQ(calls.saveAxisMode[2].load(), 0);
    EXPECT_EQ(calls.saveDeviceModes.load(), 1);
    EXPECT_EQ(serviceState().slots[0].axisMode.load(), 1);
    run({"-stop"});
}

TEST_F(ServiceLifeTest, InterrogateDuringAStopReportsTheStopPending) {
    run({"-install"});
    run({"-start"});
    machine.settle();
    // The slots' pollers take 20 s to stop.
    deviceSeams().StopHotasPCJoystickDevicePollingThread = [](DWORD slot) {
        if (slot == 0) Sleep(20000);
    };
    SERVICE_STATUS out{};
    EXPECT_EQ(system.services().control(kServiceName, SERVICE_CONTROL_STOP, out), NO_ERROR);
    EXPECT_EQ(out.dwCurrentState, SERVICE_STOP_PENDING);
    Sleep(1000);
    // Interrogate in the middle of the stop sends the recorded stop-pending state with check point
    // 3 again.
    EXPECT_EQ(system.services().sendSystemControl(kServiceName, SERVICE_CONTROL_INTERROGATE, 0), NO_ERROR);
    auto last = reports().back().status;
    EXPECT_EQ(last.dwCurrentState, SERVICE_STOP_PENDING) << "the recorded state, not RUNNING";
    EXPECT_EQ(last.dwCheckPoint, 3u);
    machine.settle();
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServiceLifeTest, RemoveWaitsForAHangingStopWithinABoundAndLeavesTheServiceInstalled) {
    run({"-install"});
    run({"-start"});
    machine.settle();
    // Slot 0's poller hangs for 100 s, which is longer than -remove waits.
    deviceSeams().StopHotasPCJoystickDevicePollingThread = [](DWORD slot) {
        if (slot == 0) Sleep(100000);
    };
    auto before = machine.now();
    std::string printed = run({"-remove"});
    // -remove waits at least 30 s and less than 35 s, then reports that the service stays
    // installed.
    EXPECT_GE(machine.now() - before, 30s);
    EXPECT_LT(machine.now() - before, 35s);
    EXPECT_NE(printed.find("stays installed (0x41d)"), std::string::npos) << printed;
    EXPECT_TRUE(system.services().config(kServiceName));
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOP_PENDING);
    // Settling lets the hanging stop finish. After that, a second -remove succeeds and prints
    // nothing.
    machine.settle();
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(run({"-remove"}), "");
    EXPECT_FALSE(system.services().config(kServiceName));
}

TEST_F(ServiceLifeTest, AStoppedServiceIsRemovedAtOnceAndARunningOneWhenItStops) {
    run({"-install"});
    run({"-start"});
    // Removing a running service stops it and deletes its configuration. A later -start then
    // cannot open it.
    EXPECT_EQ(run({"-remove"}), "");
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(system.services().config(kServiceName));
    EXPECT_NE(run({"-start"}).find("OpenService failed (0x424)"), std::string::npos);
}

TEST_F(ServiceLifeTest, StartAndStopOfAServiceInEitherStateChangeNothing) {
    run({"-install"});
    // Stopping a service that is already stopped changes nothing.
    run({"-stop"});  // already stopped
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    run({"-start"});
    std::size_t reported = reports().size();
    // Starting a service that is already running sends no status report.
    run({"-start"});  // already running: left alone
    EXPECT_EQ(reports().size(), reported);
    EXPECT_EQ(status().dwCurrentState, SERVICE_RUNNING);
    run({"-stop"});
}

TEST_F(ServiceLifeTest, DebugModeRunsInTheConsoleWithoutBlockStatusOrEvents) {
    win32::ProcessOptions options;
    options.imagePath = kImagePath;
    win32::Process process(system, "qzHInstall.exe", options);
    std::atomic<bool> ended{false};
    // Debug mode blocks until a console control arrives, so it runs on a thread of its own in the
    // process.
    HANDLE main = process.startThread("main", [&]() -> DWORD {
        qzHInstallMain({kImagePath, "-debug"});
        ended = true;
        return 0;
    });
    machine.settle();
    EXPECT_NE(system.windows().find(kWindowClassName, kWindowName), nullptr);
    // Debug mode creates no shared block, so there are no named objects.
    EXPECT_TRUE(system.names().empty()) << "no shared block in debug mode";
    // Control 2 is refused. Control 0 is taken, and it makes the main thread return.
    EXPECT_FALSE(process.sendConsoleControl(2)) << "only Ctrl+C and Ctrl+Break are taken";
    EXPECT_TRUE(process.sendConsoleControl(0));
    // The threads are joined before ended, the console and the open handles are checked.
    process.joinThreads();
    process.close(main);
    EXPECT_TRUE(ended);
    EXPECT_EQ(process.console(), "Stopping Orvane\xAE Hotas Service.\n");
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(process.openHandles(), 0u);
}

}  // namespace
}  // namespace qzt
