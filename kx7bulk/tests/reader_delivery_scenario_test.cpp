// What the reader does with a packet beyond ordering, on an emulated device:
// the applications' pending reads (short and exact buffers, several file
// objects, cleanup), the answer buffer and the capture lists through their
// flags, packets longer than an answer; and starting and stopping: a device
// that does not answer the probe, a stop and start as on a power cycle, the
// bulk buffers' stopping flag and reference count, configuration refusals.
#include "kx7bulk/transport/bulk_buffers.h"
#include "kx7bulk/reader/reader_element.h"
#include "kx7bulk/tests/reader_scenario_fixture.h"
#include "platform/app/process.h"
#include "platform/kernel/interlocked.h"

namespace {

using namespace reader_scenario;

// Each Reader is its own application process with one handle, so two Readers are two separate file
// objects.
class ReaderDeliveryScenario : public ReaderScenario {
protected:
    struct Reader {
        app::Process process{"reader"};
        HANDLE handle = nullptr;
    };

    std::unique_ptr<Reader> open() {
        auto reader = std::make_unique<Reader>();
        // The test expects success here but carries on if it fails; the handle is then null and
        // the later reads fail.
        app::OpenResult opened = reader->process.createFile(deviceLink());
        EXPECT_TRUE(opened.ok());
        reader->handle = opened.handle;
        return reader;
    }
};

TEST_F(ReaderDeliveryScenario, APendingReadGetsThePacketZeroFilledToTheAnswerLengthOrNothingWhenShort) {
    ASSERT_NE(plug(), nullptr);
    auto reader = open();
    app::UserBuffer exact = reader->process.allocate(bt::kAnswerLength);
    // Filling with 0xEE makes the zero fill past the 9-byte packet visible.
    std::fill(exact.bytes.begin(), exact.bytes.end(), UCHAR(0xEE));
    app::PendingIo exactRead = reader->process.readFileOverlapped(reader->handle, exact.address, bt::kAnswerLength);
    EXPECT_EQ(exactRead.issueStatus(), STATUS_PENDING);
    send(5, 1);  // 9 bytes
    machine.settle();
    ASSERT_TRUE(exactRead.done());
    EXPECT_EQ(exactRead.result()->status, STATUS_SUCCESS);
    // The completed length is the answer length, not the packet's 9 bytes.
    EXPECT_EQ(exactRead.result()->information, bt::kAnswerLength);
    std::vector<UCHAR> expected = packet(5);
    expected.resize(bt::kAnswerLength, 0);
    EXPECT_EQ(std::vector<UCHAR>(exact.bytes.begin(), exact.bytes.end()), expected);

    // Long enough for the packet, shorter than an answer: success, no data.
    app::UserBuffer shortBuffer = reader->process.allocate(bt::kAnswerLength - 1);
    // This buffer is one byte short of an answer. The read still completes successfully but
    // carries 0 bytes, so a short buffer gets nothing rather than a truncated packet.
    app::PendingIo shortRead =
        reader->process.readFileOverlapped(reader->handle, shortBuffer.address, bt::kAnswerLength - 1);
    send(6, 1);  // 10 bytes
    machine.settle();
    ASSERT_TRUE(shortRead.done());
    EXPECT_EQ(shortRead.result()->status, STATUS_SUCCESS);
    EXPECT_EQ(shortRead.result()->information, 0u);
    reader->process.closeHandle(reader->handle);
}

// Reads wait per file object. Packet 0 completes the oldest waiting read of each file, and the
// first file's second read waits for packet 1.
TEST_F(ReaderDeliveryScenario, EachPacketCompletesOneWaitingReadOfEveryFileObject) {
    ASSERT_NE(plug(), nullptr);
    auto first = open();
    auto second = open();
    std::vector<app::PendingIo> firstReads, secondReads;
    std::vector<app::UserBuffer> firstBuffers, secondBuffers;
    for (int i = 0; i < 2; ++i) {
        firstBuffers.push_back(first->process.allocate(bt::kAnswerLength));
        firstReads.push_back(first->process.readFileOverlapped(first->handle, firstBuffers.back().address,
                                                               bt::kAnswerLength));
    }
    secondBuffers.push_back(second->process.allocate(bt::kAnswerLength));
    secondReads.push_back(
        second->process.readFileOverlapped(second->handle, secondBuffers.back().address, bt::kAnswerLength));
    send(0, 1);
    machine.settle();
    EXPECT_TRUE(firstReads[0].done());
    EXPECT_FALSE(firstReads[1].done());
    EXPECT_TRUE(secondReads[0].done());
    EXPECT_EQ(numberOf(std::vector<UCHAR>(firstBuffers[0].bytes.begin(), firstBuffers[0].bytes.end())), 0u);
    EXPECT_EQ(numberOf(std::vector<UCHAR>(secondBuffers[0].bytes.begin(), secondBuffers[0].bytes.end())), 0u);
    send(1, 1);
    machine.settle();
    ASSERT_TRUE(firstReads[1].done());
    EXPECT_EQ(numberOf(std::vector<UCHAR>(firstBuffers[1].bytes.begin(), firstBuffers[1].bytes.end())), 1u);

    // A file's cleanup ends its waiting reads; the other file keeps its own.
    app::PendingIo left = first->process.readFileOverlapped(first->handle, firstBuffers[0].address, bt::kAnswerLength);
    // Closing the first handle runs its cleanup. That cancels only the first file's waiting read;
    // the second file's read stays queued until packet 2 completes it.
    app::PendingIo kept =
        second->process.readFileOverlapped(second->handle, secondBuffers[0].address, bt::kAnswerLength);
    first->process.closeHandle(first->handle);
    machine.settle();
    ASSERT_TRUE(left.done());
    EXPECT_EQ(left.result()->status, STATUS_CANCELLED);
    EXPECT_FALSE(kept.done());
    send(2, 1);
    machine.settle();
    ASSERT_TRUE(kept.done());
    EXPECT_EQ(kept.result()->status, STATUS_SUCCESS);
    second->process.closeHandle(second->handle);
}

TEST_F(ReaderDeliveryScenario, APacketLongerThanAnAnswerIsDroppedAndTheNextOneStillArrives) {
    ASSERT_NE(plug(), nullptr);
    // This queued packet is one byte longer than an answer, ahead of packet 1. Only 1 is
    // delivered, so the long packet was dropped without disturbing the stream after it.
    model->queueIn(kIn, std::vector<UCHAR>(bt::kAnswerLength + 1, 0x55));
    send(1, 1);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), (std::vector<ULONG>{1}));
}

// With answerExpected at 0, packet 0 is not copied. Setting it to 1 lets the next packet in: the
// reader clears the flag (one answer per arming), records 5 received bytes, zero-fills the buffer
// to the answer length and signals the event.
TEST_F(ReaderDeliveryScenario, AnExpectedAnswerIsCopiedZeroFilledAndSignalled) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    send(0, 1);  // nobody expects it
    machine.settle();
    EXPECT_EQ(context->answerReceived, 0u);
    InterlockedExchange(&context->answerExpected, 1);
    send(1, 1);  // 5 bytes
    machine.settle();
    EXPECT_EQ(context->answerExpected, 0);
    EXPECT_EQ(context->answerReceived, 5u);
    std::vector<UCHAR> expected = packet(1);
    expected.resize(bt::kAnswerLength, 0);
    EXPECT_EQ(std::vector<UCHAR>(context->answerBuffer, context->answerBuffer + bt::kAnswerLength), expected);
    EXPECT_EQ(KeReadStateEvent(&context->answerEvent), 1);
    // The event stays signalled until cleared; this resets it.
    KeClearEvent(&context->answerEvent);
}

class ReaderCaptureScenario : public ReaderDeliveryScenario {
protected:
    // Capture settings are in place before the test plugs the device, so the start sees them.
    void SetUp() override {
        ReaderDeliveryScenario::SetUp();
        bt::settings().configuration.captureEnabled = TRUE;
        const UCHAR ids[5] = {0x31, 0x32, 0x33, 0x34, 0x35};
        std::copy(ids, ids + 5, bt::settings().configuration.captureId);
    }
    // A three-byte packet: the ID the capture checks, a value, then 0x01.
    static std::vector<UCHAR> streamed(UCHAR id, UCHAR value) { return {id, value, 0x01}; }
};

TEST_F(ReaderCaptureScenario, OnlyPacketsWithAnExpectedFirstByteAreCapturedWhileCaptureIsOn) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    // After start, every capture buffer is free and each holds one bulk reference.
    EXPECT_EQ(context->captureFree.count, LONG(kx7bulk::kCaptureBuffers));
    EXPECT_EQ(kx7bulk::BulkReferences(context), LONG(kx7bulk::kCaptureBuffers));
    model->queueIn(kIn, streamed(0x33, 1));  // capture is off
    machine.settle();
    EXPECT_EQ(context->captureFilled.count, 0);

    // Only 0x33 and 0x35 are expected. Of the four packets, 0x34 is skipped, leaving values 2, 4
    // and 5 in arrival order and three buffers moved from free to filled.
    InterlockedExchange(&context->captureExpected[0], 0x33);
    InterlockedExchange(&context->captureExpected[1], 0x35);
    InterlockedExchange(&context->captureOn, 1);
    for (auto bytes : {streamed(0x33, 2), streamed(0x34, 3), streamed(0x35, 4), streamed(0x33, 5)})
        model->queueIn(kIn, bytes);
    machine.settle();
    ASSERT_EQ(context->captureFilled.count, 3);
    std::vector<UCHAR> values;
    for (kx7bulk::ListLink* link = context->captureFilled.head.next; link != &context->captureFilled.head;
         link = link->next) {
        auto* node = reinterpret_cast<kx7bulk::CAPTURE_NODE*>(link);
        EXPECT_EQ(node->receivedCount, 3u);
        // Three bytes were received, so byte 3 is zero.
        EXPECT_EQ(node->buffer[3], 0u);  // zero past the received bytes
        values.push_back(node->buffer[1]);
    }
    EXPECT_EQ(values, (std::vector<UCHAR>{2, 4, 5}));
    EXPECT_EQ(context->captureFree.count, LONG(kx7bulk::kCaptureBuffers) - 3);
    // Every packet still reached the hook.
    EXPECT_EQ(bt::packets().size(), 5u);
}

TEST_F(ReaderCaptureScenario, WithNoFreeCaptureBufferAMatchingPacketStillReachesTheAnswerAndThePendingReads) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    // Every capture buffer taken: move the free list to the filled list.
    {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&context->captureFree.lock, &handle);
        while (kx7bulk::ListLink* link = kx7bulk::ListRemoveHead(&context->captureFree.head)) {
            kx7bulk::ListInsertTail(&context->captureFilled.head, link);
            InterlockedDecrement(&context->captureFree.count);
            InterlockedIncrement(&context->captureFilled.count);
        }
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    InterlockedExchange(&context->captureExpected[0], 0x33);
    InterlockedExchange(&context->captureOn, 1);
    InterlockedExchange(&context->answerExpected, 1);
    auto reader = open();
    app::UserBuffer buffer = reader->process.allocate(bt::kAnswerLength);
    app::PendingIo read = reader->process.readFileOverlapped(reader->handle, buffer.address, bt::kAnswerLength);
    // A matching packet with no free buffer is not captured, but it still fills the armed answer
    // and completes the pending read.
    model->queueIn(kIn, streamed(0x33, 9));
    machine.settle();
    EXPECT_EQ(context->captureFilled.count, LONG(kx7bulk::kCaptureBuffers));
    EXPECT_EQ(context->answerReceived, 3u);
    EXPECT_EQ(context->answerBuffer[1], 9u);
    ASSERT_TRUE(read.done());
    EXPECT_EQ(read.result()->information, bt::kAnswerLength);
    EXPECT_EQ(buffer.bytes[1], 9u);
    reader->process.closeHandle(reader->handle);
}

// With GET_STATUS stalled, the start still returns success but gives up after three probes. It
// leaves the reader not running, bulk transfers stopping and the reader disabled.
TEST_F(ReaderDeliveryScenario, ADeviceThatFailsEveryProbeLeavesTheReaderStoppedAndLaterStartsDoNothing) {
    bt::settings().startReader = false;
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    model->addFault(devices::Match::standard(USB_REQUEST_GET_STATUS), devices::Fault::stall());
    EXPECT_EQ(kx7bulk::StartContinuousReader(device, true), STATUS_SUCCESS);
    EXPECT_EQ(model->count(devices::Match::standard(USB_REQUEST_GET_STATUS)), 3u);
    kx7bulk::PFDO_DATA context = fdo(device);
    // Preset to 1 so the query must write the stopped state.
    ULONG running = 1;
    kx7bulk::GetContinuousReaderStartState(device, &running);
    EXPECT_EQ(running, 0u);
    EXPECT_TRUE(kx7bulk::IsBulkStopping(context));
    EXPECT_EQ(context->reader.enabled, 0);
    model->clearFaults();
    // A later start, even with the faults cleared, posts no reads, and bulk buffers are refused
    // without taking a reference.
    EXPECT_EQ(kx7bulk::StartContinuousReader(device, false), STATUS_SUCCESS);
    EXPECT_EQ(kx7bulk::ReaderCounts(context).outstanding, 0);
    PUCHAR buffer = nullptr;
    EXPECT_EQ(kx7bulk::AllocateBulkBuffer(device, &buffer), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(kx7bulk::BulkReferences(context), 0);
}

TEST_F(ReaderDeliveryScenario, StopAndStartAsOnAPowerCycleDrainsEveryReadAndReadsAgain) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    // The stop waits for every read to come back: none outstanding, all 10 free, idle. The start
    // posts 10 again, and packets 3 to 22 follow 0 to 2 in order.
    send(0, 3);
    machine.settle();
    EXPECT_EQ(kx7bulk::StopContinuousReader(device, false), STATUS_SUCCESS);
    kx7bulk::READER_COUNTS counts = kx7bulk::ReaderCounts(context);
    EXPECT_EQ(counts.outstanding, 0);
    EXPECT_EQ(counts.free, 10);
    EXPECT_EQ(counts.state, kx7bulk::kReaderIdle);
    EXPECT_EQ(context->reader.running, 0);
    EXPECT_EQ(kx7bulk::StartContinuousReader(device, false), STATUS_SUCCESS);
    EXPECT_EQ(kx7bulk::ReaderCounts(context).outstanding, 10);
    send(3, 20);
    machine.settle();
    EXPECT_EQ(deliveredNumbers(), upTo(23));
}

// Each granted buffer holds one reference. A failed pool allocation takes none and leaves the
// pointer null, and once stopping no buffer is granted.
TEST_F(ReaderDeliveryScenario, BulkBuffersHoldAReferenceEachAndNoneIsTakenWhileStopping) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    PUCHAR first = nullptr;
    PUCHAR second = nullptr;
    ASSERT_EQ(kx7bulk::AllocateBulkBuffer(device, &first), STATUS_SUCCESS);
    EXPECT_EQ(first[0], 0u);
    machine.kernel().pool().failNth(kx7bulk::kBulkPoolTag, 1);
    EXPECT_EQ(kx7bulk::AllocateBulkBuffer(device, &second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(kx7bulk::BulkReferences(context), 1);
    kx7bulk::SetBulkStopping(context);
    EXPECT_EQ(kx7bulk::AllocateBulkBuffer(device, &second), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(kx7bulk::BulkReferences(context), 1);
    EXPECT_EQ(kx7bulk::FreeBulkBuffer(device, first), STATUS_SUCCESS);
    // Freeing null succeeds and changes no count.
    EXPECT_EQ(kx7bulk::FreeBulkBuffer(device, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(kx7bulk::BulkReferences(context), 0);
}

// A buffer still out when the release gives up waiting for it: the pool
// stays until that buffer comes back, and the buffer's return deletes it,
// so nothing is freed into a deleted pool and nothing leaks.
TEST_F(ReaderDeliveryScenario, ABufferOutPastTheReleaseWaitIsFreedIntoItsPoolWhichThenGoes) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA context = fdo(device);
    ASSERT_EQ(kx7bulk::StopContinuousReader(device, false), STATUS_SUCCESS);
    PUCHAR buffer = nullptr;
    ASSERT_EQ(kx7bulk::AllocateBulkBuffer(device, &buffer), STATUS_SUCCESS);
    const sim::Time before = machine.now();
    kx7bulk::ReleaseReaderBuffers(device);
    EXPECT_GE(machine.now() - before, std::chrono::seconds(30));
    EXPECT_EQ(context->bulkPoolReady, 1);
    EXPECT_EQ(kx7bulk::FreeBulkBuffer(device, buffer), STATUS_SUCCESS);
    EXPECT_EQ(context->bulkPoolReady, 0);
    EXPECT_EQ(kx7bulk::BulkReferences(context), 0);
}

// The three configuration values a start checks, and the start's expected status.
struct ConfigurationCase {
    const char* what;
    ULONG answerLength;
    ULONG frameHeaderLength;
    ULONG flashMaxTransfer;
    NTSTATUS status;
};

class ReaderConfigurationScenario : public ReaderScenario,
                                    public ::testing::WithParamInterface<ConfigurationCase> {};

// The first recorded prepare status is this plug's start; it is read under the recorder's mutex.
TEST_P(ReaderConfigurationScenario, ARefusedConfigurationFailsTheStartAndLeavesNothing) {
    const ConfigurationCase& c = GetParam();
    bt::settings().configuration.answerLength = c.answerLength;
    bt::settings().configuration.frameHeaderLength = c.frameHeaderLength;
    bt::settings().configuration.flashMaxTransfer = c.flashMaxTransfer;
    plug();
    std::lock_guard lk(bt::recorded().mutex);
    ASSERT_FALSE(bt::recorded().prepareStatuses.empty());
    EXPECT_EQ(bt::recorded().prepareStatuses.front(), c.status);
}

// An answer length of 0 is refused. With a header of 4, a maximum transfer of 61 is refused while
// 60 is accepted, so the limit lies between them. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderConfigurationScenario,
                         ::testing::Values(ConfigurationCase{"no_answer_length", 0, 4, 8, STATUS_INVALID_DEVICE_STATE},
                                           ConfigurationCase{"frame_larger_than_a_packet", 12, 4, 61,
                                                             STATUS_INVALID_DEVICE_STATE},
                                           ConfigurationCase{"frame_of_a_whole_packet", 12, 4, 60, STATUS_SUCCESS}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(ReaderScenario, AnElementThatCannotBeMadeFailsTheConfigurationWithNothingLeft) {
    // The fourth allocation with the reader element tag fails, so the start fails with
    // STATUS_INSUFFICIENT_RESOURCES.
    machine.kernel().pool().failNth(kx7bulk::kReaderElementTag, 4);
    plug();
    std::lock_guard lk(bt::recorded().mutex);
    ASSERT_FALSE(bt::recorded().prepareStatuses.empty());
    EXPECT_EQ(bt::recorded().prepareStatuses.front(), STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
