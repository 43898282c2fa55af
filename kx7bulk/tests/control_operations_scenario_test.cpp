// The control codes that work on the device's flash, as applications send
// them: the caller-context block write with pointers into the caller's own
// memory (64-bit and 32-bit callers, pointers that fault, lengths that
// wrap), the firmware update road of an updater program for a classic and
// a second-family product, and a seeded random driver of every code.
#include <cstdlib>
#include <random>

#include "driverutils/file_dump.h"
#include "kx7bulk/control/caller_context_write.h"
#include "kx7bulk/firmware_format/firmware_header.h"
#include "kx7bulk/update/firmware_update.h"
#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/tests/control_fixture.h"
#include "kx7bulk/update/update_records.h"

namespace control_scenario {
namespace {

using namespace kx7bulk::control;

constexpr ULONG kApplication6 = 0x2800;  // code 6: the application's first block
constexpr ULONG kBlock6 = 0x400;
constexpr UCHAR kSetAddress = 0x0D;
constexpr const char16_t* kFirmwarePath = u"\\??\\C:\\firmware.bin";

Bytes pattern(std::size_t length, UCHAR seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = UCHAR(seed + i * 7 + (i >> 8));
    return bytes;
}

// The block write's 104-byte input.
Bytes blockWriteInput(ULONG start, ULONG64 pointer, ULONG length, std::size_t size = 104) {
    Bytes input(size, 0);
    std::memcpy(input.data(), &start, 4);
    std::memcpy(input.data() + 8, &pointer, 8);
    std::memcpy(input.data() + 16, &length, 4);
    return input;
}

class ControlOperationsScenario : public ControlScenario {
protected:
    // Code 6 on a controller that programs its flash: block size 0x400, the
    // whole 128 KB flash (bootloader version 7).
    void startCode6() {
        flash = makeFlashController(6);
        device = plug(flash);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(fdo(device)->caps.extendedCaps->flashBlockSize, kBlock6);
        handle = open(device);
        ASSERT_NE(handle, nullptr);
        flash->clearRecord();
    }

    Reply blockWrite(app::Process& from, HANDLE h, ULONG start, ULONG64 pointer, ULONG length,
                     std::size_t inputSize = 104) {
        return call(h, kIoctlWriteBlocks, blockWriteInput(start, pointer, length, inputSize), 4, from);
    }

    std::shared_ptr<devices::SecondFamilyFlashDevice> flash;
    WDFDEVICE device = nullptr;
    HANDLE handle = nullptr;
};

ULONG64 addressOf(const app::UserBuffer& buffer) { return ULONG64(reinterpret_cast<ULONG_PTR>(buffer.address)); }

TEST_F(ControlOperationsScenario, ABlockWriteCopiesTheCallersDataAndPadsTheLastBlock) {
    ASSERT_NO_FATAL_FAILURE(startCode6());
    fdo(device)->caps.extendedCaps->byte87 = 0;
    const Bytes data = pattern(kBlock6 + 10, 3);
    app::UserBuffer source = process.allocate(data.size());
    std::copy(data.begin(), data.end(), source.bytes.begin());

    const Reply reply = blockWrite(process, handle, kApplication6, addressOf(source), ULONG(data.size()));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 4u);
    EXPECT_EQ(reply.word(0), 2 * kBlock6) << "two whole blocks, the second padded";
    Bytes expected = data;
    expected.resize(2 * kBlock6, 0xFF);
    EXPECT_EQ(flash->peek(0, kApplication6, 2 * kBlock6), expected);
    EXPECT_EQ(machine.kernel().pool().counters(kx7bulk::kBlockWriteTag).liveCount, 0u);

    // The 24-byte form says the same.
    flash->clearRecord();
    const Reply shortForm = blockWrite(process, handle, kApplication6, addressOf(source), kBlock6, 24);
    EXPECT_EQ(shortForm.status, STATUS_SUCCESS);
    EXPECT_EQ(shortForm.word(0), kBlock6);
}

// Refusals before anything is allocated or sent.
TEST_F(ControlOperationsScenario, BadBlockWritesAreRefusedBeforeAnythingIsAllocated) {
    ASSERT_NO_FATAL_FAILURE(startCode6());
    app::UserBuffer source = process.allocate(0x1000);
    struct Case {
        const char* what;
        ULONG start;
        ULONG64 pointer;
        ULONG length;
        UCHAR byte87;
        NTSTATUS status;
    };
    const ULONG64 p = addressOf(source);
    const Case cases[] = {
        {"no data pointer", kApplication6, 0, kBlock6, 0, STATUS_INVALID_PARAMETER},
        {"no length", kApplication6, p, 0, 0, STATUS_INVALID_PARAMETER},
        {"a length that wraps when padded", kApplication6, p, 0xFFFFFC01, 0, STATUS_INVALID_PARAMETER},
        {"a length past the flash", kApplication6, p, 0x20000, 0, STATUS_INVALID_PARAMETER},
        {"a start whose end wraps in 32 bits", 0xFFFFFC00, p, kBlock6, 0, STATUS_INVALID_PARAMETER},
        {"a partial block where whole ones are required", kApplication6, p, 10, 1, STATUS_INVALID_PARAMETER},
    };
    const auto allocationsBefore = machine.kernel().pool().counters(kx7bulk::kBlockWriteTag).allocations;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fdo(device)->caps.extendedCaps->byte87 = c.byte87;
        const Reply reply = blockWrite(process, handle, c.start, c.pointer, c.length);
        EXPECT_EQ(reply.status, c.status);
    }
    EXPECT_EQ(machine.kernel().pool().counters(kx7bulk::kBlockWriteTag).allocations, allocationsBefore);
    EXPECT_EQ(flash->count(devices::Match::vendor(kSetAddress)), 0u);
}

// The caller's pointer is probed in its own process: one that faults gives
// the exception status and nothing reaches the device, for 64-bit and
// 32-bit callers alike; a 32-bit caller's pointer is its low half.
TEST_F(ControlOperationsScenario, ACallerPointerThatFaultsWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(startCode6());
    app::Process process32{"updater32", app::Bitness::Bits32};
    HANDLE handle32 = open(device, process32);
    ASSERT_NE(handle32, nullptr);
    struct Caller {
        const char* what;
        app::Process* process;
        HANDLE handle;
    };
    for (const Caller& caller : {Caller{"64-bit", &process, handle}, Caller{"32-bit", &process32, handle32}}) {
        SCOPED_TRACE(caller.what);
        app::UserBuffer unreadable = caller.process->allocate(kBlock6, km::UserAccess::Write);
        app::UserBuffer freed = caller.process->allocate(kBlock6);
        const ULONG64 freedAddress = addressOf(freed);
        caller.process->memory().unmap(freed.address);
        app::UserBuffer tooShort = caller.process->allocate(kBlock6);
        struct Fault {
            ULONG64 pointer;
            ULONG length;
            NTSTATUS status;
        };
        const Fault faults[] = {
            {addressOf(unreadable), kBlock6, STATUS_ACCESS_VIOLATION},
            {freedAddress, kBlock6, STATUS_ACCESS_VIOLATION},
            {addressOf(tooShort) + kBlock6 - 16, kBlock6, STATUS_ACCESS_VIOLATION},  // runs off its range
        };
        for (const Fault& f : faults) {
            const Reply reply = blockWrite(*caller.process, caller.handle, kApplication6, f.pointer, f.length);
            EXPECT_EQ(reply.status, f.status);
        }
        EXPECT_EQ(flash->count(devices::Match::vendor(kSetAddress)), 0u);
        EXPECT_EQ(machine.kernel().pool().counters(kx7bulk::kBlockWriteTag).liveCount, 0u);
    }

    // A 32-bit caller's pointer with anything in its high half still names
    // its buffer.
    const Bytes data = pattern(kBlock6, 9);
    app::UserBuffer source = process32.allocate(kBlock6);
    std::copy(data.begin(), data.end(), source.bytes.begin());
    const Reply reply = blockWrite(process32, handle32, kApplication6, addressOf(source) | 0xDEAD'0000'0000ull, kBlock6);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.word(0), kBlock6);
    EXPECT_EQ(flash->peek(0, kApplication6, kBlock6), data);
    process32.closeHandle(handle32);
}

// A classic product has no block size: the write is refused before any
// arithmetic with it.
TEST_F(ControlOperationsScenario, ADeviceWithoutABlockSizeRefusesBlockWrites) {
    ControllerSetup setup;
    setup.productId = 0x0401;
    device = plug(makeController(setup));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(fdo(device)->caps.extendedCaps->flashBlockSize, 0u);
    handle = open(device);
    app::UserBuffer source = process.allocate(64);
    EXPECT_EQ(blockWrite(process, handle, 0, addressOf(source), 10).status, STATUS_INVALID_DEVICE_STATE);
}

// Outside the queues the write is admitted only while the device accepts
// I/O; an allocation that fails releases everything it took.
TEST_F(ControlOperationsScenario, ABlockWriteNeedsADeviceThatAcceptsIoAndReleasesWhatItTookOnFailure) {
    ASSERT_NO_FATAL_FAILURE(startCode6());
    app::UserBuffer source = process.allocate(kBlock6);
    kx7bulk::SetIoAccepted(fdo(device), false);
    EXPECT_EQ(blockWrite(process, handle, kApplication6, addressOf(source), kBlock6).status,
              STATUS_INVALID_DEVICE_STATE);
    kx7bulk::SetIoAccepted(fdo(device), true);
    EXPECT_EQ(fdo(device)->ioInProgress, 0);

    machine.kernel().pool().failNth(kx7bulk::kBlockWriteTag, 1);
    EXPECT_EQ(blockWrite(process, handle, kApplication6, addressOf(source), kBlock6).status,
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(fdo(device)->ioInProgress, 0);
    EXPECT_EQ(flash->count(devices::Match::vendor(kSetAddress)), 0u);
}

// The road of one update as an updater program drives it: open the
// interface, send the update request naming the file, read the result.
class UpdateRoadScenario : public ControlOperationsScenario {
protected:
    Reply sendUpdate(HANDLE h) {
        Bytes request(sizeof(kx7bulk::UPDATE_REQUEST), 0);
        const std::u16string path = kFirmwarePath;
        std::memcpy(request.data(), path.c_str(), path.size() * 2);
        return call(h, kIoctlUpdateFirmware, request, 4);
    }
    void storeFirmware(const Bytes& file) {
        ASSERT_EQ(driverutils::WriteDataToFile(reinterpret_cast<PCWSTR>(kFirmwarePath), file.data(),
                                               ULONG(file.size())),
                  STATUS_SUCCESS);
    }
    static Bytes firmwareFile(ULONG family, ULONG variant, const char* tag, ULONG start, ULONG storedChecksum,
                              const Bytes& payload) {
        Bytes file(firmware::kHeaderBytes + payload.size(), 0);
        firmware::FIRMWARE_FILE_HEADER header{};
        std::memcpy(header.magic, firmware::kPlainMagic, 4);
        header.family = family;
        header.variant = variant;
        header.storedChecksum = storedChecksum;
        header.startAddress = start;
        header.imageVersion = 50;
        if (tag != nullptr) std::memcpy(header.processorTag, tag, 4);
        std::memcpy(file.data(), &header, sizeof(header));
        std::copy(payload.begin(), payload.end(), file.begin() + firmware::kHeaderBytes);
        firmware::writeBalance(file);
        return file;
    }
    std::vector<Event> updateEvents() {
        std::vector<Event> found;
        for (const Event& e : events())
            if (e.id == kx7bulk::kEventUpdateSucceeded || e.id == kx7bulk::kEventUpdateFailed) found.push_back(e);
        return found;
    }
};

TEST_F(UpdateRoadScenario, AClassicProductIsUpdatedThroughTheUpdateCode) {
    const devices::ProductDeviceFacts& facts = factsFor(0x0401);
    devices::ClassicBootloaderOptions options;
    options.bus = devices::GenericOptionsFor(facts);
    options.bus.interruptEndpoints = false;
    options.answerLength = 12;
    options.flashWriteBlock = 8;
    options.eepromBase = 0x8000;
    auto classic = std::make_shared<devices::ClassicBootloaderDevice>(options);
    const UCHAR serial[4] = {0xEE, 0xFF, 0xC0, 0x00};
    classic->poke(kClassicSerialAddress, serial);
    device = plug(classic);
    ASSERT_NE(device, nullptr);
    handle = open(device);
    const BASIC_DEVICE_CAPS& caps = fdo(device)->caps;
    const Bytes payload = pattern(512, 5);
    storeFirmware(firmwareFile(2, 1, nullptr, 0, 0x00A1B2C3, payload));

    const Reply reply = sendUpdate(handle);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 4u);
    EXPECT_EQ(reply.word(0), 0u);
    EXPECT_EQ(classic->peek(USHORT(caps.appStartAddress), payload.size()), payload);
    EXPECT_EQ(updateEvents(), (std::vector<Event>{{kx7bulk::kEventUpdateSucceeded, "Code:0 status:0"}}));
    EXPECT_EQ(call(handle, kIoctlSuccessfulUpdates, {}, 4).word(0), 1u);
}

TEST_F(UpdateRoadScenario, ASecondFamilyProductIsUpdatedThroughTheUpdateCode) {
    ASSERT_NO_FATAL_FAILURE(startCode6());
    const Bytes payload = pattern(3 * kBlock6, 11);
    Bytes current = payload;
    current[kBlock6 + 5] ^= 0x40;  // one block differs
    flash->poke(0, kApplication6, current);
    flash->clearRecord();
    storeFirmware(firmwareFile(4, 2, "LM4F", kApplication6, 0, payload));

    const Reply reply = sendUpdate(handle);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 4u);
    EXPECT_EQ(reply.word(0), 0x400001u);
    EXPECT_EQ(flash->peek(0, kApplication6, payload.size()), payload);
    EXPECT_EQ(flash->runs().size(), 1u);
    EXPECT_EQ(updateEvents(), (std::vector<Event>{{kx7bulk::kEventUpdateSucceeded, "Code:400001 status:0"}}));
}

// The request's file name is cut at its last usable character, once, when
// the request is copied: a name that fills the record is not read past it.
TEST_F(UpdateRoadScenario, AnUnterminatedFileNameIsCutWhenTheRequestIsCopied) {
    ASSERT_NO_FATAL_FAILURE(startCode6());
    Bytes request(sizeof(kx7bulk::UPDATE_REQUEST), 0x41);
    const Reply reply = call(handle, kIoctlUpdateFirmware, request, 4);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_NE(reply.word(0), 0x400001u) << "no such file";
    EXPECT_EQ(flash->count(devices::Match::vendor(kSetAddress)), 0u);
}

// Every code with random lengths and contents on a started device of each
// family: no crash, hang, verifier finding or leak. The count comes from
// FSIM_CONTROL_FUZZ_COUNT (a small default; large by hand), the seed from
// FSIM_CONTROL_FUZZ_SEED.
ULONG fuzzCount() {
    const char* text = std::getenv("FSIM_CONTROL_FUZZ_COUNT");
    return text != nullptr ? ULONG(std::strtoul(text, nullptr, 10)) : 40;
}

std::uint64_t fuzzSeed() {
    const char* text = std::getenv("FSIM_CONTROL_FUZZ_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 20261213;
}

const ULONG kEveryCode[] = {
    kIoctlWriteBlocks, kIoctlWriteBlocksAlias, kIoctlCompanionVendorRequest, kIoctlStatisticsOrSerial,
    kIoctlRegisterNotifications, kIoctlUnregisterNotifications, kIoctlWaitForNotification, kIoctlReadBulkPacket,
    kIoctlWriteBulkOut, kIoctlModuleBusy, kIoctlQueueSectorWrite, kIoctlRepeatConfigurationRead,
    kIoctlRepeatConfigurationReadAlias, kIoctlSectorStatistics, kIoctlLogSectorStatistics, kIoctlQueueSectorRead,
    kIoctlStartReader, kIoctlStopReader, kIoctlReaderState, kIoctlResetStatistics, kIoctlBasicCaps,
    kIoctlProductCode, kIoctlBootloaderVersion, kIoctlUpdateFirmware, kIoctlSuccessfulUpdates,
    kIoctlInstanceStringLength, kIoctlInstanceString, kIoctlRepairStoredChecksum, kIoctlBootloaderPid,
    kIoctlSaveFlash, kIoctlSaveFlashAlias, kIoctlSaveFlashAndEeprom, kIoctlFinishRequest, kIoctlChecksum,
    kIoctlEraseUpperFlash, 0x222054, 0x222058, 0x22205C, 0x222060, 0x222064, 0x222068, 0x22206C, 0x222070,
    0x222074, kIoctlModuleClockWord, kIoctlModuleHardwareRevision, kIoctlModuleBridgeStatus, kIoctlMcuEntries,
    kIoctlGetBulkMode, kIoctlSetBulkMode, kIoctlModuleLinkStress, kIoctlWriteSector, kIoctlWriteSectorAlias,
    kIoctlExtendedCaps, kIoctlModuleRedetect, kIoctlVersionTriple, kIoctlVendorRequestOut, kIoctlVendorRequestIn,
    kIoctlUsbDescriptor, kIoctlDeviceToken, kIoctlCompanionRecord, kIoctlDeviceCaps2, kIoctlReadDriverParameter,
    kIoctlCyclePort, kIoctlResetPort, 0x222FFC, 0x80882FFC,
};

class ControlFuzz : public ControlOperationsScenario {
protected:
    // A port cycle makes the device enumerate again: once the application
    // lets go of the one that left, the calls go to the one that came.
    void reopenAfterCycle() {
        (void)process.closeHandle(handle);
        machine.settle();
        ports[1] = machine.usb().rootHub().deviceAt(1);
        ASSERT_NE(ports[1], nullptr);
        device = deviceAt(1);
        ASSERT_NE(device, nullptr);
        handle = open(device);
        ASSERT_NE(handle, nullptr);
    }

    void fuzz(std::mt19937_64& random) {
        std::vector<app::PendingIo> inFlight;
        std::vector<app::UserBuffer> buffers;
        const ULONG count = fuzzCount();
        // A call may take virtual time (an update's time-outs, a memory
        // read's retries), but never more than this: longer is a hang.
        constexpr auto kLongestCall = std::chrono::seconds(120);
        machine.scheduler().setHorizon(machine.now() + (count + 10) * kLongestCall);
        for (ULONG i = 0; i < count; ++i) {
            const sim::Time callStart = machine.now();
            const ULONG code = kEveryCode[random() % std::size(kEveryCode)];
            const ULONG lengths[] = {0, 1, 3, 4, 8, 12, 24, 260, 540, 560, 848, 1040, 2100, 0x1008, 0x1060};
            ULONG inLength = random() % 3 == 0 ? ULONG(random() % 0x1100) : lengths[random() % std::size(lengths)];
            const ULONG outLength = random() % 3 == 0 ? ULONG(random() % 0x1100) : lengths[random() % std::size(lengths)];
            app::UserBuffer in = inLength == 0 ? app::UserBuffer{} : process.allocate(inLength);
            for (auto& b : in.bytes) b = UCHAR(random());
            if (code == kIoctlRepeatConfigurationRead || code == kIoctlRepeatConfigurationReadAlias) {
                // A caller asks for as many reads as it likes; here a few,
                // so that the machine settles.
                for (std::size_t k = 0; k + 4 <= in.bytes.size() && k < 8; k += 4) in.bytes[k + 1] = in.bytes[k + 2] = in.bytes[k + 3] = 0;
                if (in.bytes.size() >= 1) in.bytes[0] %= 8;
                if (in.bytes.size() >= 5) in.bytes[4] %= 20;
            }
            app::UserBuffer out = outLength == 0 ? app::UserBuffer{} : process.allocate(outLength);
            inFlight.push_back(process.deviceIoControlOverlapped(handle, code, in.address, inLength, out.address,
                                                                 outLength));
            buffers.push_back(in);
            buffers.push_back(out);
            machine.settle();
            ASSERT_FALSE(machine.scheduler().failed()) << std::hex << "code 0x" << code;
            EXPECT_LT(machine.now() - callStart, kLongestCall) << std::hex << "code 0x" << code;
            if (code == kIoctlCyclePort) {
                ASSERT_NO_FATAL_FAILURE(reopenAfterCycle());
            }
        }
        // Parked reads and notification waits end with the handle.
        process.closeHandle(handle);
        machine.settle();
        for (const app::PendingIo& io : inFlight) EXPECT_TRUE(io.done());
    }
};

TEST_F(ControlFuzz, EveryCodeWithRandomBuffersOnASecondFamilyDevice) {
    ASSERT_NO_FATAL_FAILURE(startCode6());
    std::mt19937_64 random(fuzzSeed());
    fuzz(random);
}

TEST_F(ControlFuzz, EveryCodeWithRandomBuffersOnAClassicDevice) {
    ControllerSetup setup;
    setup.productId = 0x0401;
    device = plug(makeController(setup));
    ASSERT_NE(device, nullptr);
    handle = open(device);
    ASSERT_NE(handle, nullptr);
    std::mt19937_64 random(fuzzSeed() + 1);
    fuzz(random);
}

}  // namespace
}  // namespace control_scenario
