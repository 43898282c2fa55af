// An application's asynchronous bulk write through the bulk test driver:
// the data reach the device, the count comes back in the first eight bytes
// with information 8, and every failure completes the request exactly once
// (a second completion is a verifier finding; a missing one leaves the
// application waiting, which the machine reports as a deadlock).
#include "kx7bulk/transport/bulk_async_write.h"
#include "kx7bulk/tests/transport_fixture.h"
#include "platform/app/process.h"

namespace {

using namespace transport_scenario;

class AsyncBulkWriteScenario : public TransportScenario {
protected:
    struct Result {
        NTSTATUS status;
        ULONG_PTR information;
        ULONGLONG count;
    };

    Result write(std::vector<UCHAR> data) {
        app::Process process{"writer"};
        app::OpenResult opened = process.createFile(machine.pnp().interfaces().list(bt::kInterface).at(0).userLink);
        EXPECT_TRUE(opened.ok());
        // One buffer in and out, as the buffered method shares it.
        app::UserBuffer buffer = process.allocate(std::max<std::size_t>(data.size(), 8));
        std::copy(data.begin(), data.end(), buffer.bytes.begin());
        app::IoResult result = process.deviceIoControl(opened.handle, bt::kIoctlAsyncBulkWrite, buffer.address,
                                                       ULONG(data.size()), buffer.address, 8);
        ULONGLONG count = 0;
        std::memcpy(&count, buffer.bytes.data(), sizeof(count));
        process.closeHandle(opened.handle);
        return {result.status, result.information, count};
    }
};

TEST_F(AsyncBulkWriteScenario, TheDataReachTheDeviceAndTheCountComesBackWithInformationEight) {
    plugClassic();
    const Result result = write({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 8u);
    EXPECT_EQ(result.count, 10u);
    EXPECT_EQ(classic->frames(), (std::vector<std::vector<UCHAR>>{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}));
}

TEST_F(AsyncBulkWriteScenario, AStalledWriteCompletesOnceWithItsFailure) {
    plugClassic();
    classic->addFault(devices::Match::endpointAddress(kOut), devices::Fault::stall(), devices::Occurrence::once());
    const Result result = write({1, 2, 3});
    EXPECT_FALSE(NT_SUCCESS(result.status));
    EXPECT_EQ(result.information, 8u);
    // A failed request's buffer is not copied back to the application.
    EXPECT_EQ(write({4, 5}).count, 2u);
}

TEST_F(AsyncBulkWriteScenario, NoUrbMemoryCompletesTheRequestOnceWithTheFailure) {
    plugClassic();
    machine.kernel().pool().failNth(kx7bulk::kAsyncUrbTag, 1);
    const Result result = write({1, 2, 3});
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(classic->frames().empty());
    // Nothing was lost: the next one goes.
    EXPECT_EQ(write({4, 5}).count, 2u);
}

TEST_F(AsyncBulkWriteScenario, WithoutABulkOutPipeTheRequestCompletesOnceWithInvalidDeviceState) {
    plugClassic();
    WDFUSBPIPE pipe = fdo()->bulkOutPipe;
    fdo()->bulkOutPipe = nullptr;
    EXPECT_EQ(write({1}).status, STATUS_INVALID_DEVICE_STATE);
    fdo()->bulkOutPipe = pipe;
    EXPECT_TRUE(classic->frames().empty());
}

}  // namespace
