// The commands' scratch memory (the copy of an answer, a frame being built,
// a captured packet being parsed) comes from the pool under "kxSc": the
// pool counts every command's buffers, and a refused allocation fails the
// command with STATUS_INSUFFICIENT_RESOURCES before the device is asked
// anything, with whatever the command had taken given back.
#include <functional>

#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/commands/device_information.h"
#include "kx7bulk/support/scratch_buffer.h"
#include "kx7bulk/tests/transport_fixture.h"

namespace {

using namespace transport_scenario;
using kx7bulk::MEMORY_TRANSFER;

struct ScratchCase {
    const char* what;
    std::function<NTSTATUS()> command;
    // The scratch buffers one run of the command takes.
    std::uint64_t buffers;
    // Whether the command needs the device in its bootloader.
    bool inBootloader;
};

class CommandScratchScenario : public TransportScenario {
protected:
    void SetUp() override {
        TransportScenario::SetUp();
        bt::settings().commands = classicMap();
        plugClassic();
    }
    void setInBootloader(bool in) {
        classic->setInBootloader(in);
        InterlockedExchange(&fdo()->inBootloader, in ? 1 : 0);
    }
    size_t frames() { return classic->count(devices::Match::endpointAddress(kOut)); }
    km::Pool& pool() { return machine.kernel().pool(); }
};

TEST_F(CommandScratchScenario, EachClassicCommandsBuffersComeFromThePoolAndARefusalSendsNothing) {
    UCHAR data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UCHAR read[8] = {};
    MEMORY_TRANSFER done{};
    USHORT version = 0;
    const ScratchCase cases[] = {
        {"enter the bootloader: the answer", [&] { return kx7bulk::EnterBootloader(device); }, 1, false},
        {"read memory: the answer",
         [&] { return kx7bulk::ReadData(device, kx7bulk::kSpaceFlash, 0x1000, read, 8, FALSE, &done); }, 1, false},
        {"write flash: the frame, the answer",
         [&] { return kx7bulk::WriteFlashBlock(device, kx7bulk::kSpaceFlash, 0x1000, data, 8, FALSE, &done); }, 2,
         true},
        {"write EEPROM: the frame, the answer",
         [&] { return kx7bulk::WriteEEPROMData(device, 0xF000, data, 4, FALSE, &done); }, 2, false},
        {"bootloader version: the answer", [&] { return kx7bulk::GetBootloaderVersion(device, 0, &version); }, 1,
         false},
    };
    for (const ScratchCase& c : cases) {
        SCOPED_TRACE(c.what);
        const LONG references = kx7bulk::BulkReferences(fdo());
        const km::TagCounters before = pool().counters(kx7bulk::kCommandScratchTag);
        setInBootloader(c.inBootloader);
        ASSERT_EQ(c.command(), STATUS_SUCCESS);
        const km::TagCounters after = pool().counters(kx7bulk::kCommandScratchTag);
        EXPECT_EQ(after.allocations - before.allocations, c.buffers) << "the pool sees each buffer";
        EXPECT_EQ(after.liveCount, before.liveCount) << "and has each back";

        for (std::uint64_t nth = 1; nth <= c.buffers; ++nth) {
            SCOPED_TRACE(nth);
            setInBootloader(c.inBootloader);
            const size_t sent = frames();
            pool().failNth(kx7bulk::kCommandScratchTag, nth);
            EXPECT_EQ(c.command(), STATUS_INSUFFICIENT_RESOURCES);
            pool().clearFaults();
            EXPECT_EQ(frames(), sent) << "nothing reaches the device";
            EXPECT_EQ(pool().counters(kx7bulk::kCommandScratchTag).liveCount, before.liveCount);
            EXPECT_EQ(kx7bulk::BulkReferences(fdo()), references);
        }
    }
}

}  // namespace
