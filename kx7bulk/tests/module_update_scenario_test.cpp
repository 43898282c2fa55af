// The display module's firmware update through the real driver's update
// control code: the file refused before anything reaches the module, a
// whole update on the bus (set-up, blocks, version tag, finishing
// commands, the event), the resume from the sector of a failed block, the
// lowered tries, compareOnly, and the module disconnected at the end on
// every path. Everything runs on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <variant>

#include "driverutils/file_dump.h"
#include "kx7bulk/module/module_update.h"
#include "kx7bulk/module/module_update_rules.h"
#include "kx7bulk/module/nvds_transfers.h"
#include "kx7bulk/tests/module_fixture.h"
#include "kx7bulk/tests/nvds_image_builder.h"
#include "kx7bulk/update/firmware_update.h"
#include "kx7bulk/update/update_records.h"
#include "platform/kernel/event_log.h"
#include "tools/fwfile/module_file.h"

namespace {

using namespace module_scenario;
using namespace kx7bulk::module_update;
using devices::ModuleCommandRecord;
using devices::Occurrence;

constexpr const char16_t* kFirmwarePath = u"\\??\\C:\\module.fw";
constexpr ULONG kVersion = 0x00020305;
constexpr ULONG kAppStart = 0x1100;
// 0x34's divisors with clock selector 16.
constexpr ULONG kDivisor115200 = 2092;
constexpr ULONG kDivisor57600 = 4375;

Bytes pattern(std::size_t length, ULONG seed) {
    Bytes bytes(length);
    ULONG x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = UCHAR(x >> 16);
        if (b == 0xFF) b = 0x7F;  // no fill byte inside: the image ends where the test says
    }
    return bytes;
}

ULONG wordOf(const std::vector<UCHAR>& bytes) {
    ULONG value = 0;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) value |= ULONG(bytes[i]) << (8 * i);
    return value;
}

USHORT crc16(const Bytes& bytes) {
    USHORT crc = 0;
    for (UCHAR byte : bytes) {
        crc ^= USHORT(byte << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? USHORT((crc << 1) ^ 0x1021) : USHORT(crc << 1);
    }
    return crc;
}

struct FileChoice {
    ULONG code = 18;
    ULONG clock = 16;
    bool scramble = false;
};

Bytes moduleFile(const Bytes& payload, FileChoice choice = {}) {
    auto options = fwtool::moduleBuildOptions(choice.code, choice.clock, kVersion);
    if (auto* error = std::get_if<fwtool::Error>(&options)) throw std::runtime_error(error->message);
    auto chosen = std::get<fwtool::BuildOptions>(options);
    chosen.scramble = choice.scramble;
    chosen.skip = 3;
    chosen.rotationSeed = 77;
    auto made = fwtool::build(payload, chosen);
    if (auto* error = std::get_if<fwtool::Error>(&made)) throw std::runtime_error(error->message);
    return std::get<fwtool::Bytes>(made);
}

// Rewrites a header word and balances the file again.
Bytes withHeaderWord(Bytes file, std::size_t offset, ULONG value) {
    std::memcpy(file.data() + offset, &value, sizeof(value));
    firmware::writeBalance(file);
    return file;
}

class ModuleUpdateScenario : public ModuleScenario {
protected:
    // A module product whose detection found the module: the link values
    // as detection leaves them, a valid data store in the module.
    void startDetected(ULONG code = 18, DisplayModuleDeviceOptions options = {}) {
        options.module.clockSelector = 16;
        options.module.storeImage = nvds_images::Build(nvds_images::ValidEntries());
        start(code, std::move(options));
        ASSERT_EQ(moduleCaps().detectionDone, 1u);
        ASSERT_EQ(moduleCaps().clockSelector, 16u);
        ASSERT_EQ(moduleCaps().targetBaud, 115200u);
        model->clearModuleRecord();
    }

    void storeFile(const Bytes& file) {
        ASSERT_EQ(driverutils::WriteDataToFile(reinterpret_cast<PCWSTR>(kFirmwarePath), file.data(), ULONG(file.size())),
                  STATUS_SUCCESS);
    }

    static Bytes updateInput(bool compareOnly) {
        kx7bulk::UPDATE_REQUEST request{};
        std::u16string path = kFirmwarePath;
        std::memcpy(request.fileName, path.c_str(), path.size() * sizeof(char16_t));
        request.compareOnly = compareOnly ? 1 : 0;
        Bytes input(sizeof(request));
        std::memcpy(input.data(), &request, sizeof(request));
        return input;
    }

    // The update control code; the result code it answers.
    ULONG update(bool compareOnly = false) {
        const Reply reply = call(handle, kx7bulk::control::kIoctlUpdateFirmware, updateInput(compareOnly), 4);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, 4u);
        return reply.word(0);
    }

    std::vector<km::EventLogEntry> updateEvents() {
        std::vector<km::EventLogEntry> found;
        for (auto& entry : machine.kernel().eventLog().entries())
            if (entry.messageId == kx7bulk::kEventUpdateSucceeded || entry.messageId == kx7bulk::kEventUpdateFailed)
                found.push_back(entry);
        return found;
    }
    std::string lastUpdateText() {
        const auto events = updateEvents();
        return events.empty() || events.back().strings.empty() ? std::string() : events.back().strings.back();
    }

    // The commands the loader heard, without the connection's probes and
    // baud switches.
    std::vector<ModuleCommandRecord> loaderCommands() const {
        std::vector<ModuleCommandRecord> kept;
        for (auto& record : model->moduleCommands())
            if (record.command != 0x33 && record.command != 0x34) kept.push_back(record);
        return kept;
    }
    static std::vector<UCHAR> codesOf(const std::vector<ModuleCommandRecord>& records) {
        std::vector<UCHAR> codes;
        for (auto& record : records) codes.push_back(record.command);
        return codes;
    }
    // The 0x34 divisors, one per connection.
    std::vector<ULONG> baudSwitches() const {
        std::vector<ULONG> divisors;
        for (auto& record : model->moduleCommands())
            if (record.command == 0x34) divisors.push_back(wordOf(record.payload));
        return divisors;
    }

    LONG successfulUpdates() const { return InterlockedCompareExchange(&driver()->successfulUpdates, 0, 0); }
    LONG firmwareOperations() const { return InterlockedCompareExchange(&driver()->firmwareOperations, 0, 0); }
};

const std::vector<UCHAR> kSetUp = {0x39, 0x3B, 0x42, 0x4B, 0x35, 0x3A, 0x4C, 0x4D, 0x3C, 0x3E, 0x40, 0x3B};

// Every refusal comes before the module hears anything; a scrambled file
// is unscrambled and taken.
TEST_F(ModuleUpdateScenario, FileChecksRefuseBeforeAnythingReachesTheModule) {
    startDetected();
    const Bytes payload = pattern(2000, 1);
    const Bytes good = moduleFile(payload);
    Bytes badSum = good;
    badSum[200] ^= 0x01;
    Bytes badMagic = good;
    badMagic[1] = 'X';
    firmware::writeBalance(badMagic);
    struct Case {
        const char* what;
        Bytes file;
        ULONG expected;
        bool compareOnly = false;
    };
    const Case cases[] = {
        {"Q90B file on a clock-16 module", moduleFile(payload, {18, 32}), kTagMismatch},
        {"file of product 29", moduleFile(payload, {29, 16}), kNotForThisModule},
        {"family 4", withHeaderWord(good, 76, 4), kNotForThisModule},
        {"start 0x1000", withHeaderWord(good, 116, 0x1000), kWrongStart},
        {"payload past the flash's end", moduleFile(pattern(0x1E000 - kAppStart + 4, 2)), kBadLength},
        {"exactly 128 bytes", Bytes(good.begin(), good.begin() + 128), kBadLength},
        {"checksum wrong", badSum, kChecksumWrong},
        {"magic unknown", badMagic, 0x40000B},
        {"scrambled file, compare only", moduleFile(payload, {18, 16, true}), kSuccess, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storeFile(c.file);
        model->clearModuleRecord();
        EXPECT_EQ(update(c.compareOnly), c.expected);
        EXPECT_TRUE(model->moduleCommands().empty());
        EXPECT_FALSE(connected());
        EXPECT_EQ(updateEvents().back().messageId,
                  c.expected == kSuccess ? kx7bulk::kEventUpdateSucceeded : kx7bulk::kEventUpdateFailed);
    }
    EXPECT_EQ(successfulUpdates(), 0);
    // A clock selector the driver parameters set that is neither 16 nor 32.
    parameter("uartfreq", 20);
    storeFile(good);
    EXPECT_EQ(update(), kLinkUnknown);
    EXPECT_TRUE(model->moduleCommands().empty());
    EXPECT_EQ(moduleCaps().clockSelector, 20u) << "the parameter stays in the module record";
}

TEST_F(ModuleUpdateScenario, WholeUpdateOnTheBus) {
    startDetected();
    // The last 100 bytes are fill: neither written nor checksummed.
    Bytes payload = pattern(5000, 3);
    std::fill(payload.end() - 100, payload.end(), UCHAR(0xFF));
    const Bytes image(payload.begin(), payload.end() - 100);
    storeFile(moduleFile(payload));
    const LONG before = successfulUpdates();

    EXPECT_EQ(update(), kSuccess);

    const auto heard = loaderCommands();
    const std::vector<UCHAR> codes = codesOf(heard);
    ASSERT_GE(codes.size(), kSetUp.size() + 20 + 2);
    EXPECT_EQ(std::vector<UCHAR>(codes.begin(), codes.begin() + 12), kSetUp);
    struct Word {
        std::size_t at;
        ULONG value;
    };
    for (const Word& w : {Word{0, 1}, Word{1, 0x1000}, Word{2, 15}, Word{4, 8000000}, Word{6, 0x10000000},
                          Word{7, 0x100000D4}, Word{8, 4900}, Word{9, crc16(image)}, Word{10, kAppStart},
                          Word{11, kAppStart}}) {
        EXPECT_EQ(wordOf(heard[w.at].payload), w.value) << "command " << w.at;
    }
    EXPECT_EQ(heard[5].payload, (std::vector<UCHAR>{0x05, 0x06, 0x20, 0x52, 0x60, 0xB9, 0xAB, 0x01}));
    // The blocks: 19 of 256 bytes and one of 36, the image in order.
    Bytes written;
    for (std::size_t i = 12; i < 32; ++i) {
        ASSERT_EQ(heard[i].command, 0x45) << i;
        EXPECT_EQ(heard[i].payload.size(), i < 31 ? 256u : 36u) << i;
        written.insert(written.end(), heard[i].payload.begin(), heard[i].payload.end());
    }
    EXPECT_EQ(written, image);
    // Then the version tag's store cycle, and the finishing commands last.
    EXPECT_EQ(std::vector<UCHAR>(codes.end() - 2, codes.end()), (std::vector<UCHAR>{0x47, 0x4A}));
    EXPECT_NE(std::find(codes.begin() + 32, codes.end() - 2, 0x46), codes.end() - 2) << "the store was read";

    EXPECT_EQ(model->moduleFlash(kAppStart, 4900), image);
    EXPECT_EQ(model->moduleFlash(kAppStart + 4900, 256), Bytes(256, 0xFF));
    EXPECT_EQ(model->moduleFirmwareVersion(), kVersion);
    EXPECT_EQ(moduleCaps().moduleFirmwareVersion, kVersion);
    const auto loader = model->loaderUpdate();
    EXPECT_EQ(loader.verifications, 1u);
    EXPECT_EQ(loader.starts, 1u);

    const auto events = updateEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].messageId, kx7bulk::kEventUpdateSucceeded);
    EXPECT_EQ(lastUpdateText(), "Code:400001 status:0, iter:0, numBytesWr:4900");
    EXPECT_EQ(successfulUpdates(), before + 1);
    EXPECT_EQ(firmwareOperations(), 0);
    EXPECT_FALSE(connected());
    EXPECT_FALSE(model->loaderLine());
}

// A stripped image that is no whole number of words is written to the
// next word: the loader's writes take whole words only.
TEST_F(ModuleUpdateScenario, ImageOfNoWholeWordsIsWrittenToTheNextWord) {
    startDetected();
    struct Case {
        const char* what;
        Bytes payload;
        ULONG imageLength;
    };
    Bytes oddWithFill = pattern(1001, 4);
    oddWithFill.insert(oddWithFill.end(), 5, 0xFF);
    const Case cases[] = {
        {"1001 bytes and fill", oddWithFill, 1004},
        {"1001 bytes, no fill", pattern(1001, 5), 1004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model->clearModuleRecord();
        storeFile(moduleFile(c.payload));
        EXPECT_EQ(update(), kSuccess);
        Bytes image(c.payload.begin(), c.payload.begin() + std::min<std::size_t>(c.payload.size(), c.imageLength));
        image.resize(c.imageLength, 0xFF);
        EXPECT_EQ(model->loaderUpdate().imageLength, c.imageLength);
        EXPECT_EQ(model->loaderUpdate().imageCrc, crc16(image));
        EXPECT_EQ(model->moduleFlash(kAppStart, c.imageLength), image);
    }
}

// A block failing once in the third sector: the set-up again erases the 13
// sectors from 0x3000 and writing starts over at 0x3000, image offset
// 3840 + 4096.
TEST_F(ModuleUpdateScenario, FailedBlockResumesFromItsSectorsStart) {
    startDetected();
    const Bytes payload = pattern(12000, 6);
    storeFile(moduleFile(payload));
    model->addModuleFault(ModuleAnswerFault::of(0x45, ModuleAnswerFault::Kind::Silent)
                              .atPosition(0x3500)
                              .at(Occurrence::once()));

    EXPECT_EQ(update(), kSuccess);

    const auto heard = loaderCommands();
    // The second set-up: the one after the failed block.
    std::vector<std::size_t> setUps;
    for (std::size_t i = 0; i < heard.size(); ++i)
        if (heard[i].command == 0x4B) setUps.push_back(i);
    ASSERT_EQ(setUps.size(), 2u);
    const std::size_t second = setUps[1];
    EXPECT_EQ(wordOf(heard[second - 2].payload), 0x3000u) << "erase from";
    EXPECT_EQ(heard[second - 1].command, 0x42);
    EXPECT_EQ(wordOf(heard[second - 1].payload), 13u) << "sectors erased";
    EXPECT_EQ(heard[second + 8].command, 0x3B);
    EXPECT_EQ(wordOf(heard[second + 8].payload), 0x3000u) << "writes from";
    ASSERT_EQ(heard[second + 9].command, 0x45);
    EXPECT_EQ(heard[second + 9].payload, Bytes(payload.begin() + 7936, payload.begin() + 7936 + 256));
    EXPECT_EQ(model->moduleFlash(kAppStart, 12000), payload);
    EXPECT_EQ(lastUpdateText(), "Code:400001 status:0, iter:0, numBytesWr:12000");
    EXPECT_FALSE(connected());
}

// The sixteenth sector cannot be resumed: the update erases fifteen.
TEST_F(ModuleUpdateScenario, FailedBlockPastTheFifteenthSectorEndsTheTry) {
    parameter("numRetry", 1);
    startDetected();
    const Bytes payload = pattern(0x10000 - kAppStart + 512, 7);
    storeFile(moduleFile(payload));
    model->addModuleFault(ModuleAnswerFault::of(0x45, ModuleAnswerFault::Kind::Silent).atPosition(0x10000));

    EXPECT_EQ(update(), kCannotResume);
    EXPECT_EQ(codesOf(loaderCommands()).back(), 0x45);
    EXPECT_EQ(model->loaderUpdate().verifications + model->loaderUpdate().refusedVerifications, 0u);
    EXPECT_EQ(updateEvents().back().messageId, kx7bulk::kEventUpdateFailed);
    EXPECT_FALSE(connected());
}

// An image reaching past 0x10000 is written there into flash the
// update's erase of fifteen sectors from 0x1000 does not reach. Over an
// older image that reached as far, the flash keeps the older bits (it
// programs only from 1 to 0) and the loader's check (0x47) refuses the
// image, unless the loader erases the sectors past 0x10000 by itself from
// the length it was given.
class ImagePastTheErasedSectors : public ModuleUpdateScenario, public ::testing::WithParamInterface<bool> {};

TEST_P(ImagePastTheErasedSectors, NeedsTheLoadersOwnErase) {
    const bool loaderErases = GetParam();
    parameter("numRetry", 1);
    DisplayModuleDeviceOptions options;
    options.module.update.eraseImageTail = loaderErases;
    startDetected(18, options);
    model->loadModuleFlash(0x10000, Bytes(0x2000, 0x00));  // an older image reached this far
    const Bytes payload = pattern(0x10000 - kAppStart + 0x1000, 16);
    storeFile(moduleFile(payload));

    EXPECT_EQ(update(), loaderErases ? kSuccess : kVerifyFailed);
    const Bytes below(payload.begin(), payload.end() - 0x1000);
    const Bytes past(payload.end() - 0x1000, payload.end());
    EXPECT_EQ(model->moduleFlash(kAppStart, ULONG(below.size())), below);
    EXPECT_EQ(model->moduleFlash(0x10000, 0x1000) == past, loaderErases);
    EXPECT_EQ(model->loaderUpdate().refusedVerifications, loaderErases ? 0u : 1u);
    EXPECT_FALSE(connected());
}

INSTANTIATE_TEST_SUITE_P(ModuleUpdateScenario, ImagePastTheErasedSectors, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LoaderErasesByItself" : "LoaderErasesWhatItIsTold"; });

// With five tries, the last three lower a 115200 target to 57600 and
// connect at it; 115200 is back in the module record at the end.
TEST_F(ModuleUpdateScenario, LastThreeTriesRunAtTheLoweredSpeed) {
    startDetected();
    storeFile(moduleFile(pattern(600, 8)));
    model->addModuleFault(ModuleAnswerFault::of(0x4A, ModuleAnswerFault::Kind::Silent));

    EXPECT_EQ(update(), kStartFailed);
    EXPECT_EQ(baudSwitches(), (std::vector<ULONG>{kDivisor115200, kDivisor115200, kDivisor57600, kDivisor57600,
                                                  kDivisor57600}));
    EXPECT_EQ(moduleCaps().targetBaud, 115200u);
    EXPECT_EQ(lastUpdateText(), "Code:400048 status:0, iter:5, numBytesWr:600");
    EXPECT_FALSE(connected());
}

// A module reachable only at 57600 is updated by the first lowered try,
// which connects at 57600.
TEST_F(ModuleUpdateScenario, ModuleReachableOnlyAtTheLoweredSpeedIsUpdatedOnTheThirdTry) {
    DisplayModuleDeviceOptions options;
    options.module.highestBaud = 57600;
    startDetected(18, options);
    const Bytes payload = pattern(3000, 9);
    storeFile(moduleFile(payload));

    EXPECT_EQ(update(), kSuccess);
    EXPECT_EQ(lastUpdateText(), "Code:400001 status:0, iter:2, numBytesWr:3000");
    EXPECT_EQ(model->moduleFlash(kAppStart, 3000), payload);
    EXPECT_EQ(moduleCaps().targetBaud, 115200u);
    for (auto& record : loaderCommands()) EXPECT_EQ(record.baud, 57600u) << int(record.command);
}

// "numRetry" 0 still makes one try: none would report an update that never
// ran as a success.
TEST_F(ModuleUpdateScenario, NoTriesAskedForStillMakesOne) {
    parameter("numRetry", 0);
    parameter("numWriteRetry", 0);
    startDetected();
    storeFile(moduleFile(pattern(600, 10)));
    model->addModuleFault(ModuleAnswerFault::of(0x47, ModuleAnswerFault::Kind::Silent));
    const LONG before = successfulUpdates();

    EXPECT_EQ(update(), kVerifyFailed);
    EXPECT_EQ(baudSwitches().size(), 1u);
    EXPECT_EQ(successfulUpdates(), before);
    EXPECT_EQ(lastUpdateText(), "Code:400047 status:0, iter:1, numBytesWr:600");
}

TEST_F(ModuleUpdateScenario, CompareOnlySendsNothingToTheLoaderAndCountsNothing) {
    startDetected();
    storeFile(moduleFile(pattern(2000, 11)));
    const LONG before = successfulUpdates();

    EXPECT_EQ(update(true), kSuccess);
    EXPECT_TRUE(model->moduleCommands().empty());
    EXPECT_EQ(successfulUpdates(), before);
    EXPECT_EQ(updateEvents().back().messageId, kx7bulk::kEventUpdateSucceeded);
    EXPECT_FALSE(connected());
}

// A set-up command or a finishing command failing: its code, after every
// try, the module disconnected.
TEST_F(ModuleUpdateScenario, FailedLoaderCommandGivesItsCode) {
    parameter("numRetry", 2);
    startDetected();
    storeFile(moduleFile(pattern(600, 12)));
    struct Case {
        UCHAR command;
        ULONG expected;
    };
    const Case cases[] = {{0x39, kPrepareWriteFailed}, {0x42, kEraseFailed},      {0x4B, kSessionKeyFailed},
                          {0x35, kFlashClockFailed},   {0x3A, kFlashOpcodesFailed}, {0x4C, kConfigWordAFailed},
                          {0x4D, kConfigWordBFailed},  {0x3C, kImageLengthFailed},  {0x3E, kImageCrcFailed},
                          {0x40, kImageStartFailed},   {0x47, kVerifyFailed},       {0x4A, kStartFailed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.command));
        model->clearModuleFaults();
        model->addModuleFault(ModuleAnswerFault::of(c.command, ModuleAnswerFault::Kind::Refused));
        EXPECT_EQ(update(), c.expected);
        EXPECT_FALSE(connected());
    }
    model->clearModuleFaults();
    EXPECT_EQ(update(), kSuccess);
}

// The bridge without a module; a module whose link was never found is
// detected first, and refused when detection fails again.
TEST_F(ModuleUpdateScenario, NoModuleOrNoLinkRefusesWithoutTheLoader) {
    startDetected();
    storeFile(moduleFile(pattern(600, 13)));
    model->setBridgeStatus(0);
    EXPECT_EQ(update(), kNoModuleBehindBridge);
    EXPECT_TRUE(model->moduleCommands().empty());
    model->setBridgeStatus(1);

    moduleCaps().detectionDone = 0;
    model->addModuleFault(ModuleAnswerFault::of(0x33, ModuleAnswerFault::Kind::Silent));
    EXPECT_EQ(update(), kLinkUnknown);
    EXPECT_TRUE(loaderCommands().empty()) << "only the detection's probes";
    EXPECT_FALSE(connected());

    model->clearModuleFaults();
    EXPECT_EQ(update(), kSuccess) << "the update's own detection found the link";
    EXPECT_EQ(moduleCaps().detectionDone, 1u);
    EXPECT_FALSE(connected());
}

// The file name is cut at byte 508 whatever the request holds past it.
TEST_F(ModuleUpdateScenario, FileNameEndsAtByte508) {
    startDetected();
    std::u16string path = u"\\??\\C:\\";
    path.resize(254, u'n');
    const Bytes file = moduleFile(pattern(600, 14));
    ASSERT_EQ(driverutils::WriteDataToFile(reinterpret_cast<PCWSTR>(path.c_str()), file.data(), ULONG(file.size())),
              STATUS_SUCCESS);
    kx7bulk::UPDATE_REQUEST request{};
    std::memcpy(request.fileName, path.data(), path.size() * sizeof(char16_t));
    request.fileName[254] = u'x';  // no NUL in the name's 510 bytes
    request.compareOnly = 1;
    ULONG result = 0x400001;
    EXPECT_EQ(kx7bulk::BTDisplayQNUpdateDeviceFirmware(device, &request, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, kSuccess);
}

// Other module operations started while the update runs wait for the
// whole update: neither connects nor disconnects the module in between. A
// store read from another application's thread, and one run by a driver
// thread outside the sequential queue (as the detection's work item runs),
// which only the module-operation mutex keeps out.
TEST_F(ModuleUpdateScenario, AnotherModuleOperationWaitsForTheWholeUpdate) {
    startDetected();
    storeFile(moduleFile(pattern(8000, 15)));
    std::atomic<bool> updateDone{false};
    std::atomic<bool> otherDone{false};
    std::atomic<bool> applicationDone{false};
    machine.spawn("updater", [&] {
        EXPECT_EQ(update(), kSuccess);
        updateDone = true;
    });
    pass(std::chrono::milliseconds(600));  // the update has the module
    ASSERT_FALSE(updateDone.load());
    machine.spawn("store reader", [&] {
        kx7bulk::ModuleOperationHold hold(driver());
        ULONG result = 0;
        PUCHAR image = nullptr;
        ULONG length = 0;
        const BT_MODULE_CAPS& module = moduleCaps();
        const kx7bulk::MODULE_LINK link{module.clockSelector, module.initialBaud, module.targetBaud};
        EXPECT_EQ(kx7bulk::BTDisplayQNReadNVDS(device, link, TRUE, TRUE, TRUE, FALSE, &image, kStoreBytes, &length,
                                               &result),
                  STATUS_SUCCESS);
        if (image != nullptr) kx7bulk::FreeNvdsImage(image);
        otherDone = true;
    });
    app::Process second{"viewer"};
    HANDLE secondHandle = open(device, second);
    ASSERT_NE(secondHandle, nullptr);
    machine.spawn("viewer", [&] {
        const Reply reply = call(secondHandle, kx7bulk::control::kIoctlModuleStoreFirst, Bytes(32, 0), kStoreBytes, second);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, kStoreBytes);
        applicationDone = true;
    });
    while (!updateDone.load() || !otherDone.load() || !applicationDone.load()) pass(std::chrono::milliseconds(100));
    (void)second.closeHandle(secondHandle);
    const std::vector<UCHAR> codes = codesOf(loaderCommands());
    const auto finished = std::find(codes.begin(), codes.end(), 0x4A);
    ASSERT_NE(finished, codes.end());
    // Up to the update's last command the store was read once (the
    // version tag's write); the two readers' reads come after it.
    EXPECT_EQ(std::count(codes.begin(), finished, 0x36), 1);
    EXPECT_EQ(std::count(finished, codes.end(), 0x36), 2);
}

}  // namespace
