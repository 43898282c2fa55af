// Faults on request: which transfers they take, and what each does.
#include <gtest/gtest.h>

#include "devices/tests/device_fixture.h"

using namespace std::chrono_literals;
using namespace devices;
using namespace devices::testing;

namespace {

using G = GenericBulkDevice;
// Vendor request code the fixture registers as an echo request.
constexpr UCHAR kEcho = 0x20;

class Faults : public DeviceFixture<GenericBulkDevice> {
protected:
    // configure() runs first, so SET_CONFIGURATION is the first transfer every test has already
    // submitted. The 1ms vendor delay is why every unfaulted echo answer below arrives with a
    // delay of 1ms.
    void SetUp() override {
        DeviceFixture::SetUp();
        configure();
        device->addEchoRequest(kEcho);
        device->setDelay(RequestKind::Vendor, 1ms);
    }
    // With the default wValue 0x0201 and wIndex 0x0403 the echo answer is 01 02 03 04: each word
    // comes back in little-endian byte order.
    usb::Transfer echoIn(USHORT wValue = 0x0201, USHORT wLength = 4) {
        return controlIn(nextId(), 0x40, kEcho, wValue, 0x0403, wLength);
    }
};

}  // namespace

// Three echo requests, one fault each time: which of them it takes and
// how their answers change.
TEST_F(Faults, EachFaultChangesTheAnswersItTakes) {
    const std::vector<UCHAR> echo = {0x01, 0x02, 0x03, 0x04};
    const std::vector<UCHAR> none;
    struct Expect {
        USBD_STATUS status;
        std::vector<UCHAR> data;
        sim::Duration delay;
    };
    // The baseline every case is compared with; each other Expect changes exactly one of status,
    // data or delay.
    const Expect fine{USBD_STATUS_SUCCESS, echo, 1ms};
    const Expect stall{USBD_STATUS_STALL_PID, none, 1ms};
    const Expect error{USBD_STATUS_DEV_NOT_RESPONDING, none, 1ms};
    // 51ms is the fixture's 1ms vendor delay plus the 50ms the late fault adds.
    const Expect late{USBD_STATUS_SUCCESS, echo, 51ms};
    const Expect cut{USBD_STATUS_SUCCESS, {0x01}, 1ms};
    struct Case {
        const char* name;
        Match match;
        Fault fault;
        Occurrence occurrence;
        std::array<Expect, 3> answers;
    };
    // The last six cases each name something the echo request lacks (another request code, another
    // wValue, interface recipient, an endpoint address, the OUT direction), so all three answers
    // stay fine; only "this value and index" names both of the echo's words and matches.
    const Case cases[] = {
        {"stall always", Match::vendor(kEcho), Fault::stall(), Occurrence::always(), {stall, stall, stall}},
        {"stall once", Match::vendor(kEcho), Fault::stall(), Occurrence::once(), {stall, fine, fine}},
        {"stall the second", Match::vendor(kEcho), Fault::stall(), Occurrence::nth(2), {fine, stall, fine}},
        {"stall from the second", Match::vendor(kEcho), Fault::stall(), Occurrence::fromNth(2), {fine, stall, stall}},
        {"USBD error twice", Match::control(), Fault::withStatus(USBD_STATUS_DEV_NOT_RESPONDING), Occurrence::times(2),
         {error, error, fine}},
        {"late", Match::vendor(kEcho).inOnly(), Fault::late(50ms), Occurrence::nth(3), {fine, fine, late}},
        {"short", Match::any(), Fault::shortAnswer(1), Occurrence::always(), {cut, cut, cut}},
        {"another request", Match::vendor(kEcho + 1), Fault::stall(), Occurrence::always(), {fine, fine, fine}},
        {"another value", Match::vendor(kEcho).withValue(0x9999), Fault::stall(), Occurrence::always(),
         {fine, fine, fine}},
        {"this value and index", Match::vendor(kEcho).withValue(0x0201).withIndex(0x0403), Fault::stall(),
         Occurrence::once(), {stall, fine, fine}},
        {"to the interface only", Match::vendor(kEcho).withRecipient(Recipient::Interface), Fault::stall(),
         Occurrence::always(), {fine, fine, fine}},
        {"an endpoint, not the default pipe", Match::endpointAddress(0x00), Fault::stall(), Occurrence::always(),
         {fine, fine, fine}},
        {"OUT only", Match::vendor(kEcho).outOnly(), Fault::stall(), Occurrence::always(), {fine, fine, fine}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case adds one fault and clears it after its three sends. "stall the second" still
        // hits the second send although earlier cases sent echoes too, so occurrences count only
        // the matching transfers seen since that fault was added.
        FaultId id = device->addFault(k.match, k.fault, k.occurrence);
        for (const auto& expected : k.answers) {
            auto answer = send(echoIn());
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->result.status, expected.status);
            EXPECT_EQ(answer->result.in, expected.data);
            EXPECT_EQ(answer->delay, expected.delay);
        }
        size_t expectedHits = 0;
        // A hit is any answer that differs from fine in status, data or delay. For example, "stall
        // once" gives {stall, fine, fine}, so 1 hit, and "another value" gives 0.
        for (const auto& a : k.answers) expectedHits += a.status != fine.status || a.data != fine.data || a.delay != fine.delay;
        EXPECT_EQ(device->faultHits(id), expectedHits);
        device->clearFaults();
    }
}

TEST_F(Faults, FaultsCombine) {
    // All six faults match the echo request; the two late faults add up, so the first answer
    // arrives after 1 + 10 + 5 = 16ms.
    device->addFault(Match::vendor(kEcho), Fault::late(10ms));
    device->addFault(Match::vendor(kEcho), Fault::late(5ms));
    device->addFault(Match::vendor(kEcho), Fault::shortAnswer(3));
    device->addFault(Match::vendor(kEcho), Fault::shortAnswer(2));
    FaultId first = device->addFault(Match::vendor(kEcho), Fault::withStatus(USBD_STATUS_BUFFER_OVERRUN), Occurrence::once());
    device->addFault(Match::vendor(kEcho), Fault::stall(), Occurrence::once());
    // The first outcome wins; the later one still counts the transfer.
    auto answer = send(echoIn());
    EXPECT_EQ(answer->result.status, USBD_STATUS_BUFFER_OVERRUN);
    EXPECT_EQ(answer->delay, 16ms);
    answer = send(echoIn());
    EXPECT_EQ(answer->result.in, (std::vector<UCHAR>{0x01, 0x02}));
    EXPECT_EQ(device->faultHits(first), 1u);
    // Removing a fault also drops its hit count, which then reads 0.
    device->removeFault(first);
    EXPECT_EQ(device->faultHits(first), 0u);
}

TEST_F(Faults, AShortOutTakesOnlyPartOfTheData) {
    // Occurrence::once() means only the first OUT transfer is cut to 2 of its 4 bytes; the second,
    // sent after the fault is spent, no longer reports 2.
    device->addFault(Match::endpointAddress(G::kBulkOut), Fault::shortAnswer(2), Occurrence::once());
    auto answer = send(dataOut(1, G::kBulkOut, {1, 2, 3, 4}));
    EXPECT_EQ(answer->result.outAccepted, 2u);
    EXPECT_FALSE(send(dataOut(2, G::kBulkOut, {1, 2, 3, 4}))->result.outAccepted);
}

TEST_F(Faults, ANeverAnsweredTransferStaysUntilCancelled) {
    // Both faults hold one transfer each: the echo and the read on the bulk IN endpoint.
    device->addFault(Match::vendor(kEcho), Fault::neverAnswer(), Occurrence::once());
    device->addFault(Match::endpointAddress(G::kBulkIn), Fault::neverAnswer(), Occurrence::once());
    auto held = echoIn();
    EXPECT_FALSE(send(held));
    EXPECT_FALSE(send(dataIn(1, G::kBulkIn, 64)));
    EXPECT_EQ(device->unansweredTransfers(), 2u);
    // The held IN transfer does not take packets; the next one does.
    device->queueIn(G::kBulkIn, {5});
    // The queued byte does not complete held transfer 1; it waits for transfer 2, submitted
    // afterwards.
    EXPECT_FALSE(port.completionOf(1));
    EXPECT_EQ(inData(send(dataIn(2, G::kBulkIn, 64))), std::vector<UCHAR>{5});
    // The once-fault is spent, so this echo is answered normally.
    EXPECT_TRUE(succeeded(send(echoIn())));
    // Cancelling the held transfers completes neither: there is still no completion for the held
    // echo, and both cancels are counted.
    device->cancelled(held.id);
    device->cancelled(1);
    EXPECT_EQ(device->unansweredTransfers(), 0u);
    EXPECT_FALSE(port.completionOf(held.id));
    EXPECT_EQ(device->counters().cancels, 2u);
    EXPECT_TRUE(device->transfers(Match::vendor(kEcho))[0].cancelled);
}

TEST_F(Faults, LateAndShortApplyWhenAWaitingInTransferGetsItsPacket) {
    device->setDelay(RequestKind::DataIn, 1ms);
    // Both faults take the read when the packet arrives, not when it is submitted: the answer
    // comes after the 1ms DataIn delay plus 20ms, and with 1 of the 3 queued bytes.
    device->addFault(Match::endpointAddress(G::kBulkIn), Fault::late(20ms), Occurrence::once());
    device->addFault(Match::endpointAddress(G::kBulkIn), Fault::shortAnswer(1), Occurrence::once());
    EXPECT_FALSE(send(dataIn(1, G::kBulkIn, 64)));
    device->queueIn(G::kBulkIn, {1, 2, 3});
    auto answer = port.completionOf(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result.in, std::vector<UCHAR>{1});
    EXPECT_EQ(answer->delay, 21ms);
}

TEST_F(Faults, AHaltedEndpointStallsUntilClearFeature) {
    // Standard CLEAR_FEATURE sent with bmRequestType 0x02 (endpoint recipient), with the endpoint
    // address in wIndex.
    auto clearHalt = [&](UCHAR endpoint) {
        return send(controlOut(nextId(), 0x02, USB_REQUEST_CLEAR_FEATURE, kFeatureEndpointHalt, endpoint));
    };
    // Halting stalls the transfer waiting there too.
    EXPECT_FALSE(send(dataIn(1, G::kBulkIn, 64)));
    device->addFault(Match::endpointAddress(G::kBulkIn), Fault::halt(), Occurrence::once());
    EXPECT_TRUE(stalled(send(dataIn(2, G::kBulkIn, 64))));
    EXPECT_TRUE(stalled(port.completionOf(1)));
    EXPECT_TRUE(device->isHalted(G::kBulkIn));
    // Data queued while halted is kept: read 3 still stalls, and the byte 7 is only delivered to
    // read 5, after the halt is cleared.
    device->queueIn(G::kBulkIn, {7});
    EXPECT_TRUE(stalled(send(dataIn(3, G::kBulkIn, 64))));
    // The other endpoints are unaffected.
    EXPECT_TRUE(succeeded(send(dataOut(4, G::kBulkOut, {1}))));
    EXPECT_TRUE(succeeded(clearHalt(G::kBulkIn)));
    EXPECT_FALSE(device->isHalted(G::kBulkIn));
    EXPECT_EQ(inData(send(dataIn(5, G::kBulkIn, 64))), std::vector<UCHAR>{7});

    // Halted by the model: the same until cleared.
    device->haltEndpoint(G::kBulkOut);
    EXPECT_TRUE(stalled(send(dataOut(6, G::kBulkOut, {1}))));
    EXPECT_TRUE(succeeded(clearHalt(G::kBulkOut)));
    EXPECT_TRUE(succeeded(send(dataOut(7, G::kBulkOut, {1}))));

    // The default pipe only stalls the one request.
    device->addFault(Match::vendor(kEcho), Fault::halt(), Occurrence::once());
    EXPECT_TRUE(stalled(send(echoIn())));
    EXPECT_TRUE(succeeded(send(echoIn())));
}

TEST_F(Faults, DisconnectAfterTheNthRequest) {
    // Match::any() also counts transfers on the bulk endpoints, but only echoes are sent before
    // the third one.
    device->addFault(Match::any(), Fault::disconnect(), Occurrence::nth(3));
    EXPECT_TRUE(succeeded(send(echoIn())));
    EXPECT_TRUE(succeeded(send(echoIn())));
    EXPECT_EQ(port.disconnects(), 0);
    // The third vanishes with the device; what comes later is not answered.
    EXPECT_FALSE(send(echoIn()));
    EXPECT_EQ(port.disconnects(), 1);
    EXPECT_FALSE(device->connected());
    EXPECT_FALSE(send(echoIn()));
    device->queueIn(G::kBulkIn, {1});
    EXPECT_FALSE(send(dataIn(1, G::kBulkIn, 64)));
    EXPECT_EQ(port.disconnects(), 1);
    EXPECT_EQ(device->counters().submitted, 6u);  // SET_CONFIGURATION, four echoes, the read
    // Only SET_CONFIGURATION and the first two echoes were answered; the record of the last read
    // has no answer status.
    EXPECT_EQ(device->counters().answered, 3u);
    EXPECT_FALSE(device->transfers().back().answerStatus);
}

TEST_F(Faults, DisconnectNowLeavesWaitingTransfersToTheBus) {
    EXPECT_FALSE(send(dataIn(1, G::kBulkIn, 64)));
    // A second disconnect is not reported to the port again.
    device->disconnect();
    device->disconnect();
    EXPECT_EQ(port.disconnects(), 1);
    // The waiting read 1 is not completed by data queued after the disconnect; it is left for the
    // bus to end.
    device->queueIn(G::kBulkIn, {1});
    EXPECT_FALSE(port.completionOf(1));
    // Back on a port, the device starts over unconfigured.
    device->detached();
    device->attached(port);
    EXPECT_TRUE(device->connected());
    EXPECT_EQ(device->configuration(), 0);
    EXPECT_EQ(device->queuedIn(G::kBulkIn), 0u);
}

TEST_F(Faults, DisconnectCanAnswerFirst) {
    // With true the request is answered before the device leaves, so the echo succeeds and one
    // disconnect is still reported.
    device->addFault(Match::vendor(kEcho), Fault::disconnect(true), Occurrence::once());
    EXPECT_TRUE(succeeded(send(echoIn())));
    EXPECT_EQ(port.disconnects(), 1);
}

TEST_F(Faults, ReenumerateAnswersTheRequestThenHandsThePortOver) {
    auto bootloader = std::make_shared<GenericBulkDevice>(GenericBulkOptions{.productId = 0xDF11});
    device->addFault(Match::vendor(kEcho).outOnly(), Fault::reenumerate(bootloader), Occurrence::once());
    std::vector<std::string> order;
    // onComplete runs inside complete(), so "answer" is recorded while submit() is still running;
    // the entry pushed after submit() returns shows the reenumeration had happened by then.
    port.onComplete = [&](const FakeHostPort::Completion&) { order.push_back("answer"); };
    auto reboot = controlOut(nextId(), 0x40, kEcho, 0, 0, {1});
    device->submit(reboot);
    order.push_back(std::to_string(port.reenumerations().size()) + " reenumerated");
    EXPECT_EQ(order, (std::vector<std::string>{"answer", "1 reenumerated"}));
    EXPECT_TRUE(succeeded(port.completionOf(reboot.id)));
    ASSERT_EQ(port.reenumerations().size(), 1u);
    EXPECT_EQ(port.reenumerations()[0], bootloader);
    EXPECT_FALSE(device->connected());

    // Without a replacement the same device comes back; without answering
    // first the request goes down with it.
    make();
    configure();
    device->addEchoRequest(kEcho);
    // false means the echo is never answered; a null replacement reaches the port as nullptr.
    device->addFault(Match::vendor(kEcho), Fault::reenumerate(nullptr, false), Occurrence::once());
    auto gone = echoIn();
    EXPECT_FALSE(send(gone));
    ASSERT_EQ(port.reenumerations().size(), 2u);
    EXPECT_EQ(port.reenumerations()[1], nullptr);
    // The model can also decide to go itself (a reboot command it handles).
    make();
    device->reenumerate(bootloader);
    EXPECT_EQ(port.reenumerations().size(), 3u);
}

TEST_F(Faults, AFactoryMakesAFreshReplacementEachTime) {
    int made = 0;
    // With no occurrence given, the fault is checked on this single send, and the factory runs
    // once for that trigger and builds a device the port receives.
    device->addFault(Match::vendor(kEcho), Fault::reenumerateWith([&] {
                         ++made;
                         return std::make_shared<GenericBulkDevice>();
                     }));
    send(echoIn());
    EXPECT_EQ(made, 1);
    ASSERT_EQ(port.reenumerations().size(), 1u);
    EXPECT_NE(port.reenumerations()[0], nullptr);
}
