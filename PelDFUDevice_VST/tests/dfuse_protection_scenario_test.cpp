// The read-protection step of the preparation against unprotected and
// protected chips (with and without the unprotect, with the extra test),
// and the functional descriptor it requires. Run in the preparation, as the
// driver runs it, so a chip that resets is removed only afterwards.
#include "PelDFUDevice_VST/dfuse/read_protection.h"
#include "PelDFUDevice_VST/operations/device_operations.h"
#include "PelDFUDevice_VST/protocol/dfu_codes.h"
#include "PelDFUDevice_VST/tests/dfu_fixture.h"

namespace {

using namespace peldfu;

const std::vector<UCHAR> kDefaultOptionBytes = {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                                0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};

class DfuSeProtection : public dfut::DfuFixture {
protected:
    struct Outcome {
        ULONG readProtectedMode = 0xFFFFFFFF;
        BOOLEAN optionBytesValid = 2;
        std::vector<UCHAR> optionBytes;
        UCHAR currentAlternate = 0xFF;
        double elapsedMs = -1;
    };

    // Plugs `model` and runs the preparation's protection step on it.
    Outcome prepare(std::shared_ptr<devices::DfuSeBootloaderDevice> model) {
        Outcome outcome;
        settings().prepareStep = [&](WDFDEVICE device) {
            const sim::Time start = machine.now();
            DfuOperationPrepareReadProtection(device);
            outcome.elapsedMs = msSince(start);
            PFDO_DATA data = fdo(device);
            outcome.readProtectedMode = data->readProtectedMode;
            outcome.optionBytesValid = data->optionBytesValid;
            outcome.optionBytes.assign(data->optionBytes, data->optionBytes + kOptionByteCount);
            outcome.currentAlternate = data->currentAlternateSetting;
        };
        plugModel(std::move(model));
        return outcome;
    }
    std::shared_ptr<devices::DfuSeBootloaderDevice> chipWith(bool isProtected) {
        devices::DfuSeBootloaderOptions options;
        options.readProtected = isProtected;
        options.interfaceNumber = 1;
        auto model = std::make_shared<devices::DfuSeBootloaderDevice>(options);
        model->writeMemory(0x08000000, std::vector<UCHAR>(64, 0x3C));
        return model;
    }
    size_t unprotects() const {
        size_t n = 0;
        for (const auto& request : dfuRequests()) {
            n += request.bRequest == DFU_DNLOAD && request.data == std::vector<UCHAR>{0x92};
        }
        return n;
    }
};

TEST_F(DfuSeProtection, AnUnprotectedChipIsFoundSoAndItsOptionBytesAreRead) {
    Outcome outcome = prepare(chipWith(false));
    EXPECT_EQ(outcome.readProtectedMode, 0u);
    EXPECT_TRUE(outcome.optionBytesValid);
    EXPECT_EQ(outcome.optionBytes, kDefaultOptionBytes);
    EXPECT_EQ(outcome.currentAlternate, 0);
    // One test (alternate 1, back to 0), the option-byte read (the same).
    EXPECT_EQ(alternateSelections(), (std::vector<USHORT>{1, 0, 1, 0}));
    // The settle second and the pointer command's 25 ms.
    EXPECT_DOUBLE_EQ(outcome.elapsedMs, 1025.0);
    EXPECT_EQ(unprotects(), 0u);
    EXPECT_TRUE(events().empty());
    // The test's own pointer command was aborted before it ran.
    EXPECT_EQ(chip->executedCommands(), (std::vector<std::vector<UCHAR>>{{0x21, 0x00, 0xF8, 0xFF, 0x1F}}));
}

TEST_F(DfuSeProtection, AProtectedChipIsLeftProtectedWithoutTheSetting) {
    Outcome outcome = prepare(chipWith(true));
    EXPECT_EQ(outcome.readProtectedMode, 1u);
    EXPECT_EQ(unprotects(), 0u);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(chip->readProtected());
    EXPECT_EQ(chip->readMemory(0x08000000, 1)[0], 0x3C);
    // The protected chip refuses the pointer command, so its option bytes
    // cannot be read: the copy is marked invalid and preparation goes on.
    EXPECT_FALSE(outcome.optionBytesValid);
    EXPECT_EQ(outcome.currentAlternate, 0);
    EXPECT_EQ(alternateSelections().back(), 0);
}

TEST_F(DfuSeProtection, AProtectedChipIsUnprotectedWhenAskedErasedAndReset) {
    settings().readUnProtectIfReadProtected = 1;
    auto model = chipWith(true);
    Outcome outcome = prepare(model);
    machine.settle();
    EXPECT_EQ(outcome.readProtectedMode, 1u);
    EXPECT_EQ(unprotects(), 1u);
    const auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].messageId, driverutils::kEventErrorCode);
    ASSERT_EQ(logged[0].strings.size(), 1u);
    EXPECT_EQ(logged[0].strings[0], "READPROTECTED: pcode:24");
    // The chip erased its flash, dropped the protection and reset: it came
    // back as a fresh device, which the driver prepared again.
    EXPECT_FALSE(chip->readProtected());
    EXPECT_EQ(chip->readMemory(0x08000000, 64), std::vector<UCHAR>(64, 0xFF));
    EXPECT_EQ(chip->resets(), 1u);
    EXPECT_TRUE(chip->connected());
    EXPECT_EQ(chip->counters().attaches, 2u);
    EXPECT_EQ(dfut::driver().prepares, 2u);
}

TEST_F(DfuSeProtection, TheFlashTestRunsFirstWhenAskedForWithItsOwnSecond) {
    settings().testReadProtectWithFlashAlso = 1;
    Outcome outcome = prepare(chipWith(false));
    EXPECT_EQ(outcome.readProtectedMode, 0u);
    EXPECT_EQ(alternateSelections(), (std::vector<USHORT>{1, 0, 1, 0, 1, 0}));
    EXPECT_DOUBLE_EQ(outcome.elapsedMs, 2025.0);

    Outcome protectedOutcome = prepare(chipWith(true));
    EXPECT_EQ(protectedOutcome.readProtectedMode, 1u);
}

TEST_F(DfuSeProtection, TheTestNeedsAFunctionalDescriptorThatCanDownloadAndUpload) {
    struct Case {
        const char* name;
        std::vector<UCHAR> functional;
    };
    const std::vector<Case> cases = {
        {"five bytes only", {5, 0x21, 0x0B, 0xFF, 0x00}},
        {"cannot upload", {9, 0x21, 0x09, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01}},
        {"cannot download", {9, 0x21, 0x0A, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devices::DfuSeBootloaderOptions options;
        options.rawFunctional = c.functional;
        WDFDEVICE device = plug(options);
        ASSERT_NE(device, nullptr);
        chip->clearRecord();
        BOOLEAN isProtected = TRUE;
        EXPECT_EQ(IsST32DeviceReadProtected(device, 1, &isProtected), STATUS_INVALID_DEVICE_STATE);
        EXPECT_FALSE(isProtected);
        EXPECT_EQ(chip->transfers(devices::Match::control()).size(), 0u);
    }
}

TEST_F(DfuSeProtection, AFailedTestLeavesTheModeAndReturnsToTheFlashSetting) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    fdo(device)->readProtectedMode = 1;
    chip->setState(dfuDNBUSY);  // EnsureDfuIDLE cannot leave it
    BOOLEAN isProtected = TRUE;
    chip->clearRecord();
    EXPECT_EQ(IsST32DeviceReadProtected(device, 1, &isProtected), STATUS_INVALID_DEVICE_STATE);
    EXPECT_FALSE(isProtected);
    EXPECT_EQ(fdo(device)->readProtectedMode, 1u);
    EXPECT_EQ(alternateSelections(), (std::vector<USHORT>{1, 0}));
    EXPECT_EQ(fdo(device)->currentAlternateSetting, 0);

    // Alternate setting 1 cannot be selected: its status, nothing else sent.
    chip->clearRecord();
    chip->addFault(devices::Match::standard(USB_REQUEST_SET_INTERFACE), devices::Fault::stall(),
                   devices::Occurrence::once());
    EXPECT_FALSE(NT_SUCCESS(IsST32DeviceReadProtected(device, 1, &isProtected)));
    EXPECT_TRUE(dfuRequests().empty());
}

}  // namespace
