// The order and the thread in which device answers become IRP completions:
// in order of due time, inline, scripted laps, and two racing threads.
#include "platform/usb/tests/usb_fixture.h"

using namespace std::chrono_literals;

namespace ut {
namespace {

class UsbCompletionTest : public UsbTest {
protected:
    void SetUp() override {
        model = std::make_shared<TestDevice>();
        device = plug(model);
        std::tie(in, out) = configure(*device, *model);
    }

    // `count` bulk reads pended on the IN pipe, tagged 0..count-1 in order.
    void pendReads(std::size_t count) {
        reads = std::vector<AsyncUrb>(count);
        buffers.assign(count, std::array<UCHAR, 8>{});
        for (std::size_t i = 0; i < count; ++i) {
            reads[i].tag = int(i);
            reads[i].order = &order;
            reads[i].orderMutex = &orderMutex;
            buildBulk(reads[i].urb, in, true, buffers[i].data(), 8);
            EXPECT_EQ(reads[i].send(device->pdo()), STATUS_PENDING);
        }
        machine.settle();
    }
    void waitAll() {
        for (auto& read : reads) EXPECT_EQ(read.wait(), STATUS_SUCCESS);
    }

    std::shared_ptr<TestDevice> model;
    std::shared_ptr<usb::UsbDevice> device;
    USBD_PIPE_HANDLE in = nullptr, out = nullptr;
    std::vector<AsyncUrb> reads;
    std::vector<std::array<UCHAR, 8>> buffers;
    std::vector<int> order;
    std::mutex orderMutex;
};

TEST_F(UsbCompletionTest, InOrderDeliversByDueTimeOnTheCompletionThread) {
    pendReads(3);
    model->queueIn({0}, 5ms);
    model->queueIn({1}, 1ms);
    model->queueIn({2}, 3ms);
    waitAll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
    for (auto& read : reads) EXPECT_EQ(read.completionIrql, DISPATCH_LEVEL);
    EXPECT_EQ(buffers[1][0], 1);
}

TEST_F(UsbCompletionTest, InlineCompletesInsideTheCallThatAnswered) {
    bus().completions().setMode(usb::CompletionMode::Inline);
    UCHAR byte = 7;
    AsyncUrb write;
    buildBulk(write.urb, out, false, &byte, 1);
    // The device answers inside submit: the IRP is back before IoCallDriver returns.
    EXPECT_EQ(write.send(device->pdo()), STATUS_PENDING);
    EXPECT_TRUE(write.finished());
    EXPECT_EQ(write.completionIrql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(write.wait(), STATUS_SUCCESS);

    // A delayed answer still waits for its time.
    model->delay = 2ms;
    AsyncUrb later;
    buildBulk(later.urb, out, false, &byte, 1);
    later.send(device->pdo());
    EXPECT_FALSE(later.finished());
    EXPECT_EQ(later.wait(), STATUS_SUCCESS);
}

TEST_F(UsbCompletionTest, AScriptedLapPlaysTheGivenOrder) {
    bus().completions().script(device->pipe(kBulkIn), {0, 1, 3, 2});
    pendReads(8);
    for (UCHAR i = 0; i < 8; ++i) model->queueIn({i}, 1ms);
    waitAll();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 2, 4, 5, 7, 6}));
    // The data went with its own request.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buffers[i][0], i);
    // Other pipes are not held.
    UCHAR byte = 1;
    URB write{};
    buildBulk(write, out, false, &byte, 1);
    EXPECT_EQ(send(device->pdo(), write), STATUS_SUCCESS);
    EXPECT_THROW(bus().completions().script(device->pipe(kBulkIn), {0, 2}), std::invalid_argument);
}

TEST_F(UsbCompletionTest, AHeldCompletionOfACancelledRequestIsDropped) {
    bus().completions().script(device->pipe(kBulkIn), {1, 0});
    pendReads(2);
    model->queueIn({0});
    machine.settle();
    EXPECT_EQ(bus().completions().held(device->pipe(kBulkIn)), 1u);
    // Cancelled while its answer is held: cancelled once, the held answer dropped.
    EXPECT_TRUE(IoCancelIrp(reads[0].irp));
    EXPECT_EQ(reads[0].wait(), STATUS_CANCELLED);
    model->queueIn({1});
    EXPECT_EQ(reads[1].wait(), STATUS_SUCCESS);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

// The order of a random lap, from a machine with `seed`.
std::vector<int> randomLapOrder(std::uint64_t seed) {
    sim::Machine machine{kt::seeded(seed)};
    auto model = std::make_shared<TestDevice>();
    auto device = machine.usb().plug(model, 1);
    machine.settle();
    SelectConfiguration select(model->configurationDescriptor());
    AsyncUrb configure;
    configure.send(device->pdo(), IOCTL_INTERNAL_USB_SUBMIT_URB, &select.urb());
    EXPECT_EQ(configure.wait(), STATUS_SUCCESS);
    machine.usb().completions().scriptRandom(device->pipe(kBulkIn), 6);
    std::vector<int> order;
    std::mutex mutex;
    std::vector<AsyncUrb> reads(6);
    UCHAR buffers[6][4];
    for (int i = 0; i < 6; ++i) {
        reads[i].tag = i;
        reads[i].order = &order;
        reads[i].orderMutex = &mutex;
        buildBulk(reads[i].urb, select.pipe(0).PipeHandle, true, buffers[i], 4);
        reads[i].send(device->pdo());
    }
    machine.settle();
    for (int i = 0; i < 6; ++i) model->queueIn({UCHAR(i)});
    for (auto& read : reads) read.wait();
    machine.usb().unplug(device);
    machine.settle();
    return order;
}

TEST(UsbCompletionSeed, ARandomLapReplaysFromTheSeed) {
    auto first = randomLapOrder(7);
    EXPECT_EQ(first, randomLapOrder(7));
    std::vector<int> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Some seed among a few gives another order.
    bool differs = false;
    for (std::uint64_t seed = 8; seed < 14 && !differs; ++seed) differs = randomLapOrder(seed) != first;
    EXPECT_TRUE(differs);
}

TEST_F(UsbCompletionTest, RacingThreadsCompleteEachRequestOnce) {
    bus().completions().setMode(usb::CompletionMode::Racing);
    constexpr std::size_t kCount = 40;
    pendReads(kCount);
    // Answers racing with cancels: each request comes back exactly once.
    for (std::size_t i = 0; i < kCount; ++i) {
        if (i % 5 == 4) {
            IoCancelIrp(reads[i].irp);
        } else {
            model->queueIn({UCHAR(i)}, std::chrono::microseconds(i % 3));
        }
    }
    for (auto& read : reads) {
        NTSTATUS status = read.wait();
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << status;
    }
    EXPECT_EQ(order.size(), kCount);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
}

}  // namespace
}  // namespace ut
