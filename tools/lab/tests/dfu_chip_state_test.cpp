// An ST bootloader chip kept across lab runs: what a run changed in its
// flash (the EEPROM pages with it), option bytes and one-time-programmable
// area comes back in the next run through the state file, for a product
// chip and for a chip a controller rebooted into; a saved run that does not
// fit the chip refuses the state.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "devices/dfuse_products.h"
#include "tools/lab/dfu_chip_state.h"
#include "tools/lab/lab_session.h"
#include "tools/lab/state_file.h"

namespace {

namespace fs = std::filesystem;
using lab::DeviceRecord;
using lab::MemorySpan;

class DfuChipState : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 fmt::format("lab-chip-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // The record as the next run reads it.
    DeviceRecord throughStateFile(const DeviceRecord& record) {
        lab::LabState state;
        state.runs = 1;
        state.nextDeviceId = record.id + 1;
        state.devices.push_back(record);
        lab::writeState(folder, state);
        std::optional<lab::LabState> read = lab::readState(folder);
        EXPECT_TRUE(read.has_value());
        return read ? read->devices.at(0) : DeviceRecord{};
    }

    static DeviceRecord chipRecord(std::string product) {
        DeviceRecord record;
        record.id = 3;
        record.kind = lab::DeviceKind::Dfu;
        record.productId = devices::DfuSeBootloaderDevice::kProductId;
        record.placement.port = 2;
        record.dfuProduct = std::move(product);
        return record;
    }

    fs::path folder;
};

TEST_F(DfuChipState, WhatARunChangedComesBackInTheNext) {
    const std::string product = devices::DfuSeProducts().front().name;
    struct Case {
        const char* what;
        std::optional<lab::SavedDfuApplication> application;
    };
    const Case cases[] = {
        {"a product chip", std::nullopt},
        {"a chip a controller rebooted into", lab::SavedDfuApplication{0x3A9C, 0x0405, 0x0100}},
        {"a bare chip of an application the lab has no product for", lab::SavedDfuApplication{0x3A9C, 0x1234, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord record = chipRecord(c.application ? lab::kBareDfuProductName : product);
        record.dfuApplication = c.application;
        std::shared_ptr<devices::DfuSeBootloaderDevice> chip = lab::makeDfuChip(record);
        const devices::DfuSeBootloaderOptions& layout = chip->options();
        EXPECT_TRUE(lab::dfuChipChanges(record, *chip).empty());

        // A firmware update's block, a rewritten EEPROM page, the option
        // bytes and an identity record.
        const std::vector<UCHAR> block(3000, 0x42);
        chip->writeMemory(layout.flash.base + 0x4000, block);
        chip->writeMemory(layout.flash.base + layout.flash.size - 2048, std::vector<UCHAR>(2048, 0xFF));
        chip->writeMemory(layout.optionBytes.base + 4, std::vector<UCHAR>{0x12, 0xED});
        chip->writeMemory(layout.oneTimeProgrammable.base + 64, std::vector<UCHAR>{0x05, 0x04, 0x9C, 0x3A});

        record.memory = lab::dfuChipChanges(record, *chip);
        ASSERT_FALSE(record.memory.empty());
        const DeviceRecord read = throughStateFile(record);
        EXPECT_EQ(read, record);
        std::shared_ptr<devices::DfuSeBootloaderDevice> again = lab::makeDfuChip(read);
        for (const devices::DfuSeRegion& region : {layout.flash, layout.optionBytes, layout.oneTimeProgrammable}) {
            EXPECT_EQ(again->readMemory(region.base, region.size), chip->readMemory(region.base, region.size));
        }
        EXPECT_TRUE(lab::dfuChipChanges(read, *again) == record.memory);
    }
}

TEST_F(DfuChipState, ARunThatDoesNotFitTheChipRefusesTheState) {
    const std::string product = devices::DfuSeProducts().front().name;
    const devices::DfuSeBootloaderOptions layout = devices::OptionsFor(devices::DfuSeProducts().front());
    const MemorySpan runs[] = {
        {0, layout.flash.base + layout.flash.size - 2, {1, 2, 3}},  // past the flash's end
        {1, layout.optionBytes.base + layout.optionBytes.size, {1}},
        {2, layout.flash.base, {1}},  // flash bytes saved as one-time-programmable
        {3, layout.feature.base, {1}},
    };
    for (const MemorySpan& run : runs) {
        SCOPED_TRACE(fmt::format("memory {} at 0x{:08X}", run.processor, run.address));
        DeviceRecord record = chipRecord(product);
        record.memory.push_back(run);
        EXPECT_THROW(lab::makeDfuChip(record), lab::StateFileError);
    }
    DeviceRecord unknown = chipRecord("no-such-product");
    EXPECT_THROW(lab::makeDfuChip(unknown), lab::StateFileError);
}

}  // namespace
