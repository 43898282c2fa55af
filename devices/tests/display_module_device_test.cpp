// The display-module controller on its own: the bridge's requests and
// control lines, the module's loader heard only at its baud, its frames
// checked by CRC and answered by pattern, the store on a NOR flash, the
// answers wrapped into bulk IN packets on the virtual clock, the module's
// answer faults, and the bulk-mode announcement.
#include <gtest/gtest.h>

#include "devices/display_module_device.h"
#include "devices/tests/device_fixture.h"

using namespace std::chrono_literals;
using namespace devices;
using namespace devices::testing;

namespace {

using Bytes = std::vector<UCHAR>;
namespace cmd = module_command;

// The leading 0x40 is the bulk packet's own header and does not cross the UART; the length is 24
// bits, low byte first, and the CRC covers command, length and payload and is appended low byte
// first.
Bytes frame(UCHAR command, const Bytes& payload) {
    const ULONG n = ULONG(payload.size());
    Bytes body{command, UCHAR(n), UCHAR(n >> 8), UCHAR(n >> 16)};
    body.insert(body.end(), payload.begin(), payload.end());
    const USHORT crc = ModuleFrameCrc(body);
    Bytes f{0x40, 0x71};
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(UCHAR(crc));
    f.push_back(UCHAR(crc >> 8));
    return f;
}
// Four bytes, low byte first.
Bytes word(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

class ModuleDevice : public DeviceFixture<DisplayModuleDevice> {
protected:
    // Every test starts with the configuration set.
    void SetUp() override {
        DeviceFixture::SetUp();
        configure();
    }
    // make detaches the previous device before the new one is attached, and the new one is
    // configured again.
    void remake(DisplayModuleDeviceOptions options) {
        make(std::move(options));
        configure();
    }
    std::optional<FakeHostPort::Completion> vendorOut(UCHAR request, USHORT value, USHORT index = 0) {
        return send(controlOut(nextId(), 0x40, request, value, index));
    }
    Bytes vendorIn(UCHAR request, USHORT length) {
        return inData(send(controlIn(nextId(), 0xC0, request, 0, 0, length)));
    }
    // The connection's requests: the module held in its loader, restarted,
    // the bridge at `baud`.
    void holdInLoader(ULONG baud) {
        ASSERT_TRUE(succeeded(vendorOut(bridge_request::kLoaderLine, kBridgeLineAsserted)));
        ASSERT_TRUE(succeeded(vendorOut(bridge_request::kResetLine, kBridgeLineAsserted)));
        // A 32-bit baud is split across wValue (low half) and wIndex (high half): 115200 = 0x1C200
        // goes as 0xC200 and 1.
        ASSERT_TRUE(succeeded(vendorOut(bridge_request::kSetBaud, USHORT(baud), USHORT(baud >> 16))));
        ASSERT_TRUE(succeeded(vendorOut(bridge_request::kResetLine, 0)));
    }
    void out(const Bytes& bytes) { ASSERT_TRUE(succeeded(send(dataOut(nextId(), DisplayModuleDevice::kBulkOut, bytes)))); }
    // Every bulk IN packet queued, with its delay.
    std::vector<FakeHostPort::Completion> drain() {
        std::vector<FakeHostPort::Completion> packets;
        // A bulk IN that completes only later returns no completion, so the loop stops there
        // instead of spinning.
        while (device->queuedIn(DisplayModuleDevice::kBulkIn) > 0) {
            auto c = send(dataIn(nextId(), DisplayModuleDevice::kBulkIn, 64));
            if (!c) break;
            packets.push_back(*c);
        }
        return packets;
    }
    // The UART bytes of every queued packet, the 0x40 of each checked.
    Bytes answer() {
        Bytes bytes;
        for (auto& c : drain()) {
            // Each packet carries the 0x40 header byte, then up to 63 UART bytes.
            EXPECT_EQ(c.result.in.at(0), 0x40);
            bytes.insert(bytes.end(), c.result.in.begin() + 1, c.result.in.end());
        }
        return bytes;
    }
};

TEST_F(ModuleDevice, TheLoaderAnswersTheProbeOnlyAtItsBaudAndWhileHeld) {
    // The bridge at 19200 and the module at 9600 do not hear each other, so the probe goes
    // unanswered.
    holdInLoader(19200);  // the module's clock makes it 9600
    out({0x40, 0x33});
    EXPECT_TRUE(answer().empty());
    holdInLoader(9600);
    out({0x40, 0x33});
    EXPECT_EQ(answer(), (Bytes{0x01}));
    // Releasing the loader line takes the module out of its loader, so the same probe gets no
    // answer.
    ASSERT_TRUE(succeeded(vendorOut(bridge_request::kLoaderLine, 0)));
    out({0x40, 0x33});
    EXPECT_TRUE(answer().empty());
    EXPECT_FALSE(device->moduleInLoader());
}

TEST_F(ModuleDevice, TheUartIsBusyForEveryByteAtItsBaudAndEachTurnaround) {
    holdInLoader(9600);
    const sim::Duration before = device->uartBusyTime();
    const std::uint64_t answersBefore = device->moduleAnswers();
    // 11 frame bytes in, the turnaround, 1 answer byte out; then a probe
    // the module does not hear at another baud: its byte still crosses.
    out(frame(cmd::kSetPosition, word(0)));
    EXPECT_EQ(answer(), (Bytes{0x01}));
    ASSERT_TRUE(succeeded(vendorOut(bridge_request::kSetBaud, USHORT(19200), 0)));
    out({0x40, 0x33});
    EXPECT_TRUE(answer().empty());
    const double ms = std::chrono::duration<double, std::milli>(device->uartBusyTime() - before).count();
    // Ten bits a byte: 12 bytes at 9600 baud take 12.5 ms, the turnaround 1 ms, and the probe's
    // byte at 19200 another 10/19.2 ms.
    EXPECT_NEAR(ms, 12 * 10 / 9.6 + 1 + 10 / 19.2, 0.001);
    // The unheard probe produces no module answer, so only one is counted.
    EXPECT_EQ(device->moduleAnswers() - answersBefore, 1u);
}

TEST_F(ModuleDevice, ASelector32ModuleListensAt19200AndSwitchesByItsDivisorTable) {
    DisplayModuleDeviceOptions options;
    options.module.clockSelector = 32;
    remake(options);
    holdInLoader(19200);
    // For this clock selector divisor 4375 means 115200; with the default clock the same divisor
    // gives 57600, as the 57600 test below shows.
    out(frame(cmd::kSetBaud, word(4375)));
    // The acknowledgement goes out at 19200 before the module switches.
    EXPECT_EQ(answer(), (Bytes{0x01}));  // acknowledged at the old baud
    EXPECT_EQ(device->moduleBaud(), 115200u);
    out(frame(cmd::kIdentity0, {}));
    EXPECT_TRUE(answer().empty());  // the bridge is still at 19200
    ASSERT_TRUE(succeeded(vendorOut(bridge_request::kSetBaud, USHORT(115200 & 0xFFFF), USHORT(115200 >> 16))));
    EXPECT_EQ(vendorIn(bridge_request::kGetBaud, 4), word(115200));
    out(frame(cmd::kIdentity0, {}));
    const Bytes a = answer();
    // Acknowledgement, 0x71, command, a 3-byte length, 4 payload bytes and a 2-byte CRC make 12.
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 6), (Bytes{0x01, 0x71, 0x36, 4, 0, 0}));
}

TEST_F(ModuleDevice, AFrameWithABadCrcIsNotAnswered) {
    holdInLoader(9600);
    Bytes f = frame(cmd::kIdentity1, {});
    // Flipping bits of the CRC's high byte makes the frame fail its check; the module then sends
    // neither an answer nor a refusal, and only the error counter moves.
    f.back() ^= 0x55;
    out(f);
    EXPECT_TRUE(answer().empty());
    EXPECT_EQ(device->moduleCrcErrors(), 1u);
}

TEST_F(ModuleDevice, AStoreReadIsWrappedInPacketsOfMaxPacketLessOneBytesPacedByTheUart) {
    DisplayModuleDeviceOptions options;
    options.module.storeImage = Bytes(4096);
    // Multiplying by the odd 7 keeps every byte within a 256-byte window distinct, so a shifted
    // read would show.
    for (size_t i = 0; i < 4096; ++i) options.module.storeImage[i] = UCHAR(i * 7);
    remake(options);
    holdInLoader(9600);
    out(frame(cmd::kSetPosition, word(0)));
    EXPECT_EQ(answer(), (Bytes{0x01}));
    out(frame(cmd::kRead, word(256)));
    const auto packets = drain();
    // 1 + 1 + 1 + 3 + 256 + 2 = 264 bytes; at 63 per packet that is four full packets and one of
    // 12.
    ASSERT_EQ(packets.size(), 5u);  // 264 bytes, 63 a packet
    Bytes bytes;
    for (auto& p : packets) bytes.insert(bytes.end(), p.result.in.begin() + 1, p.result.in.end());
    ASSERT_EQ(bytes.size(), 264u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{0x01, 0x71, 0x46, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Bytes(bytes.begin() + 6, bytes.begin() + 262), Bytes(options.module.storeImage.begin(), options.module.storeImage.begin() + 256));
    // The answer's CRC covers its command, length and data, from index 2 for 3 + 1 + 256 = 260
    // bytes.
    const USHORT crc = ModuleFrameCrc(std::span<const UCHAR>(bytes.data() + 2, 260));
    EXPECT_EQ(bytes[262] | bytes[263] << 8, crc);
    // 264 bytes at 9600 baud take 275 ms; the last packet comes no sooner.
    EXPECT_GE(packets.back().delay, 275ms);
    EXPECT_LT(packets.front().delay, packets.back().delay);
    // The next read goes on from the position.
    out(frame(cmd::kRead, word(4)));
    const Bytes next = answer();
    ASSERT_EQ(next.size(), 12u);
    EXPECT_EQ(Bytes(next.begin() + 6, next.begin() + 10), Bytes(options.module.storeImage.begin() + 256, options.module.storeImage.begin() + 260));
}

TEST_F(ModuleDevice, WritesFollowNorSemanticsAndTheEraseClearsWholeSectors) {
    device->loadStore(Bytes(16, 0x0F));
    holdInLoader(9600);
    out(frame(cmd::kPrepareWrite, word(1)));
    out(frame(cmd::kSetPosition, word(0)));
    out(frame(cmd::kWrite, Bytes{0xF0, 0xFF, 0x33, 0xFF}));
    // SetPosition and PrepareWrite are each answered 0x01; a write is answered 0x01 and then 0x03.
    EXPECT_EQ(answer(), (Bytes{0x01, 0x01, 0x01, 0x03}));
    const Bytes written = device->store();
    // Each byte becomes old AND new: 0x0F & 0xF0 = 0x00, 0x0F & 0x33 = 0x03, 0xFF leaves 0x0F, and
    // byte 4 is untouched.
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 5), (Bytes{0x00, 0x0F, 0x03, 0x0F, 0x0F}));
    out(frame(cmd::kSetPosition, word(0)));
    out(frame(cmd::kErase, word(1)));
    EXPECT_EQ(answer(), (Bytes{0x01, 0x01, 0x03}));
    // Erasing one sector from position 0 leaves 4096 bytes of 0xFF, not only the 16 that were
    // loaded.
    EXPECT_EQ(device->store(), Bytes(4096, 0xFF));
    // Every command is logged in order, whether or not it carries data.
    EXPECT_EQ(device->moduleCommandCodes(),
              (Bytes{cmd::kPrepareWrite, cmd::kSetPosition, cmd::kWrite, cmd::kSetPosition, cmd::kErase}));
}

TEST_F(ModuleDevice, TheBridgeReportsFreeSpaceStatusAndTheBaudItWasToldToSay) {
    EXPECT_EQ(vendorIn(bridge_request::kStatus, 2), (Bytes{1, 0}));
    device->setBridgeStatus(0);
    EXPECT_EQ(vendorIn(bridge_request::kStatus, 2), (Bytes{0, 0}));
    // With the flag false the second field counts polls that still report 0: two polls read 0, the
    // third reads 40.
    device->setFreeSpace({40, 2, false});
    EXPECT_EQ(vendorIn(bridge_request::kFreeBytes, 4), word(0));
    EXPECT_EQ(vendorIn(bridge_request::kFreeBytes, 4), word(0));
    EXPECT_EQ(vendorIn(bridge_request::kFreeBytes, 4), word(40));
    device->setFreeSpace({40, 0, true});
    // With the flag true, 0 is reported although no such polls are left.
    EXPECT_EQ(vendorIn(bridge_request::kFreeBytes, 4), word(0));
    // All four kFreeBytes polls are counted across both settings.
    EXPECT_EQ(device->freeSpacePolls(), 4u);
    device->setReportedBaud(57600);
    ASSERT_TRUE(succeeded(vendorOut(bridge_request::kSetBaud, USHORT(115200 & 0xFFFF), USHORT(115200 >> 16))));
    // GetBaud returns the baud it was told to report, while bridgeBaud keeps the one actually set.
    EXPECT_EQ(vendorIn(bridge_request::kGetBaud, 4), word(57600));
    EXPECT_EQ(device->bridgeBaud(), 115200u);
}

struct FaultCase {
    const char* name;
    ModuleAnswerFault fault;
    Bytes expected;     // UART bytes of the answer to 0x37
    size_t packets;     // bulk IN packets, strays included
};

TEST_F(ModuleDevice, AnswerFaultsSpoilTheAnswersTheyName) {
    // Twelve bytes with the CRC: acknowledgement, 0x71, command 0x37, 3-byte length 4, then 4
    // payload bytes.
    const Bytes good = {0x01, 0x71, 0x37, 4, 0, 0, 0x04, 0x07, 0x16, 0x20};  // and the CRC
    using K = ModuleAnswerFault::Kind;
    const FaultCase cases[] = {
        {"silent", ModuleAnswerFault::of(cmd::kIdentity1, K::Silent), {}, 0},
        {"refused", ModuleAnswerFault::of(cmd::kIdentity1, K::Refused), {0x00}, 1},
        {"wrong command", ModuleAnswerFault::of(cmd::kIdentity1, K::WrongCommand), {0x01, 0x71, 0x38}, 1},
        {"truncated", ModuleAnswerFault::of(cmd::kIdentity1, K::Truncated, 3), {0x01, 0x71, 0x37}, 1},
        {"extended", ModuleAnswerFault::of(cmd::kIdentity1, K::Extended, 2), {}, 1},
        {"stray first", ModuleAnswerFault::strayFirst(cmd::kIdentity1, {0x40, 0x99}), {}, 2},
        {"other command", ModuleAnswerFault::of(cmd::kIdentity2, K::Silent), good, 1},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device for each case keeps earlier faults from piling up.
        remake({});
        device->addModuleFault(c.fault);
        holdInLoader(9600);
        out(frame(cmd::kIdentity1, {}));
        const auto packets = drain();
        EXPECT_EQ(packets.size(), c.packets);
        Bytes bytes;
        for (auto& p : packets) bytes.insert(bytes.end(), p.result.in.begin() + 1, p.result.in.end());
        // For Extended only the length is checked: 12 + 2.
        if (c.fault.kind == K::Extended) {
            EXPECT_EQ(bytes.size(), 12u + 2u);
        } else if (c.fault.kind == K::StrayFirst) {
            ASSERT_EQ(packets.size(), 2u);
            EXPECT_EQ(packets[0].result.in, (Bytes{0x40, 0x99}));
        } else {
            // Only the overlap is compared, so a short answer is checked against the start of the
            // expected bytes.
            EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + std::min(bytes.size(), c.expected.size())), c.expected);
            // WrongCommand changes a byte but keeps all 12, and a fault on another command leaves
            // the full answer.
            const bool whole = c.fault.kind == K::WrongCommand || c.fault.command != cmd::kIdentity1;
            EXPECT_EQ(bytes.size(), whole ? 12u : c.expected.size());
        }
    }
}

TEST_F(ModuleDevice, AFaultTakesOnlyTheOccurrenceItNames) {
    holdInLoader(9600);
    device->addModuleFault(ModuleAnswerFault::of(cmd::kWrite, ModuleAnswerFault::Kind::Refused).at(Occurrence::nth(3)));
    out(frame(cmd::kSetPosition, word(0)));
    for (int i = 0; i < 4; ++i) out(frame(cmd::kWrite, Bytes(4, UCHAR(i))));
    // SetPosition 0x01, two writes 0x01 0x03, the third refused with a lone 0x00, the fourth 0x01
    // 0x03.
    EXPECT_EQ(answer(), (Bytes{0x01, 0x01, 0x03, 0x01, 0x03, 0x00, 0x01, 0x03}));
    // The refused block is not written; the next one goes where it would have.
    const Bytes store = device->store();
    // The refused write did not advance the position, so the fourth write's 3s sit at offset 8 and
    // 12 to 15 stay 0xFF.
    EXPECT_EQ(Bytes(store.begin(), store.begin() + 16),
              (Bytes{0, 0, 0, 0, 1, 1, 1, 1, 3, 3, 3, 3, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(ModuleDevice, AReadLimitLeavesReadsPastItUnanswered) {
    DisplayModuleDeviceOptions options;
    options.module.readLimit = 512;
    remake(options);
    holdInLoader(9600);
    out(frame(cmd::kSetPosition, word(0)));
    out(frame(cmd::kRead, word(256)));
    out(frame(cmd::kRead, word(256)));
    out(frame(cmd::kRead, word(256)));
    // Two 256-byte reads reach the 512 limit; the third is dropped, leaving one SetPosition
    // acknowledgement and two 264-byte answers.
    EXPECT_EQ(answer().size(), 1u + 2 * 264u);
}

TEST_F(ModuleDevice, SwitchedToBulkMode1TheDeviceAnnouncesItWithAFullPacketStartingWith1) {
    // The announcements are taken in order, one per switch to mode 1; once they run out, the
    // normal one is sent.
    device->setBulkModeAnnouncements({BulkModeAnnouncement::Silent, BulkModeAnnouncement::WrongFirstByte});
    auto setMode = [&](USHORT mode) { ASSERT_TRUE(succeeded(vendorOut(0x51, mode))); };
    setMode(1);
    EXPECT_TRUE(drain().empty());
    setMode(1);
    auto wrong = drain();
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_EQ(wrong[0].result.in.size(), 64u);
    EXPECT_EQ(wrong[0].result.in[0], 2);
    // Switching to mode 0 announces nothing.
    setMode(0);
    EXPECT_TRUE(drain().empty());
    setMode(1);
    auto normal = drain();
    ASSERT_EQ(normal.size(), 1u);
    Bytes expected(64, 0);
    expected[0] = 1;
    EXPECT_EQ(normal[0].result.in, expected);
    EXPECT_EQ(device->bulkMode(), 1u);
    // All three switches to mode 1 are counted, the silent one included.
    EXPECT_EQ(device->bulkModeAnnouncements(), 3u);
}

TEST_F(ModuleDevice, TheFeatureReportSaysModulePresentUnlessConfiguredOtherwise) {
    // HID GET_REPORT (0xA1, request 1); wValue 0x03F2 asks for feature report (type 3) with ID
    // 0xF2.
    auto report = [&] { return inData(send(controlIn(nextId(), 0xA1, 0x01, 0x03F2, 0, 64))); };
    Bytes r = report();
    ASSERT_EQ(r.size(), 64u);
    // Bit 0 of byte 19 is clear by default and set by moduleReportFlags = 1.
    EXPECT_EQ(r[19] & 1, 0);
    DisplayModuleDeviceOptions options;
    options.moduleReportFlags = 1;
    remake(options);
    EXPECT_EQ(report().at(19) & 1, 1);
}

// The loader's update commands: each taken with its answer and kept; 0x47
// checks the programmed image against the CRC it was told, 0x4A starts it.
TEST_F(ModuleDevice, TheLoaderTakesTheUpdateCommandsAndChecksTheImageItWasTold) {
    holdInLoader(9600);
    const Bytes image = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    out(frame(cmd::kSessionKey, word(0xCAFE)));
    out(frame(cmd::kFlashClock, word(8000000)));
    out(frame(cmd::kFlashOpcodes, Bytes{5, 6, 0x20, 0x52, 0x60, 0xB9, 0xAB, 1}));
    out(frame(cmd::kConfigWordA, word(0x10000000)));
    out(frame(cmd::kConfigWordB, word(0x100000D4)));
    out(frame(cmd::kImageLength, word(8)));
    // The image CRC is computed with the same function as the frame CRC and sent as a 32-bit word.
    out(frame(cmd::kImageCrc, word(ModuleFrameCrc(image))));
    out(frame(cmd::kImageStart, word(0x1100)));
    // Each of the eight settings is answered 0x01 and then 0x03.
    EXPECT_EQ(answer(), (Bytes{1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3}));
    // Nothing programmed yet: the check refuses.
    out(frame(cmd::kVerifyImage, {}));
    EXPECT_EQ(answer(), (Bytes{0x00}));
    out(frame(cmd::kSetPosition, word(0x1100)));
    out(frame(cmd::kWrite, image));
    out(frame(cmd::kVerifyImage, {}));
    out(frame(cmd::kStartImage, {}));
    // SetPosition 0x01, write 0x01 0x03, the verification 0x01 0x03, the start a lone 0x01.
    EXPECT_EQ(answer(), (Bytes{0x01, 0x01, 0x03, 0x01, 0x03, 0x01}));
    const ModuleLoaderUpdateState state = device->loaderUpdate();
    EXPECT_EQ(state.sessionKey, 0xCAFEu);
    EXPECT_EQ(state.flashClock, 8000000u);
    EXPECT_EQ(state.flashOpcodes, (std::array<UCHAR, 8>{5, 6, 0x20, 0x52, 0x60, 0xB9, 0xAB, 1}));
    EXPECT_EQ(state.configWordA, 0x10000000u);
    EXPECT_EQ(state.configWordB, 0x100000D4u);
    EXPECT_EQ(state.imageLength, 8u);
    EXPECT_EQ(state.imageStart, 0x1100u);
    EXPECT_EQ(state.refusedVerifications, 1u);
    EXPECT_EQ(state.verifications, 1u);
    EXPECT_EQ(state.starts, 1u);
    EXPECT_EQ(device->firmwareBytesProgrammed(), 8u);
}

// With its own erase, 0x40 clears the sectors from 0x10000 to the image's
// end; without it, they keep what they held.
TEST_F(ModuleDevice, TheLoaderErasesPast0x10000ByItselfOnlyWhenMadeTo) {
    for (bool own : {false, true}) {
        DisplayModuleDeviceOptions options;
        options.module.update.eraseImageTail = own;
        remake(options);
        device->loadModuleFlash(0x10000, Bytes(0x3000, 0x00));
        holdInLoader(9600);
        // Starting at 0x1100, this length ends at 0x11001, one byte into the second 4096-byte
        // sector above 0x10000, so the sectors at 0x10000 and 0x11000 are the two erased.
        out(frame(cmd::kImageLength, word(0x10000 - 0x1100 + 0x1001)));
        out(frame(cmd::kImageStart, word(0x1100)));
        EXPECT_EQ(answer(), (Bytes{1, 3, 1, 3}));
        EXPECT_EQ(device->moduleFlash(0x10000, 0x2000), Bytes(0x2000, own ? 0xFF : 0x00)) << own;
        // The sector at 0x12000 lies past the image and keeps its zeros either way.
        EXPECT_EQ(device->moduleFlash(0x12000, 4), Bytes(4, 0x00)) << own;
        EXPECT_EQ(device->loaderUpdate().sectorsErasedByItself, own ? 2u : 0u);
    }
}

// A module deaf above 57600 switches to 115200 and then hears nothing.
TEST_F(ModuleDevice, AModuleReachableOnlyAt57600IsDeafAt115200) {
    DisplayModuleDeviceOptions options;
    options.module.highestBaud = 57600;
    remake(options);
    for (ULONG baud : {115200u, 57600u}) {
        // Each pass restarts the module, which hears 9600 again, as the acknowledgement on the
        // second pass shows.
        holdInLoader(9600);
        // With this module's clock 2092 selects 115200 and 4375 selects 57600; the switch is
        // acknowledged at 9600 even when the new baud is too high.
        out(frame(cmd::kSetBaud, word(baud == 115200 ? 2092 : 4375)));
        EXPECT_EQ(answer(), (Bytes{0x01}));
        ASSERT_TRUE(succeeded(vendorOut(bridge_request::kSetBaud, USHORT(baud), USHORT(baud >> 16))));
        out(frame(cmd::kIdentity0, {}));
        EXPECT_EQ(answer().empty(), baud == 115200) << baud;
    }
}

// A fault tied to an address takes only the write there.
TEST_F(ModuleDevice, AWriteFaultAtAnAddressTakesOnlyTheWriteThere) {
    // The fault fires only for a write at 0x2004, and once: the first write at 0x2000 is
    // untouched.
    device->addModuleFault(ModuleAnswerFault::of(cmd::kWrite, ModuleAnswerFault::Kind::Silent).atPosition(0x2004).at(Occurrence::once()));
    holdInLoader(9600);
    out(frame(cmd::kSetPosition, word(0x2000)));
    out(frame(cmd::kWrite, word(1)));
    out(frame(cmd::kWrite, word(2)));
    out(frame(cmd::kWrite, word(3)));
    // The second write went unanswered and was not carried out: the third
    // one, at the same address, is answered.
    EXPECT_EQ(answer(), (Bytes{0x01, 0x01, 0x03, 0x01, 0x03}));
    // word() writes low byte first, so each 32-bit value shows as the value and three zeros; 3
    // sits at 0x2004 where the silent write of 2 would have gone.
    EXPECT_EQ(device->moduleFlash(0x2000, 8), (Bytes{1, 0, 0, 0, 3, 0, 0, 0}));
}

}  // namespace
