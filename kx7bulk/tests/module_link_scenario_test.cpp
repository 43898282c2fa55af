// The display module's link on the real driver and an emulated module
// controller: the command frame, the chunked send against the bridge's
// free space, the exchange over the capture lists, the baud switch, and
// connecting and disconnecting. The devices start with a bridge that says
// "no module" so that the start's detection leaves the module alone; each
// scenario then lets the bridge report it.
#include <cstring>

#include "kx7bulk/module/module_link.h"
#include "kx7bulk/tests/module_fixture.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/time.h"

using namespace module_scenario;
using namespace kx7bulk;
namespace cmd = devices::module_command;

namespace {

// Packs v into four bytes, lowest first, the way the module's command payloads carry a word: 2092
// (0x082C) becomes {0x2C, 0x08, 0, 0}.
Bytes word(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

TEST(ModuleFrame, TheCrcIsTheXmodemKindAndATenBytePayloadMakesAnEighteenByteFrame) {
    const char* check = "123456789";
    // "123456789" is the usual CRC check string, and 0x31C3 is its CRC-16/XMODEM value, so one
    // comparison fixes the polynomial, the initial value and the bit order together.
    EXPECT_EQ(ModuleCrc16(reinterpret_cast<const UCHAR*>(check), 9), 0x31C3);

    const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Filled with 0xCC so that any byte the builder fails to write stands out in the comparisons
    // below.
    Bytes frame(18, 0xCC);
    ULONG length = 0;
    // Six header bytes, ten payload bytes and two CRC bytes make 18, so an 18-byte buffer is
    // exactly enough.
    ASSERT_EQ(BuildModuleFrame(0x45, payload.data(), 10, frame.data(), 18, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 18u);
    // The command 0x45 sits at offset 2 and the payload length 10 from offset 3; the first two
    // bytes are fixed.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0x40, 0x71, 0x45, 10, 0, 0}));
    EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 16), payload);
    // The CRC covers the 14 bytes from offset 2 to the end of the payload, leaving out the first
    // two bytes, and is stored low byte first at offsets 16 and 17.
    const USHORT crc = ModuleCrc16(frame.data() + 2, 14);
    EXPECT_EQ(frame[16], UCHAR(crc));
    EXPECT_EQ(frame[17], UCHAR(crc >> 8));
    // The emulated module checks it the same way.
    EXPECT_EQ(crc, devices::ModuleFrameCrc(std::span<const UCHAR>(frame.data() + 2, 14)));

    // A 17-byte buffer is one byte short, so the build is refused and the reported length is reset
    // to 0.
    EXPECT_EQ(BuildModuleFrame(0x45, payload.data(), 10, frame.data(), 17, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
}

// Runs each test on a started device whose bridge reports a module, with the start's own traffic
// already cleared from the record.
class ModuleLink : public ModuleScenario {
protected:
    void SetUp() override {
        ModuleScenario::SetUp();
        startQuiet();
    }
    // A device whose start leaves the module alone; then the bridge has one.
    void startQuiet(ULONG code = 18, DisplayModuleDeviceOptions options = {}) {
        options.bridge.status = 0;
        start(code, std::move(options));
        model->setBridgeStatus(1);
        model->clearRecord();
        model->clearModuleRecord();
        taken = buffers();
    }
    // The buffers are released before the handles close and the device is unplugged; the device
    // then starts again with the module's clock selector set to the new value.
    void restart(ULONG clockSelector) {
        taken.reset();
        (void)closeAll();
        unplugAll();
        DisplayModuleDeviceOptions options;
        options.module.clockSelector = clockSelector;
        startQuiet(18, options);
    }
    // Releases the buffers before the base teardown closes the device.
    void TearDown() override {
        taken.reset();
        ModuleScenario::TearDown();
    }

    const MODULE_BUFFERS& b() const { return taken->buffers(); }
    // By default connects at 9600, switches to 115200 and uses clock selector 16.
    NTSTATUS connect(ULONG initial = 9600, ULONG target = 115200, ULONG selector = 16) {
        return BTDisplayQNConnectToTopboard(device, initial, target, selector, kModuleConnectTimeoutMs, b());
    }
    // KeQueryInterruptTime counts in 100 ns units, so dividing by 10,000 gives milliseconds.
    static ULONGLONG nowMs() { return KeQueryInterruptTime() / 10'000; }

    // The device's record from `first` on as "poll", "out N" (bulk OUT of
    // N bytes) and "req R" for other bridge requests.
    std::vector<std::string> traffic(std::size_t first = 0) const {
        std::vector<std::string> seen;
        const auto all = model->transfers();
        for (std::size_t i = first; i < all.size(); ++i) {
            const usb::Transfer& t = all[i].transfer;
            if (t.type == usb::EndpointType::Bulk && t.endpoint == DisplayModuleDevice::kBulkOut) {
                seen.push_back(fmt::format("out {}", t.out.size()));
            } else if (t.type == usb::EndpointType::Control && (t.setup.bmRequestType & 0x60) == 0x40) {
                seen.push_back(t.setup.bRequest == kBridgeFreeBytes ? std::string("poll")
                                                                    : fmt::format("req {:#x}", t.setup.bRequest));
            }
        }
        return seen;
    }
    std::size_t recordSize() const { return model->transfers().size(); }

    std::unique_ptr<ModuleBuffers> taken;
};

// Checks the full connect sequence, the divisor sent to the module, the second connect that sends
// nothing, and a disconnect that lasts at least 500 ms.
TEST_F(ModuleLink, ConnectSendsTheBridgeRequestsInOrderAndSwitchesBothSidesToTheTargetBaud) {
    ASSERT_EQ(connect(), STATUS_SUCCESS);
    EXPECT_TRUE(connected());
    using R = BridgeRequest;
    // The value field is 16 bits wide, so the target baud goes out as its low half: 115200 is
    // 0x1C200, which is sent as 0xC200.
    EXPECT_EQ(bridgeRequests(), (std::vector<R>{{0x48, 0xDBDB}, {0x49, 0xDBDB}, {0x4A, 9600}, {0x4B, 0}, {0x49, 0},
                                                {0x4C, 0}, {0x4A, USHORT(115200 & 0xFFFF)}, {0x4B, 0}}));
    EXPECT_EQ(model->moduleCommandCodes(), (Bytes{cmd::kProbe, cmd::kSetBaud}));
    // For 115200 on clock selector 16 the set-baud command carries divisor 2092.
    EXPECT_EQ(model->moduleCommands()[1].payload, word(2092));
    EXPECT_EQ(model->moduleBaud(), 115200u);
    EXPECT_EQ(model->bridgeBaud(), 115200u);
    // Already connected: nothing more is sent.
    const std::size_t before = recordSize();
    EXPECT_EQ(connect(), STATUS_SUCCESS);
    EXPECT_EQ(recordSize(), before);

    const ULONGLONG start = nowMs();
    EXPECT_EQ(BTDisplayQNDisconnectFromTopboard(device), STATUS_SUCCESS);
    EXPECT_GE(nowMs() - start, 500u);
    EXPECT_FALSE(connected());
    EXPECT_FALSE(model->loaderLine());
    // The disconnect ends with request 0x48 and value 0, and the emulated loader line goes low.
    EXPECT_EQ(bridgeRequests().back(), (R{0x48, 0}));
}

TEST_F(ModuleLink, AStrayPacketBeforeTheLoadersAnswerStillConnectsInTheFirstAttempt) {
    // Only the first probe is answered by a stray packet before the loader's own answer.
    model->addModuleFault(ModuleAnswerFault::strayFirst(cmd::kProbe, {0x40, 0x99}).at(devices::Occurrence::once()));
    const ULONGLONG start = nowMs();
    ASSERT_EQ(connect(), STATUS_SUCCESS);
    // One attempt: the loader line was never released for a second one,
    // and the connection took far less than an attempt's 250 ms.
    for (const BridgeRequest& r : bridgeRequests()) EXPECT_FALSE(r.request == 0x48 && r.value == 0);
    EXPECT_LT(nowMs() - start, 250u);
    // The probe goes out twice within the same attempt: the stray packet does not count as an
    // answer to the first one.
    EXPECT_EQ(model->moduleCommandCodes(), (Bytes{cmd::kProbe, cmd::kProbe, cmd::kSetBaud}));
}

TEST_F(ModuleLink, AModuleThatNeverAnswersIsTriedFiveTimes) {
    // The module stays silent on every probe, so each attempt fails.
    model->addModuleFault(ModuleAnswerFault::of(cmd::kProbe, ModuleAnswerFault::Kind::Silent));
    EXPECT_EQ(connect(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(connected());
    std::size_t pulses = 0, releases = 0;
    for (const BridgeRequest& r : bridgeRequests()) {
        // Each attempt begins with a pulse (0x49, 0xDBDB), and a release (0x48, 0) separates
        // consecutive attempts, so five attempts give five pulses and four releases.
        pulses += r.request == 0x49 && r.value == 0xDBDB;
        releases += r.request == 0x48 && r.value == 0;
    }
    EXPECT_EQ(pulses, 5u);
    EXPECT_EQ(releases, 4u);
}

TEST_F(ModuleLink, ADeviceGoneEndsTheConnectionAtOnce) {
    // The bridge request on the reset line fails with device gone, and only the first two requests
    // before it appear in the record.
    model->addFault(Match::vendor(kBridgeResetLine), devices::Fault::withStatus(USBD_STATUS_DEVICE_GONE));
    const NTSTATUS status = connect();
    EXPECT_TRUE(IsDeviceGone(status)) << std::hex << status;
    // A device-gone status ends the connect at once, with no further attempt.
    EXPECT_EQ(bridgeRequests(), (std::vector<BridgeRequest>{{0x48, 0xDBDB}, {0x49, 0xDBDB}}));
    EXPECT_FALSE(connected());
}

TEST_F(ModuleLink, ConnectIsRefusedInBulkMode1AndBulkModeChangesAreRefusedWhileConnected) {
    ASSERT_EQ(SetBulkMode(device, 1), STATUS_SUCCESS);
    model->clearRecord();
    // In bulk mode 1 the connect is refused before any bridge request is made.
    EXPECT_EQ(connect(), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(bridgeRequests().empty());
    ASSERT_EQ(SetBulkMode(device, 0), STATUS_SUCCESS);

    ASSERT_EQ(connect(), STATUS_SUCCESS);
    // While the module is connected, a bulk mode change is refused; it is allowed again after the
    // disconnect.
    EXPECT_EQ(SetBulkMode(device, 1), STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(BTDisplayQNDisconnectFromTopboard(device), STATUS_SUCCESS);
    EXPECT_EQ(SetBulkMode(device, 1), STATUS_SUCCESS);
    ASSERT_EQ(SetBulkMode(device, 0), STATUS_SUCCESS);
}

TEST_F(ModuleLink, ASeventyByteFrameGoesOutAs32Then1And32Then1And6EachAfterAFreeSpacePoll) {
    Bytes frame(70);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = UCHAR(i + 1);
    ULONG sent = 0;
    ASSERT_EQ(BTDisplayQNSendDataRespectingBaudRate(device, 1000, frame.data(), 70, &sent), STATUS_SUCCESS);
    EXPECT_EQ(sent, 70u);
    // The first chunk carries 32 frame bytes. Each later chunk is the 0x40 marker followed by up
    // to 32 frame bytes: 32 + (1 + 32) + (1 + 6) carries all 70. Each write comes after its own
    // free-space poll.
    EXPECT_EQ(traffic(), (std::vector<std::string>{"poll", "out 32", "poll", "out 33", "poll", "out 7"}));
    const auto out = bulkOut();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], Bytes(frame.begin(), frame.begin() + 32));
    Bytes second{0x40};
    second.insert(second.end(), frame.begin() + 32, frame.begin() + 64);
    EXPECT_EQ(out[1], second);
    Bytes third{0x40};
    third.insert(third.end(), frame.begin() + 64, frame.end());
    EXPECT_EQ(out[2], third);
}

TEST_F(ModuleLink, TheSendWaitsForRoomCountingTheMarkerAndGivesUpAtItsTimeOut) {
    // Room for 32 but not 33: the second chunk waits until there is more.
    Bytes frame(65, 0x11);
    // The bridge reports room for 32 bytes every time. The second chunk needs 33 because the
    // marker counts, so it waits for the full 1000 ms timeout.
    model->setFreeSpace({32, 0, false});
    ULONG sent = 0;
    const ULONGLONG start = nowMs();
    EXPECT_EQ(BTDisplayQNSendDataRespectingBaudRate(device, 1000, frame.data(), 65, &sent), STATUS_UNSUCCESSFUL);
    EXPECT_GE(nowMs() - start, 1000u);
    // `sent` counts only frame bytes that actually went out: the first 32, with no markers.
    EXPECT_EQ(sent, 32u);
    EXPECT_EQ(bulkOutCount(), 1u);

    // Not enough three times, then enough: sent after four polls.
    model->clearRecord();
    // Per the test's own comment, the first three polls report too little room; the 20-byte frame
    // then fits in a single chunk, so it goes out after the fourth poll.
    model->setFreeSpace({64, 3, false});
    ASSERT_EQ(BTDisplayQNSendDataRespectingBaudRate(device, 1000, frame.data(), 20, &sent), STATUS_SUCCESS);
    EXPECT_EQ(traffic(), (std::vector<std::string>{"poll", "poll", "poll", "poll", "out 20"}));

    // A failing poll ends the send with its status.
    model->clearRecord();
    // A single stalled poll makes the send fail before any bulk write.
    model->addFault(Match::vendor(kBridgeFreeBytes), devices::Fault::stall(), devices::Occurrence::once());
    EXPECT_FALSE(NT_SUCCESS(BTDisplayQNSendDataRespectingBaudRate(device, 1000, frame.data(), 20, &sent)));
    EXPECT_EQ(bulkOutCount(), 0u);
}

TEST_F(ModuleLink, AShortFrameGoesOutAsOneWriteWhenFreeSpaceIsNotChecked) {
    ASSERT_EQ(connect(), STATUS_SUCCESS);
    // With the free-space check off, the command goes out with no poll.
    moduleCaps().checkUartFreeSpace = 0;
    const std::size_t first = recordSize();
    ULONG length = 0;
    ASSERT_EQ(BTDisplayQNSendCommandAndReadResponse(device, 100, kModuleIdentity0, nullptr, 0,
                                                    AnswerAckData(4), b(), &length),
              STATUS_SUCCESS);
    // A command with no payload is a six-byte header plus two CRC bytes, which gives "out 8".
    EXPECT_EQ(traffic(first), (std::vector<std::string>{"out 8"}));
    // AnswerAckData(4) expects a 12-byte answer, and the four identity bytes start at
    // kModuleAnswerDataOffset.
    EXPECT_EQ(length, 12u);
    ULONG identity = 0;
    std::memcpy(&identity, b().answer + kModuleAnswerDataOffset, 4);
    EXPECT_EQ(identity, 0x00510001u);
    // Checked (the product's default), the same frame is polled for first.
    moduleCaps().checkUartFreeSpace = 1;
    const std::size_t second = recordSize();
    ASSERT_EQ(BTDisplayQNSendCommandAndReadResponse(device, 100, kModuleIdentity0, nullptr, 0,
                                                    AnswerAckData(4), b(), &length),
              STATUS_SUCCESS);
    EXPECT_EQ(traffic(second), (std::vector<std::string>{"poll", "out 8"}));
}

TEST_F(ModuleLink, TheBaudDivisorsFollowTheClockSelector) {
    struct Row {
        ULONG selector, baud, divisor;
    };
    const Row rows[] = {{16, 19200, 13317}, {16, 57600, 4375}, {16, 115200, 2092},
                        {32, 19200, 26635}, {32, 57600, 8750}, {32, 115200, 4375}};
    ULONG clock = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("selector {} baud {}", row.selector, row.baud));
        // The device from SetUp handles the selector-16 rows. A restart happens only when the
        // selector changes, and the link connects once per selector.
        if (row.selector != clock) {
            if (clock != 0) restart(row.selector);
            else if (row.selector != 16) restart(row.selector);
            clock = row.selector;
            // Selector 32 connects at 19200 and selector 16 at 9600.
            ASSERT_EQ(connect(row.selector == 32 ? 19200 : 9600, 115200, row.selector), STATUS_SUCCESS);
        }
        // Clears the module record so that the set-baud command is the only command recorded for
        // this row.
        model->clearModuleRecord();
        ASSERT_EQ(BTDisplayQNSetUARTBaudRate(device, 100, row.baud, row.selector, b()), STATUS_SUCCESS);
        ASSERT_EQ(model->moduleCommands().size(), 1u);
        // For the same baud, selector 32 uses about twice the selector-16 divisor: 8750 against
        // 4375 at 57600.
        EXPECT_EQ(model->moduleCommands()[0].payload, word(row.divisor));
        EXPECT_EQ(model->moduleBaud(), row.baud);
        EXPECT_EQ(model->bridgeBaud(), row.baud);
    }
}

TEST_F(ModuleLink, ABaudOutsideTheTableIsRefusedWithoutTrafficAndAWrongReadBackFails) {
    ASSERT_EQ(connect(), STATUS_SUCCESS);
    const std::size_t before = recordSize();
    // 38400 is not in the divisor table, so the request is refused before anything is sent.
    EXPECT_EQ(BTDisplayQNSetUARTBaudRate(device, 100, 38400, 16, b()), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(recordSize(), before);

    // The module reports 57600 back after being asked for 115200; the mismatch fails the call with
    // STATUS_INVALID_DEVICE_STATE.
    model->setReportedBaud(57600);
    EXPECT_EQ(BTDisplayQNSetUARTBaudRate(device, 100, 115200, 16, b()), STATUS_INVALID_DEVICE_STATE);
}

// A wrong command byte fails the exchange as a device-state error. A short answer, a long answer
// or no answer fails it as unsuccessful. A packet not from the module, or one with no UART bytes,
// is skipped and the real answer still matches.
TEST_F(ModuleLink, AnAnswerOverThreePacketsMatchesAndSpoiledAnswersFailAsTheyShould) {
    ASSERT_EQ(connect(), STATUS_SUCCESS);
    using K = ModuleAnswerFault::Kind;
    struct Case {
        const char* name;
        std::optional<ModuleAnswerFault> fault;
        ULONG bytesPerPacket;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"three packets", std::nullopt, 4, STATUS_SUCCESS},
        {"wrong command byte", ModuleAnswerFault::of(cmd::kIdentity2, K::WrongCommand), 0, STATUS_INVALID_DEVICE_STATE},
        {"short", ModuleAnswerFault::of(cmd::kIdentity2, K::Truncated, 9), 0, STATUS_UNSUCCESSFUL},
        {"long", ModuleAnswerFault::of(cmd::kIdentity2, K::Extended, 3), 0, STATUS_UNSUCCESSFUL},
        {"no answer", ModuleAnswerFault::of(cmd::kIdentity2, K::Silent), 0, STATUS_UNSUCCESSFUL},
        {"a packet not from the module first",
         ModuleAnswerFault::strayFirst(cmd::kIdentity2, {0x41, 0x01, 0x71, 0x38, 4, 0, 0, 9, 9, 9, 9, 0, 0}), 0,
         STATUS_SUCCESS},
        {"a module packet without UART bytes first", ModuleAnswerFault::strayFirst(cmd::kIdentity2, {0x40}), 0,
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->clearModuleFaults();
        if (c.fault) model->addModuleFault(*c.fault);
        // At four bytes per packet, the 12-byte answer arrives in three IN packets.
        model->setBytesPerPacket(c.bytesPerPacket);
        // Records the oldest queued IN packet so the number of packets used by the exchange can be
        // measured afterwards.
        const std::uint64_t firstPacket = model->oldestQueuedIn(DisplayModuleDevice::kBulkIn);
        ULONG length = 0;
        const ULONGLONG start = nowMs();
        EXPECT_EQ(BTDisplayQNSendCommandAndReadResponse(device, 100, kModuleIdentity2, nullptr, 0, AnswerAckData(4),
                                                        b(), &length),
                  c.expected);
        // Every case, including silence, ends within the 100 ms timeout plus a 10 ms margin.
        EXPECT_LE(nowMs() - start, 110u);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(length, 12u);
            EXPECT_EQ(Bytes(b().answer, b().answer + 6), (Bytes{0x01, 0x71, 0x38, 4, 0, 0}));
            ULONG identity = 0;
            std::memcpy(&identity, b().answer + kModuleAnswerDataOffset, 4);
            EXPECT_EQ(identity, 0x0000A0B1u);
        }
        if (c.bytesPerPacket == 4) {
            EXPECT_EQ(model->oldestQueuedIn(DisplayModuleDevice::kBulkIn) - firstPacket, 3u);
        }
        // Nothing of an exchange is left for the next one.
        pass(50ms);
    }
    // After the last exchange, the driver has turned capture off.
    EXPECT_EQ(driver()->captureOn, 0);
}

TEST_F(ModuleLink, TheExchangeChecksItsLengthsBeforeSendingAnything) {
    // A complete eight-byte frame, so each call below differs only in the one length it breaks.
    const UCHAR frame[8] = {0x40, 0x71, 0x36, 0, 0, 0, 0, 0};
    const UCHAR mask[2] = {0xFF, 0xFF};
    const UCHAR expected[2] = {1, 0x71};
    UCHAR answer[16];
    ULONG length = 7;
    const std::size_t before = recordSize();
    // A frame length of 0 is refused.
    EXPECT_EQ(BTDisplayQNSendCommandAndAwaitResponseOverBulk(device, 100, frame, 0, answer, 16, 2, &length, mask, 2,
                                                             expected, 2),
              STATUS_INVALID_PARAMETER);
    // With the argument after the answer buffer's size set to 1 instead of 2, the call is refused.
    EXPECT_EQ(BTDisplayQNSendCommandAndAwaitResponseOverBulk(device, 100, frame, 8, answer, 16, 1, &length, mask, 2,
                                                             expected, 2),
              STATUS_INVALID_PARAMETER);
    // A mask length of 0 is refused.
    EXPECT_EQ(BTDisplayQNSendCommandAndAwaitResponseOverBulk(device, 100, frame, 8, answer, 16, 2, &length, mask, 0,
                                                             expected, 2),
              STATUS_INVALID_PARAMETER);
    // Every refusal resets `length` from 7 to 0, and the record shows that nothing was sent.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(recordSize(), before);
}

}  // namespace
