// A framework driver on a device node of the machine, used by an
// application from plug to unplug: the driver's callbacks in the framework's
// order, its queues, a request cancelled while queued, sleep and resume, a
// rebalance, and a surprise removal with a request in flight and a handle
// open. Nothing is completed twice and no pool is left (the verifier checks
// each device and driver as it goes).
#include <gtest/gtest.h>

#include "platform/app/process.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/wdf/tests/wdf_test_driver.h"

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

const std::string kInstance = "USB\\VID_3A9C&PID_B363\\5&1A2B3C&0&1";

pnp::DeviceDescription testDevice() {
    pnp::DeviceDescription description;
    description.instanceId = kInstance;
    description.hardwareIds = {"USB\\VID_3A9C&PID_B363&REV_0100", "USB\\VID_3A9C&PID_B363"};
    description.description = "Test device";
    return description;
}

NTSTATUS finish(sim::Machine& machine, const pnp::OperationPtr& operation) {
    machine.settle();
    EXPECT_TRUE(operation->finished()) << operation->what();
    return operation->status();
}

// Registers the test driver for the device's hardware ID and plugs the
// device; returns the status of the plug.
NTSTATUS plugTestDevice(sim::Machine& machine) {
    wt::driver().reset();
    wt::driver().publishInterface = true;
    pnp::Manager& pnp = machine.pnp();
    pnp.registerService("wdftest", &wt::driverEntry);
    pnp::Binding binding;
    binding.id = "USB\\VID_3A9C&PID_B363";
    binding.service = "wdftest";
    pnp.addBinding(binding);
    return finish(machine, pnp.plug(testDevice()));
}

}  // namespace

// The driver reads a caller's buffer in the caller's context, with a probe:
// a faulting pointer gives the exception status instead of a crash, for a
// 32-bit and a 64-bit caller (an address above 4 GB faults only for the
// 32-bit one).
TEST(FrameworkDriverScenario, CallerPointersAreProbedInTheCallersContext) {
    sim::Machine machine(kt::seeded());
    ASSERT_EQ(plugTestDevice(machine), STATUS_SUCCESS);
    pnp::Manager& pnp = machine.pnp();
    std::string link = pnp.interfaces().list(wt::kInterface).at(0).userLink;
    {
        app::Process wide("wide", app::Bitness::Bits64);
        app::Process narrow("narrow", app::Bitness::Bits32);
        for (app::Process* process : {&wide, &narrow}) {
            app::OpenResult opened = process->createFile(link);
            ASSERT_TRUE(opened.ok());
            app::UserBuffer buffer = process->allocate(8);
            buffer.bytes[0] = 0x5A;
            app::IoResult good =
                process->deviceIoControl(opened.handle, wt::IOCTL_PEEK_CALLER_BYTE, buffer.at(0), 8, nullptr, 0);
            EXPECT_EQ(good.status, STATUS_SUCCESS) << process->name();
            EXPECT_EQ(good.information, 0x5Au) << process->name();
            auto* unmapped = reinterpret_cast<PVOID>(ULONG_PTR(0x1000));
            EXPECT_EQ(process->deviceIoControl(opened.handle, wt::IOCTL_PEEK_CALLER_BYTE, unmapped, 8, nullptr, 0)
                          .status,
                      STATUS_ACCESS_VIOLATION)
                << process->name();
            process->closeHandle(opened.handle);
        }
        // A 64-bit caller's buffer above 4 GB; the same number from a 32-bit
        // caller is out of its reach.
        app::UserBuffer high = wide.allocate(8);
        ASSERT_GT(reinterpret_cast<ULONG_PTR>(high.address), 0xFFFFFFFFull);
        app::OpenResult narrowOpen = narrow.createFile(link);
        EXPECT_EQ(narrow.deviceIoControl(narrowOpen.handle, wt::IOCTL_PEEK_CALLER_BYTE, high.address, 8, nullptr, 0)
                      .status,
                  STATUS_ACCESS_VIOLATION);
        narrow.closeHandle(narrowOpen.handle);
    }
    ASSERT_EQ(finish(machine, pnp.unplug(kInstance)), STATUS_SUCCESS);
}

TEST(FrameworkDriverScenario, FromPlugToUnplugWithAnApplication) {
    sim::Machine machine(kt::seeded());
    ASSERT_EQ(plugTestDevice(machine), STATUS_SUCCESS);
    pnp::Manager& pnp = machine.pnp();
    EXPECT_EQ(wt::driver().log.take(),
              (Events{"add", "prepare", "D0 entry from D3Final", "self-managed I/O init"}));

    // The application finds the interface and opens it.
    auto interfaces = pnp.interfaces().list(wt::kInterface);
    ASSERT_EQ(interfaces.size(), 1u);
    app::Process updater("updater");
    app::OpenResult opened = updater.createFile(interfaces[0].userLink);
    ASSERT_TRUE(opened.ok()) << core::statusName(opened.status);
    HANDLE handle = opened.handle;

    // Parallel queue: buffered input and output in one buffer.
    app::UserBuffer buffer = updater.allocate(16);
    for (UCHAR i = 0; i < 4; ++i) buffer.bytes[i] = UCHAR(i + 1);
    app::IoResult echo = updater.deviceIoControl(handle, wt::IOCTL_PARALLEL_ECHO, buffer.at(0), 4, buffer.at(8), 4);
    EXPECT_EQ(echo.status, STATUS_SUCCESS);
    EXPECT_EQ(echo.information, 4u);
    EXPECT_EQ(buffer.bytes[11], 4);
    // Too short an output buffer.
    EXPECT_EQ(updater.deviceIoControl(handle, wt::IOCTL_NEEDS_16_BYTES, nullptr, 0, buffer.at(0), 8).status,
              STATUS_BUFFER_TOO_SMALL);

    // Manual queue: a parked request cancelled by the application while it
    // waits in the queue completes once, with STATUS_CANCELLED.
    app::PendingIo parked = updater.deviceIoControlOverlapped(handle, wt::IOCTL_MANUAL_PARK, nullptr, 0, nullptr, 0);
    machine.settle();
    EXPECT_FALSE(parked.done());
    wt::driver().log.take();
    EXPECT_EQ(updater.cancelIo(handle), STATUS_SUCCESS);
    EXPECT_EQ(parked.wait().status, STATUS_CANCELLED);
    EXPECT_EQ(wt::driver().log.take(), (Events{"manual: cancelled while queued"}));

    // A request the driver marked cancelable, cancelled by the application.
    app::PendingIo cancelable =
        updater.deviceIoControlOverlapped(handle, wt::IOCTL_CANCELABLE_HOLD, nullptr, 0, nullptr, 0);
    machine.settle();
    EXPECT_FALSE(cancelable.done());
    EXPECT_EQ(updater.cancelIo(handle), STATUS_SUCCESS);
    EXPECT_EQ(cancelable.wait().status, STATUS_CANCELLED);
    EXPECT_EQ(wt::driver().log.take(), (Events{"cancel routine"}));

    // Sleep and resume; a rebalance stops and restarts the device.
    ASSERT_EQ(finish(machine, pnp.sleep()), STATUS_SUCCESS);
    ASSERT_EQ(finish(machine, pnp.resume()), STATUS_SUCCESS);
    EXPECT_EQ(wt::driver().log.take(), (Events{"self-managed I/O suspend", "D0 exit to D3", "D0 entry from D3",
                                               "self-managed I/O restart"}));
    ASSERT_EQ(finish(machine, pnp.rebalance(kInstance)), STATUS_SUCCESS);
    EXPECT_EQ(wt::driver().log.take(),
              (Events{"self-managed I/O suspend", "D0 exit to D3", "release", "prepare", "D0 entry from D3",
                      "self-managed I/O restart"}));

    // Surprise removal with a request in the driver (from a power-managed
    // queue) and the handle open: D0 exit waits for the request; the removal
    // waits for the handle.
    app::PendingIo held = updater.deviceIoControlOverlapped(handle, wt::IOCTL_SEQUENTIAL_HOLD, nullptr, 0, nullptr, 0);
    machine.settle();
    WDFREQUEST inDriver = wt::deviceContext(wt::driver().device)->held;
    ASSERT_NE(inDriver, nullptr);
    machine.spawn("driver work", [&] {
        LARGE_INTEGER work = kt::relative(40ms);
        KeDelayExecutionThread(KernelMode, FALSE, &work);
        wt::driver().log.add("request completed");
        WdfRequestComplete(inDriver, STATUS_SUCCESS);
    });
    pnp::OperationPtr unplug = pnp.unplug(kInstance);
    machine.settle();
    EXPECT_EQ(held.wait().status, STATUS_SUCCESS);
    EXPECT_FALSE(unplug->finished());  // the handle is still open
    EXPECT_EQ(wt::driver().log.take(), (Events{"sequential: delivered", "surprise removal",
                                               "self-managed I/O suspend", "request completed",
                                               "D0 exit to D3Final", "release"}));
    EXPECT_TRUE(pnp.interfaces().list(wt::kInterface).empty());

    EXPECT_EQ(updater.closeHandle(handle), STATUS_SUCCESS);
    ASSERT_EQ(finish(machine, unplug), STATUS_SUCCESS);
    EXPECT_EQ(wt::driver().log.take(), (Events{"file cleanup", "file close", "self-managed I/O flush",
                                               "self-managed I/O cleanup", "device context cleanup"}));
    EXPECT_EQ(machine.kernel().io().findDriver("wdftest"), nullptr);  // unloaded with its last device
    EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
}
