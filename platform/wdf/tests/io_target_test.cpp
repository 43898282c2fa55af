// Requests a framework driver sends to the device below it.
#include <gtest/gtest.h>

#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/tests/wdf_device_fixture.h"

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

class WdfIoTargetTest : public wt::DeviceFixture {
protected:
    void SetUp() override {
        wt::DeviceFixture::SetUp();
        // The device's default target, which sends to the device below it in the fixture.
        target = WdfDeviceGetIoTarget(device());
    }

    void TearDown() override {
        // The unload is skipped when the scheduler has failed, because after that failure the
        // machine cannot run it.
        if (!machine.scheduler().failed()) removeAndUnload();
    }

    WDFIOTARGET target = nullptr;
};

}  // namespace

TEST_F(WdfIoTargetTest, SynchronousControlRequestsCarryBuffersAndArguments) {
    UCHAR in[3] = {1, 2, 3};
    UCHAR out[3] = {};
    WDF_MEMORY_DESCRIPTOR input, output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, in, sizeof in);
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, out, sizeof out);
    ULONG_PTR bytes = 0;
    // The lower device reverses the bytes: {1,2,3} comes back as {3,2,1}, and 3 bytes are
    // reported.
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, wt::IOCTL_BUS_REVERSE, &input, &output, nullptr,
                                                &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 1);

    UCHAR stamp = 0;
    WDF_MEMORY_DESCRIPTOR argument1;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&argument1, &stamp, 1);
    // The single argument buffer is filled by the lower device with the value checked next.
    EXPECT_EQ(WdfIoTargetSendInternalIoctlOthersSynchronously(target, nullptr, wt::IOCTL_BUS_STAMP, &argument1,
                                                              nullptr, nullptr, nullptr, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(stamp, 0xAB);
}

// The send's time-out expires on the virtual clock; the request is cancelled,
// comes back once, and the caller hears STATUS_IO_TIMEOUT.
TEST_F(WdfIoTargetTest, ASynchronousSendThatTimesOutIsCancelledAndReportsTheTimeOut) {
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(300));
    ULONG_PTR bytes = 99;
    // The hold control is never completed by the lower device, so only the 300 ms time-out ends
    // the send.
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, wt::IOCTL_BUS_HOLD, nullptr, nullptr, &options,
                                                &bytes),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(machine.now(), 300ms);
    // The byte count starts at 99 so that the reset to 0 on time-out is visible.
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
}

// A request from the driver's queue goes on down with the current type and
// comes back through the driver's completion routine, which completes it.
TEST_F(WdfIoTargetTest, ARequestSentOnComesBackThroughItsCompletionRoutine) {
    PFILE_OBJECT file = wt::open(pdo);
    UCHAR in[4] = {9, 8, 7, 6};
    UCHAR out[4] = {};
    wt::Pending forwarded;
    wt::control(pdo, file, wt::IOCTL_FORWARD_REVERSE, in, 4, out, 4, forwarded);
    EXPECT_EQ(wt::wait(forwarded), STATUS_SUCCESS);
    EXPECT_EQ(forwarded.iosb.Information, 4u);
    EXPECT_EQ(out[0], 6);
    // The log shows the file create first, then the completion routine running once the request
    // came back.
    EXPECT_EQ(wt::driver().log.take(), (Events{"file create", "forwarded request came back"}));
    wt::close(pdo, file);
}

TEST_F(WdfIoTargetTest, ARequestTheDriverMadeIsReusedAndDeleted) {
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request), STATUS_SUCCESS);
    // Two rounds show that one driver-made request can be sent, reused and sent again.
    for (int round = 0; round < 2; ++round) {
        UCHAR stamp = 0;
        WDF_MEMORY_DESCRIPTOR argument1;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&argument1, &stamp, 1);
        EXPECT_EQ(WdfIoTargetSendInternalIoctlOthersSynchronously(target, request, wt::IOCTL_BUS_STAMP, &argument1,
                                                                  nullptr, nullptr, nullptr, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(stamp, 0xAB);
        EXPECT_EQ(WdfRequestGetStatus(request), STATUS_SUCCESS);
        WDF_REQUEST_REUSE_PARAMS reuse;
        // Reuse resets the status to STATUS_NOT_SUPPORTED, so the STATUS_SUCCESS checked in round
        // two can only come from that round's send.
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, 0, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(WdfRequestReuse(request, &reuse), STATUS_SUCCESS);
    }
    WdfObjectDelete(request);
}
