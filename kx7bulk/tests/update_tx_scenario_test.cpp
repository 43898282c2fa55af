// The second-family update end to end on emulated controllers that stream
// their memory and program their flash: only the runs of differing blocks
// are sent, each between set-address and commit; echoes and the
// verification read are checked within one budget of three retries; the
// result codes, the event entry, the counters and the processor's fields
// follow the outcome.
#include <cstring>

#include "driverutils/file_dump.h"
#include "kx7bulk/firmware_format/firmware_header.h"
#include "kx7bulk/tests/second_family_flash_fixture.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "kx7bulk/update/tx_update_results.h"
#include "kx7bulk/update/firmware_update.h"
#include "kx7bulk/update/update_tx.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/event_log.h"

namespace {

using namespace flash_scenario;
namespace result = kx7bulk::tx_result;

constexpr ULONG kApplication6 = 0x2800;
constexpr ULONG kBlock6 = 0x400;

struct FileFields {
    const char* tag = "LM4F";
    ULONG family = 4;
    ULONG variant = 2;
    ULONG start = kApplication6;
    ULONG version = 50;
    ULONG minimumVersion = 0;
};

std::vector<UCHAR> firmwareFile(const FileFields& fields, const std::vector<UCHAR>& payload) {
    std::vector<UCHAR> file(firmware::kHeaderBytes + payload.size(), 0);
    auto* header = reinterpret_cast<firmware::FIRMWARE_FILE_HEADER*>(file.data());
    std::memcpy(header->magic, firmware::kPlainMagic, 4);
    std::memcpy(header->processorTag, fields.tag, 4);
    header->family = fields.family;
    header->variant = fields.variant;
    header->startAddress = fields.start;
    header->imageVersion = fields.version;
    header->minimumVersion = fields.minimumVersion;
    std::copy(payload.begin(), payload.end(), file.begin() + firmware::kHeaderBytes);
    firmware::writeBalance(file);
    return file;
}

std::vector<UCHAR> image(size_t length, UCHAR seed = 1) {
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = UCHAR(seed + i * 31 + (i >> 9));
    return bytes;
}

class UpdateTxScenario : public SecondFamilyFlashScenario {
protected:
    // Code 6 as the start sequence leaves it: below bootloader version 8 the
    // whole 128 KB is flash and there is no upper region.
    void plugCode6(ULONG bootloaderVersion, FlashProgrammingOptions flash = {}) {
        plugProduct(6, flash);
        fdo()->caps.bootloaderVersion = bootloaderVersion;
        if (bootloaderVersion < 8) {
            fdo()->caps.flashEndAddress = 0x1FFFF;
            fdo()->caps.extendedCaps->upperRegionPresent = 0;
            fdo()->caps.extendedCaps->upperRegionPages = 0;
        }
    }

    // Stores the file and runs the update of `processor`.
    NTSTATUS update(const std::vector<UCHAR>& file, ULONG* code, ULONG processor = 0, bool compareOnly = false,
                    ULONG64 finishOnly = 0) {
        const std::u16string path = u"\\??\\C:\\firmware.bin";
        EXPECT_EQ(driverutils::WriteDataToFile(reinterpret_cast<PCWSTR>(path.c_str()), file.data(),
                                               ULONG(file.size())),
                  STATUS_SUCCESS);
        kx7bulk::UPDATE_REQUEST request{};
        std::memcpy(request.fileName, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        request.compareOnly = compareOnly ? 1 : 0;
        request.finishOnly = finishOnly;
        *code = 0xFFFFFFFF;
        return kx7bulk::UpdateDeviceFirmwareTX(device, &request, processor, code);
    }

    // The device memory from the application's start holds `bytes`.
    void deviceHolds(ULONG address, const std::vector<UCHAR>& bytes, UCHAR processor = 0) {
        flashDevice->poke(processor, address, bytes);
        flashDevice->clearRecord();
    }

    std::vector<std::pair<ULONG, ULONG>> runsSent() {
        std::vector<std::pair<ULONG, ULONG>> runs;
        for (const auto& run : flashDevice->runs()) runs.emplace_back(run.address, run.bytes);
        return runs;
    }

    std::vector<km::EventLogEntry> updateEvents() {
        std::vector<km::EventLogEntry> events;
        for (auto& entry : machine.kernel().eventLog().entries()) {
            if (entry.messageId == kx7bulk::kEventUpdateSucceeded || entry.messageId == kx7bulk::kEventUpdateFailed) {
                events.push_back(entry);
            }
        }
        return events;
    }
};

TEST_F(UpdateTxScenario, AnIdenticalImageIsReadOnceAndNothingIsWritten) {
    plugCode6(7);
    const auto payload = image(0x2000);
    deviceHolds(kApplication6, payload);
    ULONG code = 0;
    ASSERT_EQ(update(firmwareFile({}, payload), &code), STATUS_SUCCESS);
    EXPECT_EQ(code, result::kSuccess);
    EXPECT_EQ(sent(kSetAddress), 0u);
    EXPECT_EQ(bulkOuts(), 0u);
    EXPECT_EQ(flashDevice->memoryStreams(), 1u);  // no verification read
    EXPECT_EQ(fdo()->successfulUpdates, 1);
    EXPECT_EQ(fdo()->firmwareOperations, 0);
    const auto events = updateEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].messageId, kx7bulk::kEventUpdateSucceeded);
    ASSERT_EQ(events[0].strings.size(), 1u);
    EXPECT_EQ(events[0].strings[0], "Code:400001 status:0");
}

// A device whose start never built the extended record is refused before
// the bulk mode is asked or anything is sent.
TEST_F(UpdateTxScenario, ADeviceWithoutItsExtendedRecordIsRefusedBeforeAnythingIsSent) {
    plugCode6(7);
    flashDevice->clearRecord();
    EXTENDED_DEVICE_CAPS* extended = fdo()->caps.extendedCaps;
    fdo()->caps.extendedCaps = nullptr;
    ULONG code = 0;
    const NTSTATUS status = update(firmwareFile({}, image(0x2000)), &code);
    fdo()->caps.extendedCaps = extended;
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(code, 0x40000Fu);
    EXPECT_EQ(flashDevice->memoryStreams(), 0u);
    EXPECT_EQ(sent(kSetAddress), 0u);
    EXPECT_EQ(fdo()->firmwareOperations, 0);
}

TEST_F(UpdateTxScenario, CompareOnlyReportsTheBytesThatWouldBeWritten) {
    plugCode6(7);
    const auto payload = image(0x3000);
    auto current = payload;
    current[0x10] ^= 1;           // block 0
    current[0x400 * 5 + 3] ^= 1;  // block 5
    current[0x400 * 6] ^= 1;      // block 6
    deviceHolds(kApplication6, current);
    ULONG code = 0;
    ASSERT_EQ(update(firmwareFile({}, payload), &code, 0, true), STATUS_SUCCESS);
    EXPECT_EQ(code, 3 * kBlock6);
    EXPECT_EQ(sent(kSetAddress), 0u);
    EXPECT_EQ(bulkOuts(), 0u);
    EXPECT_EQ(flashDevice->peek(0, kApplication6, 0x3000), current);
    EXPECT_EQ(fdo()->successfulUpdates, 0);
    EXPECT_TRUE(updateEvents().empty());
}

// Nothing differs: the comparison reports 0 bytes, and compareOnly writes
// no event whatever it finds.
TEST_F(UpdateTxScenario, CompareOnlyOfAnImageTheDeviceAlreadyHoldsReportsZeroWithoutAnEvent) {
    plugCode6(7);
    const auto payload = image(0x2000, 4);
    deviceHolds(kApplication6, payload);
    ULONG code = 0xFFFFFFFF;
    ASSERT_EQ(update(firmwareFile({}, payload), &code, 0, true), STATUS_SUCCESS);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(sent(kSetAddress), 0u);
    EXPECT_EQ(bulkOuts(), 0u);
    EXPECT_EQ(sent(kCommit), 0u);
    EXPECT_EQ(flashDevice->memoryStreams(), 1u);
    EXPECT_EQ(fdo()->successfulUpdates, 0);
    EXPECT_EQ(fdo()->firmwareOperations, 0);
    EXPECT_TRUE(updateEvents().empty());
}

TEST_F(UpdateTxScenario, OnlyRunsOfDifferingBlocksAreSent) {
    struct Case {
        const char* what;
        std::vector<ULONG> differing;                 // block indexes
        std::vector<std::pair<ULONG, ULONG>> runs;    // address, bytes
    };
    const Case cases[] = {
        {"two adjacent blocks: one run", {2, 3}, {{kApplication6 + 0x800, 0x800}}},
        {"two blocks apart: two runs", {1, 4}, {{kApplication6 + 0x400, 0x400}, {kApplication6 + 0x1000, 0x400}}},
        {"the last block", {7}, {{kApplication6 + 0x1C00, 0x400}}},
    };
    plugCode6(7);
    const auto payload = image(0x2000, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto current = payload;
        for (ULONG block : c.differing) current[block * kBlock6 + 17] ^= 0x80;
        deviceHolds(kApplication6, current);
        const size_t before = flashDevice->runs().size();
        ULONG code = 0;
        ASSERT_EQ(update(firmwareFile({}, payload), &code), STATUS_SUCCESS);
        EXPECT_EQ(code, result::kSuccess);
        auto runs = runsSent();
        runs.erase(runs.begin(), runs.begin() + before);
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(sent(kCommit), c.runs.size());
        EXPECT_EQ(flashDevice->peek(0, kApplication6, payload.size()), payload);
        // A set-address carries the third address byte in wIndex.
        for (const auto& r : requests(kSetAddress)) EXPECT_EQ(r.transfer.setup.wIndex, 0);
    }
}

// Echoes are compared on bootloaders below version 8.
TEST_F(UpdateTxScenario, AWrongEchoOnceRestartsItsRun) {
    FlashProgrammingOptions flash;
    flash.echoFault = EchoFault::WrongOnce;
    plugCode6(7, flash);
    const auto payload = image(0x1000, 3);
    ULONG code = 0;
    ASSERT_EQ(update(firmwareFile({}, payload), &code), STATUS_SUCCESS);
    EXPECT_EQ(code, result::kSuccess);
    // The run went twice from its first block.
    EXPECT_EQ(runsSent(), (std::vector<std::pair<ULONG, ULONG>>{{kApplication6, 0x1000}, {kApplication6, 0x1000}}));
    EXPECT_EQ(flashDevice->peek(0, kApplication6, payload.size()), payload);
}

TEST_F(UpdateTxScenario, WrongEchoesEndTheUpdateAtTheFourthMismatch) {
    FlashProgrammingOptions flash;
    flash.echoFault = EchoFault::WrongAlways;
    plugCode6(7, flash);
    ULONG code = 0;
    EXPECT_EQ(update(firmwareFile({}, image(0x1000, 3)), &code), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, result::kEchoStillDiffers);
    EXPECT_EQ(flashDevice->runs().size(), 4u);
    EXPECT_EQ(flashDevice->memoryStreams(), 1u);
    const auto events = updateEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].messageId, kx7bulk::kEventUpdateFailed);
    EXPECT_EQ(events[0].strings.at(0), "Code:400027 status:c0000001");
    EXPECT_EQ(fdo()->firmwareOperations, 0);
    EXPECT_EQ(fdo()->captureOn, 0);
}

TEST_F(UpdateTxScenario, MemoryThatStaysDifferentFailsAfterTheFourthComparison) {
    FlashProgrammingOptions flash;
    flash.writesDoNotStick = true;
    plugCode6(8, flash);
    const auto payload = image(0x800, 5);
    ULONG code = 0;
    EXPECT_EQ(update(firmwareFile({}, payload), &code), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, result::kVerifyStillDiffers);
    // One read before writing, then four write passes each verified.
    EXPECT_EQ(flashDevice->memoryStreams(), 5u);
    EXPECT_EQ(flashDevice->runs().size(), 4u);
    EXPECT_EQ(fdo()->successfulUpdates, 0);
    EXPECT_NE(fdo()->caps.firmwareVersion, 50u);
}

TEST_F(UpdateTxScenario, Code6VersionRulesAndTheSectorSizeOverride) {
    plugCode6(8);
    const auto payload = image(0x800);
    ULONG code = 0;
    FileFields application;
    application.version = 238;
    EXPECT_EQ(update(firmwareFile(application, payload), &code), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, result::kVersionRefused);
    // A full image of version 44 on bootloader 8: refused, unless "SectorSize" lifts it.
    FileFields full;
    full.start = 0;
    full.version = 44;
    const auto fullPayload = image(0x3000);
    EXPECT_EQ(update(firmwareFile(full, fullPayload), &code), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, result::kImageTypeRefused);
    EXPECT_EQ(flashDevice->memoryStreams(), 0u);
    fdo()->parameters.sectorSize = kx7bulk::kSectorSizeLiftsVersionRules;
    EXPECT_EQ(update(firmwareFile(full, fullPayload), &code), STATUS_SUCCESS);
    EXPECT_EQ(code, result::kSuccess);
    EXPECT_EQ(flashDevice->peek(0, 0, fullPayload.size()), fullPayload);
    // The override leaves the application rule alone.
    EXPECT_EQ(update(firmwareFile(application, payload), &code), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, result::kVersionRefused);
}

// Bootloader 7 with a version-43 application: the 1024-byte allowance lets
// the payload reach 0x20400, past the 128 KB memory image. The blocks past
// the image are written, and the verification compares what both hold.
TEST_F(UpdateTxScenario, APayloadPastTheMemoryImageIsWrittenAndVerifiedWhereBothHoldIt) {
    plugCode6(7);
    FileFields fields;
    fields.version = 43;
    const auto payload = image(0x20400 - kApplication6, 7);
    ULONG code = 0;
    ASSERT_EQ(update(firmwareFile(fields, payload), &code), STATUS_SUCCESS);
    EXPECT_EQ(code, result::kSuccess);
    EXPECT_EQ(flashDevice->peek(0, kApplication6, payload.size()), payload);
    const auto setAddress = requests(kSetAddress);
    ASSERT_FALSE(setAddress.empty());
    EXPECT_EQ(setAddress[0].transfer.setup.wValue, kApplication6);
}

TEST_F(UpdateTxScenario, Code23UpdatesEachProcessorInItsOwnBank) {
    devices::SecondFamilyOptions family;
    family.streamedMemory = {{0, {0, 0xFFFF}}, {1, {0, 0x3FFF}}};
    plugProduct(23, {}, family);
    const auto payload = image(0x1000, 11);
    FileFields second;
    second.tag = "LPCM";
    second.family = 8;
    second.variant = 4;
    second.start = 0;
    ULONG code = 0;
    // The second processor's file while updating the first: refused.
    EXPECT_EQ(update(firmwareFile(second, payload), &code, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, result::kOtherProcessorsFile);

    ASSERT_EQ(update(firmwareFile(second, payload), &code, 1), STATUS_SUCCESS) << std::hex << code;
    EXPECT_EQ(code, result::kSuccess);
    EXPECT_EQ(flashDevice->peek(1, 0, payload.size()), payload);
    EXPECT_EQ(flashDevice->peek(0, 0, 4), std::vector<UCHAR>(4, 0xFF));
    // The record describes processor 0 again, and the device has it selected.
    EXPECT_EQ(fdo()->caps.appStartAddress, 0x2000u);
    EXPECT_EQ(fdo()->caps.flashEndAddress, 0xFFFFu);
    EXPECT_EQ(fdo()->caps.extendedCaps->flashBlockSize, 0x1000u);
    EXPECT_EQ(fdo()->caps.extendedCaps->mcu[1].firmwareVersion, 50u);
    EXPECT_EQ(flashDevice->selectedProcessor(), 0);
    // Blocks of the second processor's size (0x400).
    ASSERT_EQ(flashDevice->runs().size(), 1u);
    EXPECT_EQ(flashDevice->runs()[0].bytes, 0x1000u);

    FileFields first;
    first.tag = "LPCB";
    first.family = 8;
    first.variant = 3;
    first.start = 0x2000;
    ASSERT_EQ(update(firmwareFile(first, payload), &code, 0), STATUS_SUCCESS);
    EXPECT_EQ(flashDevice->peek(0, 0x2000, payload.size()), payload);
    // Processor index above the extra processors.
    EXPECT_EQ(update(firmwareFile(first, payload), &code, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, result::kProcessorOutOfRange);
}

TEST_F(UpdateTxScenario, BulkMode1RefusesWithTheCounterUntouched) {
    plugProduct(23);
    ASSERT_EQ(kx7bulk::SetBulkMode(device, 1), STATUS_SUCCESS);
    flashDevice->clearRecord();
    ULONG code = 0;
    FileFields first;
    first.tag = "LPCB";
    first.family = 8;
    first.variant = 3;
    first.start = 0x2000;
    EXPECT_FALSE(NT_SUCCESS(update(firmwareFile(first, image(0x1000)), &code)));
    EXPECT_EQ(code, result::kNotInBulkMode0);
    EXPECT_EQ(fdo()->firmwareOperations, 0);
    EXPECT_EQ(sent(kx7bulk::kVendorStreamTrigger), 0u);
    EXPECT_EQ(sent(kSetAddress), 0u);
    EXPECT_TRUE(updateEvents().empty());
}

TEST_F(UpdateTxScenario, TheFinishCommand) {
    plugProduct(10);
    fdo()->caps.bootloaderVersion = 7;
    FileFields fields;
    fields.tag = "LPCB";
    fields.variant = 6;
    fields.start = 0x2000;
    const auto payload = image(0x1000);
    ULONG code = 0;
    // finishOnly: nothing but the finish command, counted as an update.
    ASSERT_EQ(update(firmwareFile(fields, payload), &code, 0, false, 1), STATUS_SUCCESS);
    EXPECT_EQ(code, result::kSuccess);
    EXPECT_EQ(fdo()->successfulUpdates, 1);
    EXPECT_EQ(flashDevice->memoryStreams(), 0u);
    EXPECT_EQ(sent(kFinish), 0u);  // the device keeps an EEPROM update flag: no command
    fdo()->caps.eepromUpdateFlag = 0;
    ASSERT_EQ(update(firmwareFile(fields, payload), &code, 0, false, 1), STATUS_SUCCESS);
    EXPECT_EQ(sent(kFinish), 1u);
    EXPECT_EQ(fdo()->successfulUpdates, 2);
    // Without the flag a real update is refused.
    EXPECT_EQ(update(firmwareFile(fields, payload), &code), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, result::kFinishWithoutEepromFlag);
    // With it, the command follows a successful update.
    fdo()->caps.eepromUpdateFlag = 1;
    flashDevice->clearRecord();
    ASSERT_EQ(update(firmwareFile(fields, payload), &code), STATUS_SUCCESS);
    const auto finish = requests(kFinish);
    ASSERT_EQ(finish.size(), 1u);
    // After the verification read.
    EXPECT_GE(finish[0].at, requests(kx7bulk::kVendorStreamTrigger).back().at);
}

// A flash forty times too slow (about 45 ms a 64-byte packet): a long run
// outlasts its transfer's budget of 35 ms a packet; a short one is sent in
// time, but its last block is still being programmed when the commit's
// 500 ms are over.
TEST_F(UpdateTxScenario, AFlashTooSlowForTheBudgetsFailsTheRun) {
    struct Case {
        const char* what;
        ULONG bytes;
        ULONG code;
        size_t commits;
    };
    const Case cases[] = {
        {"eight blocks: the transfer", 0x2000, result::kRunSendFailed, 0},
        {"two blocks: the commit", 0x800, result::kCommitFailed, 1},
    };
    FlashProgrammingOptions flash;
    flash.flashTimeFactor = 40.0;
    plugCode6(7, flash);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flashDevice->clearRecord();
        ULONG code = 0;
        EXPECT_FALSE(NT_SUCCESS(update(firmwareFile({}, image(c.bytes, UCHAR(c.bytes >> 8))), &code)));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(sent(kCommit), c.commits);
        EXPECT_EQ(fdo()->firmwareOperations, 0);
    }
}

// A payload that ends inside a block: that block can only be written whole,
// so a run reaching it is refused before its set-address request.
TEST_F(UpdateTxScenario, ARunEndingInAPartialBlockIsRefusedBeforeItIsOpened) {
    plugCode6(7);
    const auto payload = image(kBlock6 + 64);
    auto current = payload;
    current[kBlock6 + 5] ^= 1;
    deviceHolds(kApplication6, current);
    ULONG code = 0;
    EXPECT_EQ(update(firmwareFile({}, payload), &code), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, result::kRunPastPayload);
    EXPECT_EQ(sent(kSetAddress), 0u);
    EXPECT_EQ(bulkOuts(), 0u);
}

// The device takes half of a two-block run: the run failed, so it is
// neither committed nor counted, and the update ends there without a
// verification read.
TEST_F(UpdateTxScenario, ARunTheDeviceTakesShortFailsAndIsNotCommitted) {
    plugCode6(7);
    const auto payload = image(0x800, 6);
    auto current = payload;
    current[3] ^= 1;
    current[kBlock6 + 3] ^= 1;
    deviceHolds(kApplication6, current);
    flashDevice->addFault(Match::endpointAddress(kOut), devices::Fault::shortAnswer(kBlock6),
                          devices::Occurrence::once());
    ULONG code = 0;
    EXPECT_EQ(update(firmwareFile({}, payload), &code), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, result::kRunSendFailed);
    ASSERT_EQ(flashDevice->runs().size(), 1u);
    EXPECT_FALSE(flashDevice->runs()[0].committed);
    EXPECT_EQ(sent(kCommit), 0u);
    EXPECT_EQ(flashDevice->memoryStreams(), 1u);
    EXPECT_EQ(fdo()->successfulUpdates, 0);
    EXPECT_EQ(fdo()->firmwareOperations, 0);
    EXPECT_EQ(fdo()->captureOn, 0);
    const auto events = updateEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].messageId, kx7bulk::kEventUpdateFailed);
    EXPECT_EQ(events[0].strings.at(0), "Code:400009 status:c0000001");
}

TEST_F(UpdateTxScenario, EachFailureOfARunHasItsResult) {
    struct Case {
        const char* what;
        Match match;
        ULONG code;
    };
    const Case cases[] = {
        {"set-address", Match::vendor(kSetAddress), result::kSetAddressFailed},
        {"the transfer", Match::endpointAddress(kOut), result::kRunSendFailed},
        {"commit", Match::vendor(kCommit), result::kCommitFailed},
    };
    plugCode6(7);
    const auto payload = image(0x800);
    const auto live = machine.kernel().pool().totals().liveCount;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fault = flashDevice->addFault(c.match, devices::Fault::stall(), devices::Occurrence::once());
        ULONG code = 0;
        EXPECT_FALSE(NT_SUCCESS(update(firmwareFile({}, payload), &code)));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(fdo()->firmwareOperations, 0);
        EXPECT_EQ(fdo()->captureOn, 0);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, live);
        flashDevice->removeFault(fault);
    }
    EXPECT_EQ(fdo()->successfulUpdates, 0);
}

}  // namespace

namespace {

// The device leaves the bus while the second run is on its way; the
// update arrives as an updater sends it (the sequential queue holds the
// device's removal back until it is done).
TEST_F(UpdateTxScenario, SurpriseRemovalInTheMiddleEndsTheUpdateWithAFailureAndKeepsNothing) {
    plugCode6(7);
    const auto payload = image(0x2000, 21);
    auto current = payload;
    for (ULONG block : {0u, 3u, 6u}) current[block * kBlock6] ^= 0x55;  // three runs
    deviceHolds(kApplication6, current);
    storeFirmware(firmwareFile({}, payload));
    flashDevice->addFault(Match::endpointAddress(kOut), devices::Fault::disconnect(), devices::Occurrence::nth(2));
    const update_scenario::Outcome outcome = UpdateScenario::update();
    EXPECT_EQ(outcome.requestStatus, STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(outcome.operationStatus));
    EXPECT_EQ(outcome.result, result::kRunSendFailed);
    // The first run is in the device's memory, the others are as they were.
    EXPECT_EQ(flashDevice->peek(0, kApplication6, payload.size()),
              [&] {
                  auto expected = current;
                  std::copy_n(payload.begin(), kBlock6, expected.begin());
                  return expected;
              }());
    const auto events = UpdateScenario::updateEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].messageId, kx7bulk::kEventUpdateFailed);
    // Gone once the updater's handle closed; the fixture's tear-down checks
    // that no IRP and no pool is left.
    machine.settle();
    EXPECT_EQ(bt::lastDevice(), nullptr);
    device = nullptr;
}

}  // namespace
