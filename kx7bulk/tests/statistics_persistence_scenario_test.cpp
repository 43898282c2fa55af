// The statistics block kept in the device key's "DeviceStats" across starts
// and the release line of the reader's error counters, on an emulated
// device through the bulk test driver.
#include <cstring>

#include "driverutils/registry.h"
#include "kx7bulk/device/statistics_persistence.h"
#include "kx7bulk/tests/reader_scenario_fixture.h"
#include "platform/kernel/registry.h"

namespace {

using namespace reader_scenario;
using kx7bulk::kStatisticsBlockSize;

// The key path the tests read and write; its last part is the serial 0x1A2B that openDeviceKey
// sets, so a key made by the driver and one set up here are the same key.
constexpr const char* kDeviceKey =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kx7bulktest\\Parameters\\1A2B";

// Builds a candidate "DeviceStats" value: version in bytes 0-3 and size in bytes 4-7, both
// little-endian, then `fill` to `length`; a shorter length cuts the header, e.g. block(7, 9, 8, 0)
// gives 07 00 00 00 09 00 00 00.
std::vector<UCHAR> block(ULONG version, ULONG size, std::size_t length, UCHAR fill) {
    std::vector<UCHAR> bytes(length, fill);
    for (int i = 0; i < 4 && i < int(length); ++i) bytes[i] = UCHAR(version >> (8 * i));
    for (int i = 0; i < 4 && 4 + i < int(length); ++i) bytes[4 + i] = UCHAR(size >> (8 * i));
    return bytes;
}

class StatisticsPersistenceScenario : public ReaderScenario {
protected:
    // Each test starts with one plugged device and no device key open; the key exists only after
    // openDeviceKey.
    void SetUp() override {
        ReaderScenario::SetUp();
        // Set before plug() so that it applies to the device being plugged.
        bt::settings().startReader = false;
        device = plug();
        ASSERT_NE(device, nullptr);
    }

    // Runs `body` as the driver's code, charged to the device.
    template <typename Body>
    void asDriver(Body body) {
        km::PoolOwnerScope scope(*device->poolOwner());
        body();
    }

    // Opens the serial-named device key (serial 0x1A2B), as the start does.
    void openDeviceKey() {
        // The serial fields decide the key's name; four readable bytes of 0x1A2B make the key that
        // kDeviceKey names.
        PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
        utils->serialNumberReadable = TRUE;
        utils->serialNumberBytes = 4;
        utils->serialNumber32 = 0x1A2B;
        NTSTATUS status;
        asDriver([&] { status = driverutils::kx7utils_CreateDeviceParamRegistryKeyEx(device, FALSE); });
        ASSERT_EQ(status, STATUS_SUCCESS);
    }

    std::vector<UCHAR> current() {
        kx7bulk::STATISTICS_BLOCK copy;
        // Takes the snapshot under the statistics lock; all kStatisticsBlockSize bytes, header
        // included, are compared.
        kx7bulk::CopyStatistics(&fdo(device)->statisticsLock, &fdo(device)->statistics, &copy);
        return std::vector<UCHAR>(copy.bytes, copy.bytes + kStatisticsBlockSize);
    }

    void bump(kx7bulk::StatisticsOffset offset, int times) {
        for (int i = 0; i < times; ++i) {
            kx7bulk::IncrementStatistic(&fdo(device)->statisticsLock, &fdo(device)->statistics, offset);
        }
    }

    km::Registry& registry() { return machine.kernel().registry(); }

    // What a reset block must equal: header version 1, size kStatisticsBlockSize, every counter
    // zero.
    std::vector<UCHAR> freshBlock() { return block(1, kStatisticsBlockSize, kStatisticsBlockSize, 0); }

    WDFDEVICE device = nullptr;
};

TEST_F(StatisticsPersistenceScenario, TheBlockSurvivesAStoreAndALoad) {
    openDeviceKey();
    bump(kx7bulk::kStatOutOfOrderPackets, 3);
    bump(kx7bulk::kStatInlineLockHeld, 2);
    const std::vector<UCHAR> before = current();
    asDriver([&] { kx7bulk::StoreStatisticsToRegistry(device); });
    auto stored = registry().getValue(kDeviceKey, "DeviceStats");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, ULONG(REG_BINARY));
    EXPECT_EQ(stored->data, before);

    // The reset plus one bump makes the block differ from `before`, so the equality below holds
    // only if the load replaced the whole block.
    kx7bulk::ResetStatistics(&fdo(device)->statisticsLock, &fdo(device)->statistics);
    bump(kx7bulk::kStatRingOverflows, 1);  // the load starts from a reset block
    asDriver([&] { kx7bulk::LoadStatisticsFromRegistry(device); });
    EXPECT_EQ(current(), before);
}

// A stored value that is not a block of this layout is ignored whole: the
// block is reset and its header stays version 1, size 2100.
TEST_F(StatisticsPersistenceScenario, AValueOfAnotherLayoutIsIgnored) {
    openDeviceKey();
    struct Case {
        const char* name;
        ULONG type;
        std::vector<UCHAR> data;
    };
    // Each case breaks one rule of the layout (length, version, header size, registry type), so
    // each must be refused on its own.
    const std::vector<Case> cases = {
        {"short, good header", REG_BINARY, block(1, kStatisticsBlockSize, 100, 0x11)},
        {"another version", REG_BINARY, block(2, kStatisticsBlockSize, kStatisticsBlockSize, 0x22)},
        {"another size in the header", REG_BINARY, block(1, 2000, kStatisticsBlockSize, 0x33)},
        {"longer than a block", REG_BINARY, block(1, kStatisticsBlockSize, kStatisticsBlockSize + 4, 0x44)},
        {"header bytes only", REG_BINARY, block(7, 9, 8, 0)},
        {"not binary", REG_DWORD, block(1, kStatisticsBlockSize, kStatisticsBlockSize, 0x55)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(registry().setValue(kDeviceKey, "DeviceStats", c.type, c.data), STATUS_SUCCESS) << c.name;
        // Bumping before every load means the match with freshBlock proves the load reset the
        // block rather than leaving it as it was.
        bump(kx7bulk::kStatOutOfOrderPackets, 1);
        asDriver([&] { kx7bulk::LoadStatisticsFromRegistry(device); });
        EXPECT_EQ(current(), freshBlock()) << c.name;
    }
    // No value, and no key open at all.
    ASSERT_EQ(registry().deleteValue(kDeviceKey, "DeviceStats"), STATUS_SUCCESS);
    bump(kx7bulk::kStatOutOfOrderPackets, 1);
    asDriver([&] { kx7bulk::LoadStatisticsFromRegistry(device); });
    EXPECT_EQ(current(), freshBlock());
}

TEST_F(StatisticsPersistenceScenario, WithoutADeviceKeyNothingIsStoredAndTheLoadResets) {
    // No device key was opened here, so the store has nowhere to write and the bumped counts must
    // still be cleared by the load.
    bump(kx7bulk::kStatSlotTaken, 4);
    asDriver([&] { kx7bulk::StoreStatisticsToRegistry(device); });
    EXPECT_FALSE(registry().getValue(kDeviceKey, "DeviceStats").has_value());
    asDriver([&] { kx7bulk::LoadStatisticsFromRegistry(device); });
    EXPECT_EQ(current(), freshBlock());
}

// The block's copy cannot be allocated: the load leaves the block reset, the
// store writes nothing; nothing is left allocated (the fixture checks).
TEST_F(StatisticsPersistenceScenario, NoMemoryForTheCopy) {
    openDeviceKey();
    const std::vector<UCHAR> stored = block(1, kStatisticsBlockSize, kStatisticsBlockSize, 0x66);
    ASSERT_EQ(registry().setValue(kDeviceKey, "DeviceStats", REG_BINARY, stored), STATUS_SUCCESS);
    // Every allocation with the copy's tag fails from here on, while the stored value itself is
    // valid.
    machine.kernel().pool().failAlways(MakeTag("stRg"));
    bump(kx7bulk::kStatSlotTaken, 1);
    asDriver([&] { kx7bulk::LoadStatisticsFromRegistry(device); });
    EXPECT_EQ(current(), freshBlock());
    // The bump makes the block differ from `stored`, so an unchanged value shows that the store
    // wrote nothing.
    bump(kx7bulk::kStatSlotTaken, 1);
    asDriver([&] { kx7bulk::StoreStatisticsToRegistry(device); });
    EXPECT_EQ(registry().getValue(kDeviceKey, "DeviceStats")->data, stored);
    // Cleared so the fixture's end-of-test check runs without the injected failure.
    machine.kernel().pool().clearFaults();
}

// Six counters starting at kStatReaderErrorsFirst are printed in order; in the "errors" case 2, 3
// and 1 land first, second and sixth, and any nonzero one switches the message to 0xC008000E and
// adds "ERRORS".
TEST_F(StatisticsPersistenceScenario, TheReleaseLineReportsTheSixReaderErrorCounters) {
    struct Case {
        const char* name;
        std::vector<std::pair<kx7bulk::StatisticsOffset, int>> counts;
        ULONG messageId;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"none", {}, 0x4008000D, "RelHW, cStats: 0 0 0 0 0 0"},
        // The counter after the six is no reader error.
        {"only the lock-held count", {{kx7bulk::kStatInlineLockHeld, 5}}, 0x4008000D, "RelHW, cStats: 0 0 0 0 0 0"},
        {"errors",
         {{kx7bulk::kStatOutOfOrderPackets, 3},
          {kx7bulk::kStatInlineCompletions, 1},
          {kx7bulk::kStatReaderErrorsFirst, 2}},
         0xC008000E,
         "RelHW, ERRORS cStats: 2 3 0 0 0 1"},
    };
    for (const Case& c : cases) {
        // Reset per case so that counts from an earlier case do not carry into this line.
        kx7bulk::ResetStatistics(&fdo(device)->statisticsLock, &fdo(device)->statistics);
        for (const auto& [offset, times] : c.counts) bump(offset, times);
        // Counting entries first lets the check demand exactly one new entry for each call.
        const std::size_t before = machine.kernel().eventLog().entries().size();
        asDriver([&] { kx7bulk::LogReleaseStatistics(device); });
        const auto entries = machine.kernel().eventLog().entries();
        ASSERT_EQ(entries.size(), before + 1) << c.name;
        EXPECT_EQ(entries.back().messageId, c.messageId) << c.name;
        ASSERT_EQ(entries.back().strings.size(), 1u) << c.name;
        EXPECT_EQ(entries.back().strings[0], c.line) << c.name;
    }
}

}  // namespace
