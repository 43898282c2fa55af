// Versions, checksums, serial numbers, streamed reads and processor
// selection against both emulated families: the values assembled from what
// the devices answer, the masked failures reported with success, the
// streamed packet's bounds, and the selection's reference counting.
#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/commands/device_information.h"
#include "kx7bulk/identity/device_versions.h"
#include "kx7bulk/commands/processor_selection.h"
#include "kx7bulk/support/scratch_buffer.h"
#include "kx7bulk/tests/transport_fixture.h"
#include "platform/kernel/irql.h"

namespace {

using namespace transport_scenario;
using devices::AnswerFault;

// The emulated device in this fixture answers its streamed packets with kCaptureId3. SetUp also
// stores the same value in captureId[2] of the configuration, which is the driver's side of the
// capture. kCaptureId5 fills captureId[4], and nothing here streams with it.
inline constexpr UCHAR kCaptureId3 = 0xE3;
inline constexpr UCHAR kCaptureId5 = 0xE5;
// This is both the register the driver is told to stream for the bootloader version and the
// register the emulated device preloads with 0x01020304. A good streamed read should therefore
// return exactly that value.
inline constexpr USHORT kVersionRegister = 0x27FC;

class SecondFamilyInformation : public TransportScenario {
protected:
    // These settings are what plug() and the driver read. A test that needs other values must
    // change bt::settings() before calling plug(), because plug copies some of them into the
    // device options.
    void SetUp() override {
        TransportScenario::SetUp();
        auto& s = bt::settings();
        s.configuration.productCode = 23;
        s.configuration.answerLength = 64;
        s.configuration.captureEnabled = TRUE;
        s.configuration.captureId[2] = kCaptureId3;
        s.configuration.captureId[4] = kCaptureId5;
        s.capabilities = {};
        s.capabilities.vendorRequestProtocol = TRUE;
        s.capabilities.hasExtendedRecord = TRUE;
        s.capabilities.vendorWordOrder = TRUE;
        s.commands.blVersionViaStream = TRUE;
        s.commands.blVersionRegister = kVersionRegister;
        s.commands.echoPayloadLength = 8;
        s.commands.serialNumberReadable = TRUE;
        s.commands.serialViaSimEeprom = TRUE;
        s.commands.serialBase = 0x0040;
        s.commands.simEepromIndex = 3;
        // With this minimum, the 0x0120 that plug() stores allows serial reads. The masked-failure
        // test lowers the stored version to 0x00FF to fall below it.
        s.commands.minBootloaderForSerial = 0x0100;
        s.commands.dwordReadWidth = 2;
        s.commands.extraMcuCount = 1;
    }

    // The stream length and echo payload length are copied from the settings at plug time, so
    // later changes to the settings do not reach the emulated device. The bootloader version is
    // written into the device data after plugging, which overrides whatever the start found.
    void plug(devices::SecondFamilyOptions options = {}) {
        options.captureId = kCaptureId3;
        options.registers[kVersionRegister] = 0x01020304;
        options.streamLength32 = bt::settings().commands.streamLength32;
        options.echoPayloadLength = bt::settings().commands.echoPayloadLength;
        plugSecondFamily(options);
        fdo()->bootloaderVersion = 0x0120;
    }
    // Counts the vendor requests with the given bRequest that the emulated device received, failed
    // ones included. The refusal tests use it to prove that nothing went out.
    size_t sent(UCHAR bRequest) { return family->count(devices::Match::vendor(bRequest)); }
};

// Each word is read at serialBase + 2*i with wIndex = simEepromIndex. The serial keeps the whole
// first word and only the low byte of the other two. Worked through: 0x1234 | 0x56 << 16 | 0x78 <<
// 24 = 0x78561234, and the high bytes 0xAB and 0xCD are dropped.
TEST_F(SecondFamilyInformation, TheSerialIsAssembledFromThreeSimulatedEepromWords) {
    plug();
    family->setSimulatedEeprom(0x40, 3, 0x1234);
    family->setSimulatedEeprom(0x42, 3, 0xAB56);
    family->setSimulatedEeprom(0x44, 3, 0xCD78);
    ULONG serial = 0;
    ASSERT_EQ(kx7bulk::GetSerialNumber(device, &serial), STATUS_SUCCESS);
    EXPECT_EQ(serial, 0x78561234u);
    const auto requests = family->transfers(devices::Match::vendor(0x46));
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].transfer.setup.wValue, 0x40 + 2 * i);
        EXPECT_EQ(requests[i].transfer.setup.wIndex, 3);
    }
    // A failed word read is reported, not masked.
    family->addFault(devices::Match::vendor(0x46), devices::Fault::stall(), devices::Occurrence::once());
    EXPECT_FALSE(NT_SUCCESS(kx7bulk::GetSerialNumber(device, &serial)));
}

// Each case below returns STATUS_SUCCESS and signals the failure only through a sentinel value.
TEST_F(SecondFamilyInformation, MaskedFailuresAreReportedWithSuccess) {
    plug();
    // A bootloader too old for serials: 0xFFFFFFFF, nothing asked.
    fdo()->bootloaderVersion = 0x00FF;
    ULONG serial = 0;
    EXPECT_EQ(kx7bulk::GetSerialNumber(device, &serial), STATUS_SUCCESS);
    EXPECT_EQ(serial, 0xFFFFFFFFu);
    EXPECT_EQ(sent(0x46), 0u);

    // The memory-word serial failing: 0xFFFFFFFF.
    fdo()->bootloaderVersion = 0x0120;
    // Turning off the simulated-EEPROM path sends the serial through memory-word reads, vendor
    // request 0x35. The stall added next makes those reads fail.
    fdo()->commands.serialViaSimEeprom = FALSE;
    family->addFault(devices::Match::vendor(0x35), devices::Fault::stall());
    serial = 0;
    EXPECT_EQ(kx7bulk::GetSerialNumber(device, &serial), STATUS_SUCCESS);
    EXPECT_EQ(serial, 0xFFFFFFFFu);

    // The streamed bootloader version never coming: 0xDEAD after the 1 s wait.
    family->streamFaults().setStanding(AnswerFault::noAnswer());
    USHORT version = 0;
    const sim::Time start = machine.now();
    // Processor 0 with blVersionViaStream set takes the streamed path. The check that follows
    // allows 1000 to 1100 ms of virtual time, so the wait must run out and not end early.
    EXPECT_EQ(kx7bulk::GetBootloaderVersion(device, 0, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 0xDEAD);
    EXPECT_GE(msSince(start), 1000.0);
    EXPECT_LT(msSince(start), 1100.0);
}

// Holds one scripted stream fault, the status ReadLumoDeviceBootLoaderVersion must return under
// it, and a name for SCOPED_TRACE.
struct StreamCase {
    const char* name;
    AnswerFault fault;
    NTSTATUS status;
};

// The cases run in order on one plugged device. Each iteration also checks that the capture is
// left off and empty, so a leftover from one case would fail the next.
TEST_F(SecondFamilyInformation, TheStreamedBootloaderVersionTakesExactlyTheCapturedPacket) {
    const StreamCase cases[] = {
        {"good", AnswerFault::none(), STATUS_SUCCESS},
        {"no packet", AnswerFault::noAnswer(), STATUS_UNSUCCESSFUL},
        {"wrong first byte: not captured", AnswerFault::wrongFirstByte(0x77), STATUS_UNSUCCESSFUL},
        {"short packet: no payload", AnswerFault::shortAnswer(5), STATUS_UNSUCCESSFUL},
        // Both are on the filled list when the wait wakes: no telling which
        // one answers.
        {"two packets: neither", AnswerFault::twoPackets(), STATUS_UNSUCCESSFUL},
    };
    plug();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts exactly one answer fault, which is consumed by the trigger of this iteration's
        // read.
        family->streamFaults().script({c.fault});
        ULONG version = 0;
        const sim::Time start = machine.now();
        EXPECT_EQ(kx7bulk::ReadLumoDeviceBootLoaderVersion(device, &version), c.status);
        // The wait ends with the packets it sees, and never later than a
        // second after the trigger.
        EXPECT_LT(msSince(start), 1100.0);
        // Only a missing packet makes the read wait out the full second. Wrong, short or doubled
        // packets end the wait as soon as they arrive.
        if (c.fault.kind == AnswerFault::Kind::NoAnswer) {
            EXPECT_GE(msSince(start), 1000.0);
        }
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(version, 0x01020304u);
        }
        // The trigger is the last vendor 0x47 request. wValue 0x20 and wIndex carrying the version
        // register are what the device uses to choose what to stream.
        const auto trigger = family->transfers(devices::Match::vendor(0x47)).back().transfer.setup;
        EXPECT_EQ(trigger.wValue, 0x20);
        EXPECT_EQ(trigger.wIndex, kVersionRegister);
        // Nothing left captured for the next reader.
        EXPECT_EQ(fdo()->captureFilled.count, 0);
        EXPECT_EQ(fdo()->captureOn, 0);
    }
    // The next read after all that is clean.
    ULONG version = 0;
    // A read after the failing cases must succeed with the preloaded value. This shows that no
    // capture state survived them.
    EXPECT_EQ(kx7bulk::ReadLumoDeviceBootLoaderVersion(device, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 0x01020304u);
}

// The packet is parsed in a copy from the pool: a refused copy ends the
// read before the trigger, with the capture off and the stream free for the
// next read.
TEST_F(SecondFamilyInformation, AStreamedReadWithoutItsPacketBufferSendsNothing) {
    plug();
    km::Pool& pool = machine.kernel().pool();
    const km::TagCounters before = pool.counters(kx7bulk::kCommandScratchTag);
    // Only the first allocation under the command scratch tag is refused. The successful read
    // afterwards allocates normally.
    pool.failNth(kx7bulk::kCommandScratchTag, 1);
    ULONG version = 0;
    EXPECT_EQ(kx7bulk::ReadLumoDeviceBootLoaderVersion(device, &version), STATUS_INSUFFICIENT_RESOURCES);
    pool.clearFaults();
    // The refused allocation comes before the trigger, so no 0x47 request reaches the device and
    // the capture is not left on.
    EXPECT_EQ(sent(0x47), 0u);
    EXPECT_EQ(fdo()->captureOn, 0);
    // The live count under the tag is back to its earlier value, so the failed read left no
    // allocation behind.
    EXPECT_EQ(pool.counters(kx7bulk::kCommandScratchTag).liveCount, before.liveCount);

    EXPECT_EQ(kx7bulk::ReadLumoDeviceBootLoaderVersion(device, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 0x01020304u);
    // One successful streamed read takes exactly one scratch allocation and frees it before
    // returning.
    EXPECT_EQ(pool.counters(kx7bulk::kCommandScratchTag).allocations - before.allocations, 1u);
    EXPECT_EQ(pool.counters(kx7bulk::kCommandScratchTag).liveCount, before.liveCount);
}

TEST_F(SecondFamilyInformation, TheUpperVersionIsTheLastTwoPayloadBytesOfTheAddressesStream) {
    // This must be set before plug(), because plug copies streamLength32 into the device options.
    bt::settings().commands.streamLength32 = TRUE;
    plug();
    // The poked payload is eight bytes. The version comes from its last two, taken high byte
    // first: 0x12 and 0x34 give 0x1234.
    family->poke(0, 0x00012340, std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 0x12, 0x34});
    USHORT version = 0;
    ASSERT_EQ(kx7bulk::ReadLumoDeviceUpperVersionStreaming(device, 0x00012340, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 0x1234);
    const auto trigger = family->transfers(devices::Match::vendor(0x47)).at(0).transfer;
    EXPECT_EQ(trigger.setup.wValue, 0);
    // The trigger's out data begins with the address 0x00012340 in little-endian byte order,
    // followed by four zero bytes, and the trigger is sent with wValue 0.
    EXPECT_EQ(trigger.out, (std::vector<UCHAR>{0x40, 0x23, 0x01, 0x00, 0, 0, 0, 0}));
}

TEST_F(SecondFamilyInformation, AStreamWhosePayloadCannotFitTheCaptureBufferIsRefusedBeforeSending) {
    bt::settings().commands.streamLength32 = TRUE;
    // The capture buffer holds answerLength bytes, 64 here.
    bt::settings().commands.echoPayloadLength = 0x100;  // 8 + 256 bytes; the buffer holds 64
    plug();
    USHORT version = 0;
    EXPECT_EQ(kx7bulk::ReadLumoDeviceUpperVersionStreaming(device, 0x00012340, &version), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(sent(0x47), 0u);
    // Puts echoPayloadLength back to the fixture's value of 8.
    bt::settings().commands.echoPayloadLength = 8;
}

// Both versions are fetched by request here. Each emulated list is indexed by processor, so
// processor 1 gets the second entry of each list and processor 0 gets the first.
TEST_F(SecondFamilyInformation, VersionsComeFromTheSelectedProcessorsRequests) {
    bt::settings().commands.blVersionViaRequest = TRUE;
    bt::settings().commands.fwVersionViaRequest = TRUE;
    devices::SecondFamilyOptions options;
    options.bootloaderVersions = {0x0101, 0x0202};
    options.firmwareVersions = {0x0A0A, 0x0B0B};
    plug(options);
    USHORT bl = 0;
    ULONG fw = 0;
    ASSERT_EQ(kx7bulk::GetBootloaderVersion(device, 1, &bl), STATUS_SUCCESS);
    ASSERT_EQ(kx7bulk::GetFirmwareVersion(device, 1, &fw), STATUS_SUCCESS);
    EXPECT_EQ(bl, 0x0202);
    EXPECT_EQ(fw, 0x0B0Bu);
    ASSERT_EQ(kx7bulk::GetBootloaderVersion(device, 0, &bl), STATUS_SUCCESS);
    EXPECT_EQ(bl, 0x0101);
}

// A second selection of the held processor only adds a reference and sends nothing. Only the first
// selection and the last release reach the device through 0x4F.
TEST_F(SecondFamilyInformation, TwoSelectionsAndTwoReleasesSendExactlyTwoSelectRequests) {
    plug();
    UCHAR previous = 0;
    ASSERT_EQ(kx7bulk::SetCurrentMCUAndAddRef(device, 1, &previous), STATUS_SUCCESS);
    EXPECT_EQ(previous, 0);
    ASSERT_EQ(kx7bulk::SetCurrentMCUAndAddRef(device, 1, &previous), STATUS_SUCCESS);
    EXPECT_EQ(family->selectedProcessor(), 1);
    // Another processor while 1 is held: refused.
    EXPECT_EQ(kx7bulk::SetCurrentMCUAndAddRef(device, 0, &previous), STATUS_INVALID_DEVICE_STATE);
    // Releasing a processor that is not the current one changes nothing.
    BOOLEAN back = TRUE;
    UCHAR current = 0xAA;
    // The failed release still reports the current processor and leaves the reference count at 2.
    EXPECT_EQ(kx7bulk::ReleaseCurrentMCU(device, 0, TRUE, &back, &current), NTSTATUS(0xC0000062));
    EXPECT_EQ(current, 1);
    EXPECT_EQ(fdo()->selectionReferences, 2);

    // The first of the two releases drops a reference. The processor stays selected and back stays
    // FALSE.
    ASSERT_EQ(kx7bulk::ReleaseCurrentMCU(device, 1, TRUE, &back, &current), STATUS_SUCCESS);
    EXPECT_FALSE(back);
    EXPECT_EQ(current, 1);
    // The last release sends the select for processor 0 and reports back TRUE.
    ASSERT_EQ(kx7bulk::ReleaseCurrentMCU(device, 1, TRUE, &back, &current), STATUS_SUCCESS);
    EXPECT_TRUE(back);
    EXPECT_EQ(current, 0);
    const auto selects = family->transfers(devices::Match::vendor(0x4F));
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[0].transfer.setup.wIndex, 1);
    EXPECT_EQ(selects[1].transfer.setup.wIndex, 0);
    EXPECT_EQ(family->selectedProcessor(), 0);
}

// The three refusals below are checked in turn: a processor index beyond extraMcuCount, a call at
// DISPATCH_LEVEL, and a device with no extra processors. None of them sends a 0x4F request.
TEST_F(SecondFamilyInformation, SelectionGuardsRefuseWithoutSending) {
    plug();
    UCHAR previous = 0;
    EXPECT_EQ(kx7bulk::SetCurrentMCUAndAddRef(device, 2, &previous), STATUS_INVALID_PARAMETER);
    // The refusal still writes 0xFF to the previous-processor output.
    EXPECT_EQ(previous, 0xFF);
    // IRQL is raised only around the call and lowered before the expectation, so the test itself
    // never runs at DISPATCH_LEVEL.
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS atDispatch = kx7bulk::SetCurrentMCUAndAddRef(device, 1, &previous);
    KeLowerIrql(old);
    EXPECT_EQ(atDispatch, STATUS_INVALID_DEVICE_REQUEST);
    // With no extra processors, even processor 0 is refused.
    fdo()->commands.extraMcuCount = 0;
    EXPECT_EQ(kx7bulk::SetCurrentMCUAndAddRef(device, 0, &previous), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sent(0x4F), 0u);
}

// The classic family's information commands.
class ClassicInformation : public TransportScenario {
protected:
    // Sets the classic device's flash, EEPROM, checksum and serial layout before plugging. The
    // checksum and firmware addresses lie inside the flash range, and the serial address lies
    // inside the EEPROM range.
    void plug() {
        auto& c = bt::settings().commands;
        c.flashStartAddress = 0;
        c.flashEndAddress = 0x1FFF;
        c.appStartAddress = 0x1000;
        c.flashMaxTransfer = 8;
        c.flashAddressUnit = 1;
        c.eepromSpaceSupported = TRUE;
        c.eepromStartAddress = 0xF000;
        c.eepromEndAddress = 0xF0FF;
        c.eepromMaxTransfer = 8;
        c.eepromAddressUnit = 1;
        c.bootloaderReportsPid = TRUE;
        c.firmwareVersionAddress = 0x0FFE;
        c.checksumStored = TRUE;
        c.checksumMemorySpace = 2;
        c.checksumAddress = 0x0FF0;
        c.checksumLength = 8;  // more than the output holds
        c.serialNumberReadable = TRUE;
        c.serialMemorySpace = 1;
        c.serialAddress = 0xF010;
        plugClassic();
    }
};

// The bootloader version 0x0105 and PID 0x1234 are what the emulated classic device reports. The
// driver keeps the PID both in the device data and in the capability record.
TEST_F(ClassicInformation, VersionsChecksumAndSerialComeFromFramesAndMemory) {
    plug();
    USHORT bl = 0;
    ASSERT_EQ(kx7bulk::GetBootloaderVersion(device, 0, &bl), STATUS_SUCCESS);
    EXPECT_EQ(bl, 0x0105);
    EXPECT_EQ(fdo()->bootloaderPid, 0x1234);
    EXPECT_EQ(ULONG(fdo()->caps.bootloaderPid), 0x1234u) << "and the record's copy";

    classic->poke(0x0FFE, std::vector<UCHAR>{0x02, 0x07});
    ULONG fw = 0;
    ASSERT_EQ(kx7bulk::GetFirmwareVersion(device, 0, &fw), STATUS_SUCCESS);
    EXPECT_EQ(fw, 0x0207u);  // stored high byte first unless little-endian
    fdo()->commands.firmwareVersionLittleEndian = TRUE;
    ASSERT_EQ(kx7bulk::GetFirmwareVersion(device, 0, &fw), STATUS_SUCCESS);
    EXPECT_EQ(fw, 0x0702u);

    // The checksum region is eight bytes long, but only the first four fit the ULONG. They are
    // read little-endian: 0x11, 0x22, 0x33 and 0x44 give 0x44332211.
    classic->poke(0x0FF0, std::vector<UCHAR>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    ULONG checksum = 0;
    ASSERT_EQ(kx7bulk::GetChecksum(device, &checksum), STATUS_SUCCESS);
    EXPECT_EQ(checksum, 0x44332211u);
    const auto frame = classic->frames().back();
    EXPECT_EQ(frame[1], 0x3C);

    // The serial is written only after both the driver's flag and the emulation say bootloader. It
    // lands at 0xF010 as little-endian bytes and reads back unchanged.
    InterlockedExchange(&fdo()->inBootloader, 1);
    classic->setInBootloader(true);
    ASSERT_EQ(kx7bulk::SetSerialNumber(device, 0xA1B2C3D4), STATUS_SUCCESS);
    EXPECT_EQ(classic->peek(0xF010, 4), (std::vector<UCHAR>{0xD4, 0xC3, 0xB2, 0xA1}));
    ULONG serial = 0;
    ASSERT_EQ(kx7bulk::GetSerialNumber(device, &serial), STATUS_SUCCESS);
    EXPECT_EQ(serial, 0xA1B2C3D4u);
}

// With both settings changed, the result is INVALID_DEVICE_REQUEST rather than NOT_IMPLEMENTED.
// Neither refusal sends a frame to the device.
TEST_F(ClassicInformation, ChecksumRefusals) {
    plug();
    ULONG checksum = 0;
    fdo()->commands.checksumStored = FALSE;
    EXPECT_EQ(kx7bulk::GetChecksum(device, &checksum), STATUS_NOT_IMPLEMENTED);
    fdo()->commands.txUpdateFamily = TRUE;
    EXPECT_EQ(kx7bulk::GetChecksum(device, &checksum), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(classic->frames().empty());
}

}  // namespace

namespace {

using namespace transport_scenario;

class DeviceVersions : public TransportScenario {};

// extraMcuCount is 12, but the record has entries only for processors 0 to 9. Reads stop there and
// must not write past the array.
TEST_F(DeviceVersions, FillTheRecordAndRefreshOnlyValidEntriesWithinTheArray) {
    auto& s = bt::settings();
    s.configuration.answerLength = 64;
    s.configuration.captureEnabled = TRUE;
    s.capabilities = {};
    s.capabilities.vendorRequestProtocol = TRUE;
    s.capabilities.hasExtendedRecord = TRUE;
    s.capabilities.vendorWordOrder = TRUE;
    s.commands.blVersionViaRequest = TRUE;
    s.commands.fwVersionViaRequest = TRUE;
    s.commands.extraMcuCount = 12;  // more than the array has entries for
    devices::SecondFamilyOptions options;
    options.bootloaderVersions = {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x109, 0x10A, 0x10B};
    options.firmwareVersions = {0x200, 0x201, 0x202, 0x203, 0x204, 0x205, 0x206, 0x207, 0x208, 0x209, 0x20A, 0x20B};
    plugSecondFamily(options);

    // The record with a guard word after it: nothing may be written there.
    struct {
        kx7bulk::DEVICE_VERSIONS versions;
        ULONG guard;
    } record{};
    record.guard = 0x600DF00D;
    // Entries are refreshed only where their valid flag is set. mcu[2]'s bootloader version is
    // therefore left at 0x77, while its firmware version is still refreshed to 0x202.
    for (auto& entry : record.versions.mcu) entry.bootloaderValid = entry.firmwareValid = TRUE;
    record.versions.mcu[2].bootloaderValid = FALSE;
    record.versions.mcu[2].bootloaderVersion = 0x77;

    ASSERT_EQ(kx7utils_GetDeviceVersions(device, &record.versions), STATUS_SUCCESS);
    // The record's top-level versions and the driver's stored bootloader version come from
    // processor 0's answers.
    EXPECT_EQ(record.versions.bootloaderVersion, 0x100u);
    EXPECT_EQ(record.versions.firmwareVersion, 0x200u);
    EXPECT_EQ(fdo()->bootloaderVersion, 0x100);
    EXPECT_EQ(record.versions.mcu[0].bootloaderVersion, 0x100u);
    EXPECT_EQ(record.versions.mcu[1].bootloaderVersion, 0x101u);
    EXPECT_EQ(record.versions.mcu[2].bootloaderVersion, 0x77u);  // not valid: kept
    EXPECT_EQ(record.versions.mcu[2].firmwareVersion, 0x202u);
    EXPECT_EQ(record.versions.mcu[9].firmwareVersion, 0x209u);
    EXPECT_EQ(record.guard, 0x600DF00Du);
    // Processors 10 and 11 have no entry and are not asked.
    for (const auto& t : family->transfers(devices::Match::vendor(0x03))) EXPECT_LE(t.transfer.setup.wIndex, 9);

    // The first failing read ends it with its status.
    family->addFault(devices::Match::vendor(0x02).withIndex(3), devices::Fault::stall());
    // The stall on request 0x02 for processor 3 ends the second run at processor 3, so processor 4
    // is asked only during the first run.
    EXPECT_FALSE(NT_SUCCESS(kx7utils_GetDeviceVersions(device, &record.versions)));
    EXPECT_EQ(family->count(devices::Match::vendor(0x03).withIndex(4)), 1u);  // only the first run asked 4
}

}  // namespace

namespace {

using namespace transport_scenario;

// Configures a device using vendor requests with txUpdateFamily and reads two bytes per word, with
// a checksum and a 64-bit firmware-version address, a six-byte long serial, and DFU ROM companion
// ids.
class VendorReaders : public TransportScenario {
protected:
    void SetUp() override {
        TransportScenario::SetUp();
        auto& s = bt::settings();
        s.configuration.answerLength = 64;
        s.capabilities = {};
        s.capabilities.vendorRequestProtocol = TRUE;
        s.commands.txUpdateFamily = TRUE;
        s.commands.dwordReadWidth = 2;
        s.commands.checksumAddress = 0x00020010;
        s.commands.firmwareVersionAddress64 = 0x00020020;
        s.commands.serialNumberReadable = TRUE;
        s.commands.longSerialNumber = TRUE;
        s.commands.serialNumberBytes = 6;
        s.commands.dfuRomCompanion = TRUE;
    }
};

TEST_F(VendorReaders, DwordsLongSerialsAndCompanionIdsAsTheDeviceAnswersThem) {
    devices::SecondFamilyOptions options;
    options.companionIds = 0xDF110483;
    plugSecondFamily(options);
    family->poke(0, 0x00020010, std::vector<UCHAR>{0x11, 0x22, 0x33, 0x44});
    family->poke(0, 0x00020020, std::vector<UCHAR>{0x01, 0x02, 0x03, 0xFF});

    ULONG value = 0;
    ASSERT_EQ(kx7bulk::GetChecksumLumoDevice(device, &value), STATUS_SUCCESS);
    // Each read is addressed with the low word of the address in wValue and the high word in
    // wIndex. So 0x00020010 becomes wValue 0x0010 and wIndex 0x0002, and the next word is read at
    // 0x0012.
    EXPECT_EQ(value, 0x00332211u);  // word | low byte of the next word << 16
    // With the last argument TRUE, the same width-2 read returns its bytes in reverse order:
    // 0x00332211 becomes 0x11223300.
    ASSERT_EQ(kx7bulk::ReadLumoDWORDFromMem(device, 0x00020010, &value, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x11223300u);
    // The firmware version follows the same width-2 rule. 0x0201 | 0x03 << 16 = 0x00030201, and
    // the 0xFF byte is dropped.
    ASSERT_EQ(kx7bulk::GetFirmwareVersion(device, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x00030201u);
    const auto reads = family->transfers(devices::Match::vendor(0x35));
    EXPECT_EQ(reads.at(0).transfer.setup.wValue, 0x0010);
    EXPECT_EQ(reads.at(0).transfer.setup.wIndex, 0x0002);
    EXPECT_EQ(reads.at(1).transfer.setup.wValue, 0x0012);

    // Width 4 returns all four bytes. Width 3 is refused, and the firmware read that follows also
    // fails under it.
    fdo()->commands.dwordReadWidth = 4;
    ASSERT_EQ(kx7bulk::GetChecksumLumoDevice(device, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x44332211u);
    fdo()->commands.dwordReadWidth = 3;
    EXPECT_EQ(kx7bulk::GetChecksumLumoDevice(device, &value), STATUS_INVALID_DEVICE_REQUEST);
    // A failing dword read masks the firmware version to 0 and is reported.
    EXPECT_EQ(kx7bulk::GetFirmwareVersion(device, 0, &value), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(value, 0u);

    // The buffer is eight bytes long. The six serial bytes fill its start, and the last two keep
    // their zero.
    UCHAR serial[8] = {};
    ASSERT_EQ(kx7bulk::GetSerialNumberLongLong(device, serial), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(serial, serial + 8), (std::vector<UCHAR>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0}));
    // A nine-byte serial does not fit the eight-byte output, so the read is refused.
    fdo()->commands.serialNumberBytes = 9;
    EXPECT_EQ(kx7bulk::GetSerialNumberLongLong(device, serial), STATUS_INVALID_DEVICE_STATE);

    ULONG ids = 0;
    // The companion ids come back through the output and are also kept in the device data.
    ASSERT_EQ(kx7bulk::QueryDFURomDeviceUsbVidPid(device, &ids), STATUS_SUCCESS);
    EXPECT_EQ(ids, 0xDF110483u);
    EXPECT_EQ(fdo()->dfuRomIds, 0xDF110483u);
}

}  // namespace
