// Bulk and interrupt endpoints, class and vendor requests through handlers,
// processing time, and the record of what the host sent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devices/tests/device_fixture.h"

using namespace std::chrono_literals;
using namespace devices;
using namespace devices::testing;

namespace {

using G = GenericBulkDevice;

// Every test starts configured, so the SET_CONFIGURATION from SetUp is the first recorded OUT
// transfer and the first completion.
class DataTransfers : public DeviceFixture<GenericBulkDevice> {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        configure();
    }
};

// A model whose OUT endpoint takes at most 3 bytes at a time and which
// answers a class request itself.
class SmallBufferDevice : public GenericBulkDevice {
protected:
    // Takes only 3 bytes of any longer transfer, so 5 bytes are answered with accepted(3); 3 or
    // fewer are all taken.
    Reply onOut(UCHAR, std::span<const UCHAR> bytes) override {
        return bytes.size() > 3 ? Reply::accepted(3) : Reply::ok();
    }
    // Returning notHandled hands any other request back to the base, which stalls it, as transfer
    // 4 in the test below shows.
    Reply onControl(const usb::Transfer& t) override {
        if (requestTypeOf(t.setup) == RequestType::Class && t.setup.bRequest == 0x01) return Reply::data({0xC1});
        return Reply::notHandled();
    }
};

// Makes interrupt reports on demand: each IN transfer that finds nothing
// queued gets the next report number.
class ReportStreamDevice : public GenericBulkDevice {
public:
    // made numbers the reports produced; paused stops new ones.
    int made = 0;
    bool paused = false;

protected:
    void onInWaiting(UCHAR endpoint) override {
        // A report queued here goes to the oldest waiting transfer, not necessarily the one that
        // triggered it.
        if (endpoint == kInterruptIn && !paused) queueIn(endpoint, {UCHAR(++made)});
    }
};

}  // namespace

TEST_F(DataTransfers, InTransfersWaitForPacketsAndTakeThemInOrder) {
    // With nothing queued, both transfers wait and send returns no completion.
    EXPECT_FALSE(send(dataIn(1, G::kBulkIn, 64)));
    EXPECT_FALSE(send(dataIn(2, G::kBulkIn, 64)));
    EXPECT_EQ(device->pendingIn(G::kBulkIn), 2u);
    device->queueIn(G::kBulkIn, {0xA1});
    device->queueIn(G::kBulkIn, {0xA2, 0xA2});
    device->queueIn(G::kBulkIn, {0xA3});  // nobody waits: kept for the next transfer
    // Waiting transfers take packets oldest first, one packet each.
    EXPECT_EQ(inData(port.completionOf(1)), std::vector<UCHAR>{0xA1});
    EXPECT_EQ(inData(port.completionOf(2)), (std::vector<UCHAR>{0xA2, 0xA2}));
    EXPECT_EQ(device->queuedIn(G::kBulkIn), 1u);
    EXPECT_EQ(inData(send(dataIn(3, G::kBulkIn, 64))), std::vector<UCHAR>{0xA3});
    // Endpoints keep their own queues; an empty packet is a packet.
    device->queueIn(G::kInterruptIn, {});
    // A zero-length packet completes an interrupt IN successfully with empty data.
    auto zeroLength = send(dataIn(4, G::kInterruptIn, 64, usb::EndpointType::Interrupt));
    ASSERT_TRUE(succeeded(zeroLength));
    EXPECT_TRUE(zeroLength->result.in.empty());
    // The bulk queue is empty again, so transfer 5 waits.
    EXPECT_FALSE(send(dataIn(5, G::kBulkIn, 64)));
    // Queueing on an OUT endpoint is rejected.
    EXPECT_THROW(device->queueIn(G::kBulkOut, {1}), std::invalid_argument);
}

// The host gave a transfer up while its answer was on the way: the packet
// never left the device, so it goes to the next transfer, in its place.
TEST_F(DataTransfers, APacketTheHostRefusedGoesToTheNextTransferInItsOrder) {
    port.refuse = [](usb::TransferId id) { return id == 1 || id == 2; };
    EXPECT_FALSE(send(dataIn(1, G::kBulkIn, 64)));
    EXPECT_FALSE(send(dataIn(2, G::kBulkIn, 64)));
    device->queueIn(G::kBulkIn, {0xA1});  // refused by 1, then by 2
    device->queueIn(G::kBulkIn, {0xA2});
    // Each offer was refused, so both packets are still on the device's queue.
    EXPECT_EQ(device->queuedIn(G::kBulkIn), 2u);
    port.refuse = nullptr;
    // Once refusals stop, new transfers receive the packets in their original order.
    EXPECT_EQ(inData(send(dataIn(3, G::kBulkIn, 64))), std::vector<UCHAR>{0xA1});
    EXPECT_EQ(inData(send(dataIn(4, G::kBulkIn, 64))), std::vector<UCHAR>{0xA2});
    // The record shows the refused transfers without an answer.
    for (const RecordedTransfer& recorded : device->transfers(Match::endpointAddress(G::kBulkIn))) {
        if (recorded.transfer.id <= 2) {
            EXPECT_FALSE(recorded.answerStatus.has_value()) << recorded.transfer.id;
        }
    }
}

TEST_F(DataTransfers, APacketLongerThanTheTransferGoesOutWhole) {
    // The bus turns it into a babble; the device does not hide it.
    device->queueIn(G::kBulkIn, std::vector<UCHAR>(100, 7));
    // The 100 bytes answer a 64-byte request unchanged.
    EXPECT_EQ(inData(send(dataIn(1, G::kBulkIn, 64))).size(), 100u);
}

TEST_F(DataTransfers, CancelledInTransfersLeaveTheQueue) {
    send(dataIn(1, G::kBulkIn, 64));
    send(dataIn(2, G::kBulkIn, 64));
    // Cancelling transfer 1 removes it from the waiting list, so the packet goes to transfer 2.
    device->cancelled(1);
    EXPECT_EQ(device->pendingIn(G::kBulkIn), 1u);
    device->queueIn(G::kBulkIn, {9});
    EXPECT_FALSE(port.completionOf(1));
    EXPECT_EQ(inData(port.completionOf(2)), std::vector<UCHAR>{9});
    EXPECT_EQ(device->counters().cancels, 1u);
    auto recorded = device->transfers(Match::endpointAddress(G::kBulkIn));
    ASSERT_EQ(recorded.size(), 2u);
    // The cancelled transfer stays in the record, marked cancelled and unanswered.
    EXPECT_TRUE(recorded[0].cancelled);
    EXPECT_FALSE(recorded[0].answerStatus);
    EXPECT_EQ(recorded[1].answerStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(recorded[1].answerLength, 1u);
}

TEST_F(DataTransfers, OutDataIsRecordedAndTaken) {
    // port.time sets the time recorded for the next transfer, which records 1 and 2 show as 5 ms
    // and 7 ms.
    port.time = 5ms;
    EXPECT_TRUE(succeeded(send(dataOut(1, G::kBulkOut, {1, 2, 3}))));
    port.time = 7ms;
    auto taken = send(dataOut(2, G::kInterruptOut, {4}, usb::EndpointType::Interrupt));
    ASSERT_TRUE(succeeded(taken));
    // An empty outAccepted means every byte was taken.
    EXPECT_FALSE(taken->result.outAccepted);  // every byte
    EXPECT_EQ(device->outData(G::kBulkOut), (std::vector<std::vector<UCHAR>>{{1, 2, 3}}));
    EXPECT_EQ(device->outData(G::kInterruptOut), (std::vector<std::vector<UCHAR>>{{4}}));
    auto recorded = device->transfers(Match::any().outOnly());
    // Record 0 is the SET_CONFIGURATION from SetUp.
    ASSERT_EQ(recorded.size(), 3u);  // SET_CONFIGURATION too
    EXPECT_EQ(recorded[1].at, 5ms);
    EXPECT_EQ(recorded[2].at, 7ms);
    EXPECT_EQ(recorded[2].transfer.type, usb::EndpointType::Interrupt);
}

TEST_F(DataTransfers, NothingAnswersBeforeTheDeviceIsConfigured) {
    // Configuration 0 unconfigures the device, after which bulk data is answered with
    // DEV_NOT_RESPONDING instead of waiting or being taken.
    EXPECT_TRUE(succeeded(send(setConfiguration(nextId(), 0))));
    for (const auto& t : {dataIn(1, G::kBulkIn, 64), dataOut(2, G::kBulkOut, {1})}) {
        auto answer = send(t);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result.status, USBD_STATUS_DEV_NOT_RESPONDING);
    }
    configure();
    // Once configured again, an endpoint the device lacks is answered the same way.
    auto unknown = send(dataIn(3, 0x85, 64));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->result.status, USBD_STATUS_DEV_NOT_RESPONDING);
}

TEST(SmallBufferDeviceTest, AModelTakesPartOfTheDataAndAnswersClassRequests) {
    FakeHostPort port;
    SmallBufferDevice device;
    // Without the fixture, the device is attached and configured by hand and detached at the end.
    device.attached(port);
    device.submit(setConfiguration(1, 1));
    device.submit(dataOut(2, G::kBulkOut, {1, 2, 3, 4, 5}));
    EXPECT_EQ(port.completionOf(2)->result.outAccepted, 3u);
    EXPECT_EQ(device.transfers().back().answerLength, 3u);
    // Class request 0x01 to the interface is answered by onControl; 0x02 falls through notHandled
    // and stalls.
    device.submit(controlIn(3, 0x21, 0x01, 0, 0, 1));
    EXPECT_EQ(port.completionOf(3)->result.in, std::vector<UCHAR>{0xC1});
    device.submit(controlIn(4, 0x21, 0x02, 0, 0, 1));
    EXPECT_EQ(port.completionOf(4)->result.status, USBD_STATUS_STALL_PID);
    device.detached();
}

TEST_F(DataTransfers, HandlersAnswerClassAndVendorRequestsByTypeRecipientAndRequest) {
    device->handle(RequestType::Class, Recipient::Interface, 0x01,
                   [](const usb::Transfer& t) { return Reply::data({UCHAR(t.setup.wValue), 0x11}); });
    device->handle(RequestType::Vendor, Recipient::Device, 0x30, [](const usb::Transfer&) { return Reply::ok(); });
    // Declines: the base then stalls it.
    device->handle(RequestType::Vendor, Recipient::Device, 0x31, [](const usb::Transfer&) { return Reply::notHandled(); });

    // The handler returns wValue's low byte, so 0x0305 gives 0x05.
    EXPECT_EQ(inData(send(controlIn(1, 0x21, 0x01, 0x0305, 0, 8))), (std::vector<UCHAR>{0x05, 0x11}));
    // Only to the interface, and only a class request.
    EXPECT_TRUE(stalled(send(controlIn(2, 0x20, 0x01, 0, 0, 8))));
    EXPECT_TRUE(stalled(send(controlIn(3, 0x41, 0x01, 0, 0, 8))));
    EXPECT_TRUE(succeeded(send(controlOut(4, 0x40, 0x30, 0, 0, {1, 2}))));
    EXPECT_TRUE(stalled(send(controlOut(5, 0x40, 0x31, 0, 0))));
    // 0x32 has no handler and stalls.
    EXPECT_TRUE(stalled(send(controlOut(6, 0x40, 0x32, 0, 0))));
    // A handler sending more than wLength is cut to wLength.
    device->handle(RequestType::Vendor, Recipient::Device, 0x33,
                   [](const usb::Transfer&) { return Reply::data({1, 2, 3, 4}); });
    // wLength 2 cuts the 4-byte reply.
    EXPECT_EQ(inData(send(controlIn(7, 0x40, 0x33, 0, 0, 2))), (std::vector<UCHAR>{1, 2}));
    // A new handler replaces the old one.
    device->handle(RequestType::Vendor, Recipient::Device, 0x30, [](const usb::Transfer&) { return Reply::stall(); });
    EXPECT_TRUE(stalled(send(controlOut(8, 0x40, 0x30, 0, 0))));

    // 0x30 was sent twice, as transfers 4 and 8, once before its handler was replaced and once
    // after.
    EXPECT_EQ(device->count(Match::vendor(0x30)), 2u);
    auto classRequests = device->transfers(Match::classRequest(0x01));
    ASSERT_EQ(classRequests.size(), 2u);
    EXPECT_EQ(classRequests[0].transfer.setup.wValue, 0x0305);
}

TEST_F(DataTransfers, AHandlerCanAnswerLater) {
    std::vector<usb::TransferId> held;
    device->handle(RequestType::Vendor, Recipient::Device, 0x40, [&](const usb::Transfer& t) {
        held.push_back(t.id);
        // A deferred transfer stays open until answer() is called with its id.
        return Reply::deferred();
    });
    device->setDelay(RequestKind::Vendor, 2ms);
    EXPECT_FALSE(send(controlIn(1, 0x40, 0x40, 0, 0, 4)));
    EXPECT_FALSE(send(controlIn(2, 0x40, 0x40, 0, 0, 4)));
    ASSERT_EQ(held.size(), 2u);
    device->cancelled(2);
    // The answer's delay adds to the vendor processing time, 2 ms + 3 ms = 5 ms, and the 6 bytes
    // are cut to wLength 4.
    device->answer(1, usb::TransferResult::data({1, 2, 3, 4, 5, 6}), 3ms);
    // Answers to a cancelled transfer, or to one already answered, are ignored.
    device->answer(2, usb::TransferResult::data({1}));
    device->answer(1, usb::TransferResult::data({1}));  // answered already
    auto answer = port.completionOf(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result.in, (std::vector<UCHAR>{1, 2, 3, 4}));
    EXPECT_EQ(answer->delay, 5ms);
    EXPECT_FALSE(port.completionOf(2));
}

TEST_F(DataTransfers, EachKindOfRequestTakesItsOwnProcessingTime) {
    device->addEchoRequest(0x50);
    device->handle(RequestType::Class, Recipient::Interface, 0x01, [](const usb::Transfer&) { return Reply::ok(); });
    device->setDelay(RequestKind::Standard, 1ms);
    device->setDelay(RequestKind::Class, 2ms);
    device->setDelay(RequestKind::Vendor, 3ms);
    device->setDelay(RequestKind::DataOut, 4ms);
    device->setDelay(RequestKind::DataIn, 5ms);
    struct Case {
        usb::Transfer transfer;
        sim::Duration delay;
    };
    // Each case pairs a transfer with the delay for its kind: standard, class, vendor, bulk OUT
    // and interrupt IN.
    const Case cases[] = {
        {getDescriptor(1, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18), 1ms},
        {controlOut(2, 0x21, 0x01, 0, 0), 2ms},
        {controlIn(3, 0x40, 0x50, 0, 0, 4), 3ms},
        {dataOut(4, G::kBulkOut, {1}), 4ms},
        {dataIn(5, G::kInterruptIn, 8, usb::EndpointType::Interrupt), 5ms},
    };
    // Queued ahead so that the interrupt IN completes at once and its delay can be read.
    device->queueIn(G::kInterruptIn, {1});
    for (const auto& k : cases) {
        auto answer = send(k.transfer);
        ASSERT_TRUE(answer) << k.transfer.id;
        EXPECT_EQ(answer->delay, k.delay) << k.transfer.id;
    }
}

TEST_F(DataTransfers, APortResetDropsWhatTheDeviceHadQueued) {
    device->queueIn(G::kBulkIn, {1});
    device->portReset();
    EXPECT_EQ(device->queuedIn(G::kBulkIn), 0u);
    configure();
    // After the reset and reconfiguration the dropped packet is gone, so the new IN waits.
    EXPECT_FALSE(send(dataIn(1, G::kBulkIn, 64)));
}

TEST_F(DataTransfers, GenericDeviceEchoesAndLoopsBack) {
    GenericBulkOptions o;
    // Loopback returns OUT data as IN data on the matching IN endpoint: bulk to bulk and interrupt
    // to interrupt.
    o.loopback = true;
    make(o);
    configure();
    // Before any OUT data, echo request 0x60 returns wValue and wIndex little-endian; afterwards
    // it returns the last data sent with it, whatever the recipient.
    device->addEchoRequest(0x60);
    // The IN answer for 0x61 is fixed; OUT data sent to it is kept for lastVendorData, which is
    // empty for a request never sent.
    device->setVendorAnswer(0x61, {0xAB, 0xCD});
    // Before any OUT: wValue and wIndex come back.
    EXPECT_EQ(inData(send(controlIn(1, 0x40, 0x60, 0x1234, 0x5678, 4))), (std::vector<UCHAR>{0x34, 0x12, 0x78, 0x56}));
    EXPECT_TRUE(succeeded(send(controlOut(2, 0x41, 0x60, 0, 0, {9, 8, 7}))));
    EXPECT_EQ(inData(send(controlIn(3, 0x40, 0x60, 0, 0, 64))), (std::vector<UCHAR>{9, 8, 7}));
    EXPECT_EQ(inData(send(controlIn(4, 0x41, 0x61, 0, 0, 64))), (std::vector<UCHAR>{0xAB, 0xCD}));
    EXPECT_TRUE(succeeded(send(controlOut(5, 0x40, 0x61, 0, 0, {5}))));
    EXPECT_EQ(device->lastVendorData(0x61), std::vector<UCHAR>{5});
    EXPECT_FALSE(device->lastVendorData(0x62));

    EXPECT_TRUE(succeeded(send(dataOut(6, G::kBulkOut, {1, 2}))));
    EXPECT_TRUE(succeeded(send(dataOut(7, G::kInterruptOut, {3}, usb::EndpointType::Interrupt))));
    EXPECT_EQ(inData(send(dataIn(8, G::kBulkIn, 512))), (std::vector<UCHAR>{1, 2}));
    EXPECT_EQ(inData(send(dataIn(9, G::kInterruptIn, 64, usb::EndpointType::Interrupt))), std::vector<UCHAR>{3});
}

// A reader that puts the next IN transfer down from inside the completion
// of the last one, as a bus completing inline would make it do.
TEST_F(DataTransfers, AnInlineCompletionMaySubmitTheNextTransfer) {
    std::vector<std::vector<UCHAR>> received;
    usb::TransferId next = 100;
    // After each of the first three completions, a new transfer is submitted from inside the
    // callback; the fourth waits for packet 4, and after it nothing is left pending.
    port.onComplete = [&](const FakeHostPort::Completion& c) {
        received.push_back(c.result.in);
        if (received.size() < 4) device->submit(dataIn(++next, G::kBulkIn, 64));
    };
    for (UCHAR i = 1; i <= 3; ++i) device->queueIn(G::kBulkIn, {i});
    device->submit(dataIn(next, G::kBulkIn, 64));
    EXPECT_EQ(received, (std::vector<std::vector<UCHAR>>{{1}, {2}, {3}}));
    device->queueIn(G::kBulkIn, {4});
    EXPECT_EQ(received.size(), 4u);
    EXPECT_EQ(device->pendingIn(G::kBulkIn), 0u);
}

// Transfers submitted from several threads while others queue packets: each
// transfer is answered once, and each packet goes to exactly one transfer.
TEST_F(DataTransfers, ConcurrentSubmitsAndPacketsPairUpExactlyOnce) {
    // Each thread submits one IN and queues one packet per step, 800 of each in all, and every
    // packet carries its own number in two bytes.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int n = t * kPerThread + i;
                device->submit(dataIn(usb::TransferId(10000 + n), G::kBulkIn, 64));
                device->queueIn(G::kBulkIn, {UCHAR(n), UCHAR(n >> 8)});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto completions = port.completions();
    // 800 IN completions plus the SET_CONFIGURATION from SetUp.
    ASSERT_EQ(completions.size(), size_t(kThreads * kPerThread) + 1);  // and SET_CONFIGURATION
    std::set<usb::TransferId> ids;
    std::set<int> packets;
    for (const auto& c : completions) {
        // Ids below 10000 belong to the setup.
        if (c.id < 10000) continue;
        ids.insert(c.id);
        ASSERT_EQ(c.result.in.size(), 2u);
        packets.insert(c.result.in[0] | c.result.in[1] << 8);
    }
    // 800 distinct ids and 800 distinct packets mean none was lost or duplicated.
    EXPECT_EQ(ids.size(), size_t(kThreads * kPerThread));
    EXPECT_EQ(packets.size(), size_t(kThreads * kPerThread));
    EXPECT_EQ(device->queuedIn(G::kBulkIn), 0u);
    EXPECT_EQ(device->pendingIn(G::kBulkIn), 0u);
}

TEST(ReportStream, AModelMakesInDataOnDemand) {
    FakeHostPort port;
    ReportStreamDevice device;
    device.attached(port);
    device.submit(setConfiguration(1, 1));
    // The DataIn delay is applied to each interrupt IN answer, standing for the polling interval.
    device.setDelay(RequestKind::DataIn, 8ms);  // the polling interval
    device.submit(dataIn(2, G::kInterruptIn, 64, usb::EndpointType::Interrupt));
    EXPECT_EQ(port.completionOf(2)->result.in, std::vector<UCHAR>{1});
    EXPECT_EQ(port.completionOf(2)->delay, 8ms);
    // Queued data goes first; the model is asked only when there is none.
    device.queueIn(G::kInterruptIn, {0x55});
    device.submit(dataIn(3, G::kInterruptIn, 64, usb::EndpointType::Interrupt));
    EXPECT_EQ(port.completionOf(3)->result.in, std::vector<UCHAR>{0x55});
    // While paused, transfers 4 and 5 wait and nothing is made.
    device.paused = true;
    device.submit(dataIn(4, G::kInterruptIn, 64, usb::EndpointType::Interrupt));
    device.submit(dataIn(5, G::kInterruptIn, 64, usb::EndpointType::Interrupt));
    device.paused = false;
    // A report made for the newest transfer goes to the oldest waiting one.
    device.submit(dataIn(6, G::kInterruptIn, 64, usb::EndpointType::Interrupt));
    EXPECT_EQ(port.completionOf(4)->result.in, std::vector<UCHAR>{2});
    EXPECT_FALSE(port.completionOf(5));
    EXPECT_FALSE(port.completionOf(6));
    // Only two reports were made: one for transfer 2 and one when transfer 6 arrived, and that
    // report went to 4, so 5 and 6 keep waiting.
    EXPECT_EQ(device.made, 2);
    device.detached();
}

TEST(DeviceRecord, KeepsTheNewestTransfersUpToItsLimit) {
    FakeHostPort port;
    GenericBulkDevice device;
    device.attached(port);
    // With a limit of 3 and 5 requests, the record keeps ids 3 to 5, while the submitted counter
    // still counts all 5.
    device.setRecordLimit(3);
    for (usb::TransferId id = 1; id <= 5; ++id) device.submit(getDescriptor(id, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18));
    auto recorded = device.transfers();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded.front().transfer.id, 3u);
    EXPECT_EQ(recorded.back().answerStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(device.counters().submitted, 5u);
    device.clearRecord();
    EXPECT_TRUE(device.transfers().empty());
    device.detached();
}

TEST(DevicePower, PacketsQueuedBeforePluggingInWaitAndLeavingDropsThem) {
    FakeHostPort port;
    GenericBulkDevice device;
    // A packet queued before attaching is kept and delivered once the device is configured.
    device.queueIn(G::kBulkIn, {1});
    device.attached(port);
    device.submit(setConfiguration(1, 1));
    device.submit(dataIn(2, G::kBulkIn, 512));
    EXPECT_EQ(port.completionOf(2)->result.in, std::vector<UCHAR>{1});
    device.queueIn(G::kBulkIn, {2});
    // Detaching drops what is still queued.
    device.detached();
    EXPECT_EQ(device.queuedIn(G::kBulkIn), 0u);
}
