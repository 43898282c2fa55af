// Classic firmware updates end to end: an application's update request
// through the driver's sequential queue to the emulated classic controller,
// whose flash and EEPROM take the frames. Whole updates of three products
// leave the flash equal to the image (padded where the product wants it)
// and the checksum stored and read back; each refusal and failure gives its
// result code, status and event, leaves the bootloader as the rules say
// and keeps no pool.
#include "kx7bulk/update/classic_update.h"

#include "kx7bulk/transport/bulk_buffers.h"
#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/update/classic_erase.h"
#include "kx7bulk/update/firmware_file.h"
#include "kx7bulk/update/firmware_update.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "kx7bulk/tests/update_scenario_fixture.h"
#include "platform/kernel/pool.h"

namespace {

using namespace update_scenario;
using namespace std::chrono_literals;
using devices::ClassicBootloaderDevice;

constexpr UCHAR kEnter = ClassicBootloaderDevice::kEnter;
constexpr UCHAR kWrite = ClassicBootloaderDevice::kWriteFlash;
constexpr UCHAR kWriteEeprom = ClassicBootloaderDevice::kWriteEeprom;
constexpr UCHAR kExit = ClassicBootloaderDevice::kExit;
constexpr UCHAR kRead = ClassicBootloaderDevice::kReadMemory;

// A classic product as its device describes itself.
struct ClassicProduct {
    const char* name;
    ULONG code;
    FileIdentity identity;
    ULONG answerLength;
    ULONG writeBlock;
    bool bootloaderAtStart;
};

constexpr ClassicProduct kCode1{"code 1", 1, {2, 1, nullptr}, 12, 8, false};
constexpr ClassicProduct kCode2{"code 2", 2, {2, 2, nullptr}, 0x24, 0x20, true};
constexpr ClassicProduct kCode9{"code 9", 9, {5, 2, "PIC "}, 12, 8, false};

constexpr ULONG kChecksumWord = 0x00A1B2C3;

class ClassicUpdateScenario : public UpdateScenario {
protected:
    void plug(const ClassicProduct& product) {
        devices::ClassicBootloaderOptions options;
        options.answerLength = product.answerLength;
        options.flashWriteBlock = product.writeBlock;
        options.eepromBase = 0x8000;
        options.startInBootloader = product.bootloaderAtStart;
        plugClassicProduct(product.code, options);
        if (product.bootloaderAtStart) {
            // As the device's start does for these products.
            ASSERT_EQ(kx7bulk::EnterBootloader(device), STATUS_SUCCESS);
        }
        classic->clearRecord();
        machine.kernel().eventLog().clear();
    }

    // The application area, filled with an old image the update replaces.
    void fillOldImage() {
        const Bytes old = pattern(caps().flashEndAddress - caps().appStartAddress + 1, 99);
        classic->poke(USHORT(caps().appStartAddress), old);
    }

    Bytes applicationArea() { return deviceBytes(caps().appStartAddress, caps().flashEndAddress); }

    // Code 1 holding an old image, and a file of a whole new one stored.
    struct Images {
        Bytes old;
        Bytes payload;
    };
    Images plugOverOldImage(ULONG seed) {
        plug(kCode1);
        fillOldImage();
        Images images{applicationArea(), pattern(4096, seed)};
        storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, images.payload));
        return images;
    }
    // The area holds the new image's first `newBytes` and the old one from
    // `oldFrom` on. Reads the device only, which outlives the driver's.
    void expectNewThenOld(const Images& images, size_t newBytes, size_t oldFrom) {
        const Bytes area = classic->peek(0x1000, images.old.size());
        EXPECT_EQ(Bytes(area.begin(), area.begin() + newBytes),
                  Bytes(images.payload.begin(), images.payload.begin() + newBytes));
        EXPECT_EQ(Bytes(area.begin() + oldFrom, area.end()), Bytes(images.old.begin() + oldFrom, images.old.end()));
    }

    // What the area holds after a padded update with `payload`.
    Bytes padded(const Bytes& payload) {
        Bytes area(caps().flashEndAddress - caps().appStartAddress + 1, caps().flashFillByte);
        std::copy(payload.begin(), payload.end(), area.begin());
        return area;
    }

    // Every frame sent after the first exit frame is an exit frame, and
    // there are twenty of them.
    void expectLeftOnce() {
        const auto sent = commands();
        const auto first = std::find(sent.begin(), sent.end(), kExit);
        ASSERT_NE(first, sent.end());
        EXPECT_EQ(std::vector<UCHAR>(first, sent.end()), std::vector<UCHAR>(20, kExit));
        EXPECT_FALSE(classic->inBootloader());
        EXPECT_EQ(fdo()->inBootloader, 0);
    }

    void expectCountersAtRest(LONG successes) {
        EXPECT_EQ(fdo()->firmwareOperations, 0);
        EXPECT_EQ(fdo()->successfulUpdates, successes);
    }

    void expectEvent(ULONG messageId, const std::string& insertion) {
        const auto events = updateEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].messageId, messageId);
        EXPECT_EQ(events[0].strings, std::vector<std::string>{insertion});
    }
};

// --- Whole updates -------------------------------------------------------

class ClassicWholeUpdate : public ClassicUpdateScenario,
                           public ::testing::WithParamInterface<ClassicProduct> {};

TEST_P(ClassicWholeUpdate, TheFlashTakesTheImageAndTheChecksumIsStoredAndReadBack) {
    const ClassicProduct& product = GetParam();
    plug(product);
    fillOldImage();
    const Bytes below = deviceBytes(caps().flashStartAddress, caps().appStartAddress - 1);
    const ULONG area = caps().flashEndAddress - caps().appStartAddress + 1;
    const Bytes payload = pattern(area - 3 * product.writeBlock - 5, product.code);
    storeFirmware(firmwareFile(product.identity, kChecksumWord, payload));

    const sim::Time start = machine.now();
    const Outcome outcome = update();
    const double ms = msSince(start);

    EXPECT_EQ(outcome.requestStatus, STATUS_SUCCESS);
    EXPECT_EQ(outcome.operationStatus, STATUS_SUCCESS);
    EXPECT_EQ(outcome.result, 0u);
    // The whole area: these products pad the image with their fill byte.
    ASSERT_TRUE(caps().padImage);
    EXPECT_EQ(applicationArea(), padded(payload));
    EXPECT_EQ(deviceBytes(caps().flashStartAddress, caps().appStartAddress - 1), below);
    EXPECT_EQ(countOf(kWrite), area / product.writeBlock);
    EXPECT_EQ(countOf(kEnter), product.bootloaderAtStart ? 0u : 1u);
    // The checksum word's first three bytes, then read back from there.
    EXPECT_EQ(deviceBytes(caps().checksumAddress, caps().checksumAddress + 2), (Bytes{0xC3, 0xB2, 0xA1}));
    const auto frames = classic->frames();
    const auto eeprom = std::find_if(frames.begin(), frames.end(), [](const Bytes& f) { return f[1] == kWriteEeprom; });
    ASSERT_NE(eeprom, frames.end());
    const auto readBack = std::find_if(eeprom, frames.end(), [](const Bytes& f) { return f[1] == kRead; });
    ASSERT_NE(readBack, frames.end());
    EXPECT_EQ(USHORT((*readBack)[2] | (*readBack)[3] << 8), USHORT(caps().checksumAddress));
    expectLeftOnce();
    // The firmware version as the new image holds it (big-endian word).
    const Bytes version = deviceBytes(caps().firmwareVersionAddress, caps().firmwareVersionAddress + 1);
    EXPECT_EQ(caps().firmwareVersion, ULONG(version[0] << 8 | version[1]));
    expectCountersAtRest(1);
    expectEvent(kx7bulk::kEventUpdateSucceeded, "Code:0 status:0");
    RecordProperty("virtual_ms", std::to_string(ms));
    // Bus time and programming: each frame is a round trip of about a
    // millisecond, never a retry.
    EXPECT_EQ(countOf(kWrite) * product.writeBlock, area);
    EXPECT_GT(ms, double(area / product.writeBlock) * 0.8);
}

INSTANTIATE_TEST_SUITE_P(Products, ClassicWholeUpdate, ::testing::Values(kCode1, kCode2, kCode9),
                         [](const auto& info) { return "code" + std::to_string(info.param.code); });

TEST_F(ClassicUpdateScenario, AHundredBytePayloadIsPaddedToTheWholeAreaOrWrittenAloneWithoutPadding) {
    plug(kCode1);
    const Bytes payload = pattern(100, 5);
    storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, payload));
    EXPECT_EQ(update().result, 0u);
    EXPECT_EQ(countOf(kWrite), 4096u / 8);
    EXPECT_EQ(applicationArea(), padded(payload));

    // The same product told not to pad: thirteen frames, the last one short
    // of a whole block.
    classic->clearRecord();
    fdo()->caps.padImage = 0;
    fillOldImage();
    EXPECT_EQ(update().result, 0u);
    EXPECT_EQ(countOf(kWrite), 13u);
    EXPECT_EQ(deviceBytes(0x1000, 0x1000 + 99), payload);
    const auto frames = classic->frames();
    const auto last = std::find_if(frames.rbegin(), frames.rend(), [](const Bytes& f) { return f[1] == kWrite; });
    EXPECT_EQ(USHORT((*last)[2] | (*last)[3] << 8), 0x1060);
    expectCountersAtRest(2);
}

TEST_F(ClassicUpdateScenario, WhileAnUpdateRunsTheFirmwareOperationCounterRefusesABulkModeChange) {
    plug(kCode1);
    storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, pattern(4096, 14)));
    LONG during = -1;
    NTSTATUS modeChange = STATUS_PENDING;
    machine.spawn("mode change", [&] {
        LARGE_INTEGER pause = kt::relative(100ms);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        during = fdo()->firmwareOperations;
        modeChange = kx7bulk::SetBulkMode(device, 1);
    });
    EXPECT_EQ(update().result, 0u);
    machine.settle();
    EXPECT_EQ(during, 1);
    EXPECT_EQ(modeChange, STATUS_INVALID_DEVICE_REQUEST);
    expectCountersAtRest(1);
}

// --- Refusals before the device is touched -------------------------------

TEST(ClassicHeaderMatch, EachFamilyVariantAndTagIsForItsProducts) {
    struct Case {
        ULONG family, variant;
        const char* tag;
        ULONG product;
        ULONG result;
    };
    const Case cases[] = {
        {2, 1, nullptr, 1, 0},    {2, 1, nullptr, 2, 10},   {2, 2, nullptr, 2, 0},   {2, 2, nullptr, 1, 10},
        {2, 3, nullptr, 1, 0},    {2, 3, nullptr, 9, 0},    {2, 3, nullptr, 28, 0},  {2, 0, nullptr, 4, 0},
        {3, 1, nullptr, 3, 0},    {3, 1, nullptr, 1, 10},   {3, 2, nullptr, 3, 10},  {4, 1, nullptr, 4, 0},
        {4, 2, nullptr, 4, 10},   {5, 1, "PIC ", 5, 0},     {5, 1, "PICM", 5, 10},   {5, 1, nullptr, 5, 10},
        {5, 2, "PIC ", 9, 0},     {5, 2, "PIC ", 5, 10},    {5, 3, "PIC ", 22, 0},   {5, 4, "PICM", 27, 0},
        {5, 4, "PIC ", 27, 10},   {5, 5, "PICM", 28, 0},    {5, 6, "PICM", 28, 10},  {6, 1, nullptr, 1, 9},
        {1, 1, nullptr, 1, 9},    {8, 3, "LPCU", 23, 9},
    };
    for (const Case& c : cases) {
        firmware::FIRMWARE_FILE_HEADER header{};
        header.family = c.family;
        header.variant = c.variant;
        if (c.tag != nullptr) std::memcpy(header.processorTag, c.tag, 4);
        EXPECT_EQ(kx7bulk::MatchClassicFirmwareHeader(header, c.product), c.result)
            << "family " << c.family << " variant " << c.variant << " product " << c.product;
    }
}

TEST_F(ClassicUpdateScenario, RefusedFilesTouchNothingAndAreLoggedByTheirStatus) {
    plug(kCode1);
    struct Case {
        const char* what;
        Bytes file;  // empty: no file
        NTSTATUS status;
        ULONG result;
    };
    Bytes badSum = firmwareFile(kCode1.identity, 0, pattern(64, 1));
    badSum.back() ^= 1;
    Bytes badMagic = firmwareFile(kCode1.identity, 0, pattern(64, 1));
    badMagic[3] = 'X';
    const Case cases[] = {
        {"another product's file", firmwareFile({5, 2, "PIC "}, 0, pattern(64, 1)), STATUS_SUCCESS, 10},
        {"an unknown family", firmwareFile({6, 1, nullptr}, 0, pattern(64, 1)), STATUS_SUCCESS, 9},
        {"a header alone", firmwareFile(kCode1.identity, 0, {}), STATUS_SUCCESS, 6},
        {"one byte more than the area", firmwareFile(kCode1.identity, 0, pattern(4097, 1)), STATUS_SUCCESS, 6},
        {"a wrong checksum", badSum, STATUS_SUCCESS, 11},
        {"not a firmware file", badMagic, STATUS_INVALID_PARAMETER, 7},
        {"no file", {}, STATUS_OBJECT_NAME_NOT_FOUND, 2},
    };
    const Bytes before = applicationArea();
    for (const Case& c : cases) {
        machine.kernel().eventLog().clear();
        if (!c.file.empty()) storeFirmware(c.file);
        const Outcome outcome = update(c.file.empty() ? u"\\??\\C:\\missing.bin" : kFirmwarePath);
        EXPECT_EQ(outcome.requestStatus, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(outcome.operationStatus, c.status) << c.what;
        EXPECT_EQ(outcome.result, c.result) << c.what;
        // The status alone picks the event: a refusal with a success status
        // is the success event carrying its result code.
        const auto events = updateEvents();
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(events[0].messageId, NT_SUCCESS(c.status) ? kx7bulk::kEventUpdateSucceeded
                                                             : kx7bulk::kEventUpdateFailed)
            << c.what;
        EXPECT_EQ(events[0].strings[0], fmt::format("Code:{:x} status:{:x}", c.result, ULONG(c.status))) << c.what;
    }
    EXPECT_TRUE(classic->frames().empty());
    EXPECT_EQ(applicationArea(), before);
    expectCountersAtRest(0);
}

TEST_F(ClassicUpdateScenario, TheEventTextsNameTheDeviceAndCarryCodeAndStatus) {
    plug(kCode1);
    storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, pattern(64, 2)));
    ASSERT_EQ(update().result, 0u);
    auto events = updateEvents();
    ASSERT_EQ(events.size(), 1u);
    const std::string device = events[0].source;
    EXPECT_EQ(events[0].text, "IOCTL Bulk Update succeeded for device " + device + ", Results:Code:0 status:0.");

    machine.kernel().eventLog().clear();
    classic->answerFaults().setStanding(devices::AnswerFault::noAnswer());
    ASSERT_EQ(update().result, 12u);
    events = updateEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text,
              "UpdateDeviceFirmware failure for device " + device + ", Results:Code:c status:c0000001.");
}

// --- Failures on the device ----------------------------------------------

TEST_F(ClassicUpdateScenario, AFailedEntryEndsWithTwelveAndTheBootloaderIsNotLeft) {
    plug(kCode1);
    storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, pattern(64, 3)));
    classic->answerFaults().setStanding(devices::AnswerFault::noAnswer());
    const sim::Time start = machine.now();
    const Outcome outcome = update();
    EXPECT_EQ(outcome.result, 12u);
    EXPECT_EQ(outcome.operationStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(commands(), std::vector<UCHAR>(20, kEnter));  // twenty attempts, no write, no exit
    EXPECT_GE(msSince(start), 20000.0);
    expectCountersAtRest(0);
    expectEvent(kx7bulk::kEventUpdateFailed, "Code:c status:c0000001");
}

TEST_F(ClassicUpdateScenario, AWriteTheFlashRefusesEndsWithThirteenAndTheBootloaderIsStillLeft) {
    const Images images = plugOverOldImage(4);
    classic->flashProgramming().refuseWritesFrom(0x1100);
    const Outcome outcome = update();
    EXPECT_EQ(outcome.result, 13u);
    EXPECT_EQ(outcome.operationStatus, STATUS_UNSUCCESSFUL);
    // Up to the refused frame the new image, from it on the old one.
    expectNewThenOld(images, 0x100, 0x100);
    EXPECT_EQ(countOf(kWrite), 0x100u / 8 + 20);  // the refused frame tried twenty times
    EXPECT_EQ(countOf(kWriteEeprom), 0u);        // no checksum for a failed image
    expectLeftOnce();
    expectCountersAtRest(0);
    expectEvent(kx7bulk::kEventUpdateFailed, "Code:d status:c0000001");
}

TEST_F(ClassicUpdateScenario, ARefusalTheNextAttemptGetsPastCostsOneRetry) {
    plug(kCode1);
    const Bytes payload = pattern(4096, 6);
    storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, payload));
    classic->flashProgramming().refuseWritesFrom(0x1800, 1);
    EXPECT_EQ(update().result, 0u);
    EXPECT_EQ(applicationArea(), payload);
    EXPECT_EQ(countOf(kWrite), 4096u / 8 + 1);
}

TEST_F(ClassicUpdateScenario, AFrameTheDeviceTakesShortEndsWithFourteenAndAFailureStatus) {
    const Images images = plugOverOldImage(7);
    // The frame to 0x1200 ends after 9 of its 12 bytes: 5 data bytes.
    classic->flashProgramming().takeShort(0x1200, 9);
    const Outcome outcome = update();
    EXPECT_EQ(outcome.result, 14u);
    // A frame that wrote less than it carried is a failure, not a success
    // with a code.
    EXPECT_EQ(outcome.operationStatus, STATUS_UNSUCCESSFUL);
    // Its five data bytes went in; the rest of the row was erased.
    expectNewThenOld(images, 0x205, 0x240);
    EXPECT_EQ(deviceBytes(0x1205, 0x123F), Bytes(0x3B, 0xFF));
    EXPECT_EQ(countOf(kWrite), 0x200u / 8 + 1);
    expectLeftOnce();
    expectCountersAtRest(0);
    expectEvent(kx7bulk::kEventUpdateFailed, "Code:e status:c0000001");
}

TEST_F(ClassicUpdateScenario, AChecksumThatCannotBeStoredEndsWithFifteen) {
    plug(kCode1);
    storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, pattern(64, 8)));
    // Every EEPROM frame is answered with a status the bootloader does not accept.
    classic->addFault(devices::Match::endpointAddress(transport_scenario::kOut), devices::Fault::stall(),
                      devices::Occurrence::fromNth(4096 / 8 + 2));
    const Outcome outcome = update();
    EXPECT_EQ(outcome.result, 15u);
    EXPECT_FALSE(NT_SUCCESS(outcome.operationStatus));
    expectCountersAtRest(0);
}

TEST_F(ClassicUpdateScenario, ADeviceProgrammingSlowerThanTheAnswerBudgetFailsWithThirteen) {
    plug(kCode1);
    storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, pattern(64, 9)));
    devices::ClassicFlashTiming slow;
    slow.programBlock = 6s;  // twenty answer waits of 250 ms are over first
    classic->flashProgramming().setTiming(slow);
    const sim::Time start = machine.now();
    const Outcome outcome = update();
    EXPECT_EQ(outcome.result, 13u);
    EXPECT_EQ(outcome.operationStatus, STATUS_UNSUCCESSFUL);
    EXPECT_GE(msSince(start), 20 * 250.0);
    // Only the first frame was read; the device was busy with it for the
    // other attempts, and still is for the exit frames, which it never hears.
    EXPECT_EQ(classic->flashProgramming().blocksProgrammed(), 1u);
    EXPECT_EQ(countOf(kWrite), 20u);
    EXPECT_EQ(countOf(kExit), 20u);
    EXPECT_EQ(fdo()->inBootloader, 0);
    EXPECT_TRUE(classic->inBootloader());
    expectCountersAtRest(0);
}

TEST_F(ClassicUpdateScenario, NoTransferSizeIsRefusedWithEighteenBeforeAnythingIsSent) {
    plug(kCode1);
    storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, pattern(64, 10)));
    for (auto zero : {&BASIC_DEVICE_CAPS::flashMaxTransfer, &BASIC_DEVICE_CAPS::flashAddressUnit}) {
        const BASIC_DEVICE_CAPS saved = caps();
        fdo()->caps.*zero = 0;
        machine.kernel().eventLog().clear();
        EXPECT_EQ(update().result, 18u);
        EXPECT_EQ(erase().result, 18u);
        fdo()->caps = saved;
        expectEvent(kx7bulk::kEventUpdateSucceeded, "Code:12 status:0");
    }
    EXPECT_TRUE(classic->frames().empty());
    expectCountersAtRest(0);
}

TEST_F(ClassicUpdateScenario, AnAllocationThatFailsEndsTheUpdateAndKeepsNothing) {
    plug(kCode1);
    storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, pattern(64, 11)));
    struct Case {
        const char* what;
        ULONG tag;
        std::uint64_t nth;
        ULONG result;
        bool entered;
    };
    const Case cases[] = {
        {"the file buffer", kx7bulk::kFirmwareBufferTag, 1, 4, false},
        // Any failure of the whole-file check is 11, its copy's allocation too.
        {"the checksum's copy", kx7bulk::kFirmwareBufferTag, 2, 11, false},
        {"the padded image", kx7bulk::kFirmwareBufferTag, 3, 4, false},
        {"the frame buffer of the entry", kx7bulk::kBulkPoolTag, 1, 12, false},
        {"a frame buffer in the write loop", kx7bulk::kBulkPoolTag, 40, 13, true},
    };
    km::Pool& pool = machine.kernel().pool();
    for (const Case& c : cases) {
        classic->clearRecord();
        // The file and image buffers are the update's own; frame buffers
        // come from the device's lookaside list and count as references.
        const auto live = pool.counters(kx7bulk::kFirmwareBufferTag).liveCount;
        pool.failNth(c.tag, c.nth);
        const Outcome outcome = update();
        pool.clearFaults();
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_FALSE(NT_SUCCESS(outcome.operationStatus)) << c.what;
        EXPECT_EQ(pool.counters(kx7bulk::kFirmwareBufferTag).liveCount, live) << c.what;
        EXPECT_EQ(kx7bulk::BulkReferences(fdo()), fdo()->captureFree.count + fdo()->captureFilled.count) << c.what;
        EXPECT_EQ(countOf(kExit), c.entered ? 20u : 0u) << c.what;
        expectCountersAtRest(0);
    }
    EXPECT_EQ(update().result, 0u);  // nothing was lost on the way
}

// --- The dispatch --------------------------------------------------------

TEST_F(ClassicUpdateScenario, TheDispatchPicksThePathByWhatTheDeviceIs) {
    plug(kCode1);
    storeFirmware(firmwareFile(kCode1.identity, kChecksumWord, pattern(64, 12)));
    struct Case {
        const char* what;
        void (*edit)(BASIC_DEVICE_CAPS&);
        NTSTATUS status;
        ULONG result;
        bool event;
        ULONG eventId = kx7bulk::kEventUpdateSucceeded;
    };
    const Case cases[] = {
        {"no firmware updates", [](BASIC_DEVICE_CAPS& c) { c.firmwareUpdateSupported = 0; }, STATUS_SUCCESS, 0x400031,
         false},
        {"no bulk bootloader", [](BASIC_DEVICE_CAPS& c) { c.bulkBootloader = 0; }, STATUS_SUCCESS, 9, true},
        // The module update finds no module link on this device (its
        // detection gets no answer) and logs its failure.
        {"a display module served by its own update",
         [](BASIC_DEVICE_CAPS& c) {
             c.btDisplayModule = 1;
             c.btModuleCaps->moduleServiceEnabled = 1;
         },
         STATUS_SUCCESS, 0x40004E, true, kx7bulk::kEventUpdateFailed},
    };
    for (const Case& c : cases) {
        machine.kernel().eventLog().clear();
        const BASIC_DEVICE_CAPS saved = caps();
        const BT_MODULE_CAPS module = *saved.btModuleCaps;
        c.edit(fdo()->caps);
        const Outcome outcome = update();
        fdo()->caps = saved;
        *fdo()->caps.btModuleCaps = module;
        EXPECT_EQ(outcome.operationStatus, c.status) << c.what;
        EXPECT_EQ(outcome.result, c.result) << c.what;
        const auto events = updateEvents();
        EXPECT_EQ(events.size(), c.event ? 1u : 0u) << c.what;
        if (c.event) {
            EXPECT_EQ(events[0].messageId, c.eventId) << c.what;
        }
    }
    EXPECT_TRUE(classic->frames().empty());

    // The second update family's update and erase send no classic frame
    // and answer in their own codes.
    fdo()->caps.txUpdateFamily = 1;
    const Outcome updated = update();
    const Outcome erased = erase();
    fdo()->caps.txUpdateFamily = 0;
    EXPECT_EQ(updated.result & 0xFFFF00u, 0x400000u);
    EXPECT_EQ(erased.result & 0xFFFF00u, 0x400000u);
    EXPECT_TRUE(classic->frames().empty());
    expectCountersAtRest(0);
}

// --- Erase ---------------------------------------------------------------

TEST_F(ClassicUpdateScenario, TheEraseFillsTheApplicationAreaAndLeavesTheBootloader) {
    plug(kCode1);
    fillOldImage();
    const Bytes below = deviceBytes(0, 0xFFF);
    const Outcome outcome = erase(true);
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(outcome.operationStatus, STATUS_SUCCESS);
    EXPECT_EQ(applicationArea(), Bytes(4096, 0xFF));
    EXPECT_EQ(deviceBytes(0, 0xFFF), below);
    EXPECT_EQ(countOf(kWrite), 512u);
    // Frame addresses advance by a block from the application's start.
    const auto frames = classic->frames();
    USHORT expected = 0x1000;
    for (const Bytes& frame : frames) {
        if (frame[1] != kWrite) continue;
        EXPECT_EQ(USHORT(frame[2] | frame[3] << 8), expected);
        expected += 8;
    }
    expectLeftOnce();
    EXPECT_TRUE(updateEvents().empty());
    expectCountersAtRest(0);
}

TEST_F(ClassicUpdateScenario, EraseFailuresGiveTheirCodesAndKeepNothing) {
    plug(kCode1);
    km::Pool& pool = machine.kernel().pool();
    pool.failNth(kx7bulk::kClassicEraseBufferTag, 1);
    Outcome outcome = erase();
    pool.clearFaults();
    EXPECT_EQ(outcome.result, 4u);
    EXPECT_TRUE(classic->frames().empty());

    classic->flashProgramming().refuseWritesFrom(0x1400);
    outcome = erase();
    EXPECT_EQ(outcome.result, 13u);
    expectLeftOnce();
    classic->flashProgramming().clearFaults();

    classic->clearRecord();
    classic->flashProgramming().takeShort(0x1008, 6);
    outcome = erase();
    EXPECT_EQ(outcome.result, 14u);
    EXPECT_EQ(outcome.operationStatus, STATUS_UNSUCCESSFUL);
    expectLeftOnce();
    classic->flashProgramming().clearFaults();

    classic->clearRecord();
    classic->answerFaults().setStanding(devices::AnswerFault::noAnswer());
    outcome = erase();
    EXPECT_EQ(outcome.result, 12u);
    EXPECT_EQ(countOf(kExit), 0u);
    expectCountersAtRest(0);
}

// --- Surprise removal ----------------------------------------------------

TEST_F(ClassicUpdateScenario, SurpriseRemovalInTheMiddleEndsTheUpdateWithAFailureAndKeepsNothing) {
    const Images images = plugOverOldImage(13);
    // The device leaves the bus with the 201st frame: the entry and 199 writes went.
    classic->addFault(devices::Match::endpointAddress(transport_scenario::kOut), devices::Fault::disconnect(),
                      devices::Occurrence::nth(201));
    const Outcome outcome = update();
    EXPECT_EQ(outcome.requestStatus, STATUS_SUCCESS);
    EXPECT_EQ(outcome.result, 13u);
    EXPECT_FALSE(NT_SUCCESS(outcome.operationStatus));
    // The driver's device is gone with the application's handle.
    device = nullptr;
    machine.settle();
    EXPECT_EQ(bt::lastDevice(), nullptr);
    // The memory as the device holds it: the frames it took, then the old
    // image (the frame it left with may or may not have been programmed).
    expectNewThenOld(images, 199 * 8, 200 * 8);
    const auto events = updateEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].messageId, kx7bulk::kEventUpdateFailed);
    // The fixture's tear-down checks that no IRP and no pool is left.
}

}  // namespace
