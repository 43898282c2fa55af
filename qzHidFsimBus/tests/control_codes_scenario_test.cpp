// The parent's control codes through an application's handle: one table
// over every code (its minimum buffers, status and count), the EEPROM read
// and write at their limits as the device sees them, the capability record
// byte for byte, the repetition test, the registry read, and the
// statistics kept across a replug.
#include "qzHidFsimBus/control/control_codes.h"
#include "qzHidFsimBus/requests/device_requests.h"
#include "qzHidFsimBus/tests/bus_fixture.h"

namespace bus_scenario {
namespace {

using namespace fsimbus;
using devices::FsimProduct;

// Every test here starts with a simulated Yoke controller plugged on port 1 and one application
// handle open to the parent. The shared `model` is the same device the driver talks to, so tests
// can set its read count, inject faults and count the transfers it saw.
class ControlCodes : public BusScenario {
protected:
    // The order matters: the base sets up the machine, then the device is plugged, then it is
    // opened. A fatal ASSERT in SetUp stops gtest from running the test body, so no test ever sees
    // a null device or handle.
    void SetUp() override {
        BusScenario::SetUp();
        model = controller(FsimProduct::Yoke);
        device = plug(model, 1);
        ASSERT_NE(device, nullptr);
        handle = open(1);
        ASSERT_NE(handle, nullptr);
    }
    // The simulated controller, kept so tests can reconfigure it and inspect its transfers after
    // plugging.
    std::shared_ptr<devices::FsimController> model;
    // The parent's framework device returned by plug; tests pass it to fdo() to reach the driver's
    // own data.
    WDFDEVICE device = nullptr;
    HANDLE handle = nullptr;
};

// Builds the input for IOCTL_BUS_READ_REGISTRY: the name as UTF-16 from offset 0, the kind as a
// ULONG at offset 256, and every other byte zero. For example, u"X" with kind 1 gives bytes 0x58
// 0x00 at 0, zeros up to 256, then 01 00 00 00 on a little-endian host. With terminated=false the
// name is padded with u'A' to kRegistryNameUnits, so the name field holds no zero unit.
Bytes registryRequest(const std::u16string& name, ULONG kind, bool terminated = true) {
    Bytes bytes(kRegistryReadBytes, 0);
    std::u16string text = name;
    if (!terminated) text.resize(kRegistryNameUnits, u'A');
    // The min caps the copy at the name field, so a longer name is truncated. The factor 2 turns
    // char16_t units into bytes.
    std::memcpy(bytes.data(), text.data(), std::min<std::size_t>(text.size(), kRegistryNameUnits) * 2);
    std::memcpy(bytes.data() + 256, &kind, sizeof(kind));
    return bytes;
}

// Each case sends one code with the given input and output size, then checks the status and the
// Information count. A "short" case is exactly one byte below the size that succeeds, which pins
// each minimum. For example, stats with 2100 bytes returns STATUS_SUCCESS and 2100, while 2099
// returns STATUS_BUFFER_TOO_SMALL and 0.
TEST_F(ControlCodes, EveryCodeWithItsMinimaStatusAndCount) {
    struct Case {
        const char* what;
        ULONG code;
        Bytes input;
        ULONG output;
        NTSTATUS status;
        ULONG_PTR information;
    };
    // Registry kind 3 and an unterminated name are both rejected as STATUS_INVALID_PARAMETER, not
    // as a size error. Both unknown codes, which differ in their upper bits, end as
    // STATUS_INVALID_DEVICE_REQUEST.
    const Case cases[] = {
        {"product code", IOCTL_BUS_GET_PRODUCT_CODE, {}, 4, STATUS_SUCCESS, 4},
        {"product code, short", IOCTL_BUS_GET_PRODUCT_CODE, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"firmware version", IOCTL_BUS_GET_FIRMWARE_VERSION, {}, 4, STATUS_SUCCESS, 4},
        {"firmware version, short", IOCTL_BUS_GET_FIRMWARE_VERSION, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"serial", IOCTL_BUS_GET_SERIAL_NUMBER, {}, 8, STATUS_SUCCESS, 8},
        {"serial, short", IOCTL_BUS_GET_SERIAL_NUMBER, {}, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"topology", IOCTL_BUS_GET_TOPOLOGY_TYPE, {}, 4, STATUS_SUCCESS, 4},
        {"stats", IOCTL_BUS_GET_STATS, {}, 2100, STATUS_SUCCESS, 2100},
        {"stats, short", IOCTL_BUS_GET_STATS, {}, 2099, STATUS_BUFFER_TOO_SMALL, 0},
        {"eeprom read", IOCTL_BUS_READ_EEPROM, {}, 8, STATUS_SUCCESS, 8},
        {"eeprom read, short", IOCTL_BUS_READ_EEPROM, {}, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"eeprom write", IOCTL_BUS_WRITE_EEPROM, Bytes(8, 0x11), 0, STATUS_SUCCESS, 0},
        {"eeprom write, short", IOCTL_BUS_WRITE_EEPROM, Bytes(7, 0x11), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"version", IOCTL_BUS_GET_VERSION, {}, 52, STATUS_SUCCESS, 52},
        {"version, short", IOCTL_BUS_GET_VERSION, {}, 51, STATUS_BUFFER_TOO_SMALL, 0},
        {"repetition", IOCTL_BUS_REPETITION_TEST, wordBytes({1, 0}), 0, STATUS_SUCCESS, 0},
        {"repetition, second code", IOCTL_BUS_REPETITION_TEST_2, wordBytes({1}), 0, STATUS_SUCCESS, 0},
        {"repetition, short", IOCTL_BUS_REPETITION_TEST, Bytes(3, 0), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"reader state", IOCTL_BUS_READER_STATE, {}, 4, STATUS_SUCCESS, 4},
        {"reset stats", IOCTL_BUS_RESET_STATS, {}, 0, STATUS_SUCCESS, 0},
        {"interface record", IOCTL_BUS_GET_INTERFACE_RECORD, {}, 24, STATUS_SUCCESS, 24},
        {"interface record, short", IOCTL_BUS_GET_INTERFACE_RECORD, {}, 23, STATUS_BUFFER_TOO_SMALL, 0},
        {"vendor out, short", IOCTL_BUS_VENDOR_REQUEST_OUT, Bytes(23, 0), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"vendor in, short", IOCTL_BUS_VENDOR_REQUEST_IN, Bytes(23, 0), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"descriptor, short", IOCTL_BUS_GET_DESCRIPTOR, Bytes(11, 0), 18, STATUS_BUFFER_TOO_SMALL, 0},
        {"device identity", IOCTL_BUS_GET_DEVICE_IDENTITY, {}, 16, STATUS_SUCCESS, 16},
        {"device identity, short", IOCTL_BUS_GET_DEVICE_IDENTITY, {}, 15, STATUS_BUFFER_TOO_SMALL, 0},
        {"device information", IOCTL_BUS_GET_DEVICE_INFORMATION, {}, 1040, STATUS_SUCCESS, 1040},
        {"device information, short", IOCTL_BUS_GET_DEVICE_INFORMATION, {}, 1039, STATUS_BUFFER_TOO_SMALL, 0},
        {"capabilities", IOCTL_BUS_GET_CAPABILITIES, {}, 3592, STATUS_SUCCESS, 3592},
        {"capabilities, short", IOCTL_BUS_GET_CAPABILITIES, {}, 3591, STATUS_BUFFER_TOO_SMALL, 0},
        {"registry kind 3", IOCTL_BUS_READ_REGISTRY, registryRequest(u"X", 3), 4, STATUS_INVALID_PARAMETER, 0},
        {"registry, short input", IOCTL_BUS_READ_REGISTRY, Bytes(259, 0), 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"registry, short output", IOCTL_BUS_READ_REGISTRY, registryRequest(u"X", 1), 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"registry, unterminated", IOCTL_BUS_READ_REGISTRY, registryRequest(u"", 1, false), 4, STATUS_INVALID_PARAMETER,
         0},
        {"reset in pipe", IOCTL_BUS_RESET_IN_PIPE, {}, 0, STATUS_SUCCESS, 0},
        {"reset out pipe", IOCTL_BUS_RESET_OUT_PIPE, {}, 0, STATUS_SUCCESS, 0},
        {"device-ID record", IOCTL_BUS_GET_DEVICE_ID_RECORD, {}, 144, STATUS_SUCCESS, 144},
        {"device-ID record, short", IOCTL_BUS_GET_DEVICE_ID_RECORD, {}, 143, STATUS_BUFFER_TOO_SMALL, 0},
        {"unknown", 0x00222FFC, {}, 16, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"unknown 0x8088", 0x80882FFC, {}, 16, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = call(handle, c.code, c.input, c.output);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.information, c.information);
        // A refused request writes nothing.
        if (c.status != STATUS_SUCCESS) {
            // ASSERT inside the loop ends the whole test at the first byte that no longer holds
            // kUntouched, and reports that byte's index.
            for (std::size_t i = 0; i < reply.output.size(); ++i) ASSERT_EQ(reply.output[i], kUntouched) << "byte " << i;
        }
    }
}

// These are the values the default Yoke model reports: product code 7, which is also the Yoke's
// code in the capability record, topology 1, and firmware 0x0123.
TEST_F(ControlCodes, TheRecordsCarryTheirValues) {
    EXPECT_EQ(call(handle, IOCTL_BUS_GET_PRODUCT_CODE, {}, 4).word(0), 7u);
    EXPECT_EQ(call(handle, IOCTL_BUS_GET_TOPOLOGY_TYPE, {}, 4).word(0), 1u);
    EXPECT_EQ(call(handle, IOCTL_BUS_GET_FIRMWARE_VERSION, {}, 4).word(0), 0x0123u);
    // "12345678" parses to 0x0000123400005678.
    EXPECT_EQ(call(handle, IOCTL_BUS_GET_SERIAL_NUMBER, {}, 8).quad(0), 0x0000123400005678ull);
    // The version record is 52 bytes with only three ULONGs set, holding 1, 3 and 5 at offsets 0,
    // 4 and 8; every other byte must be zero.
    Reply version = call(handle, IOCTL_BUS_GET_VERSION, {}, 52);
    Bytes expectedVersion(52, 0);
    expectedVersion[0] = 1;
    expectedVersion[4] = 3;
    expectedVersion[8] = 5;
    EXPECT_EQ(version.output, expectedVersion);
    // Words 0 and 4 carry 0x3A9C and 0x0409, the same pair the capability test uses to look up the
    // Yoke with FindParentProduct.
    Reply information = call(handle, IOCTL_BUS_GET_DEVICE_INFORMATION, {}, 1040);
    EXPECT_EQ(information.word(0), 0x3A9Cu);
    EXPECT_EQ(information.word(4), 0x0409u);
    EXPECT_EQ(information.word(8), 0u);
    EXPECT_EQ(information.output[12], '1');
    EXPECT_EQ(information.word(780), 1u);  // answered the qualifier request
    // The identity must be nonzero but must not equal the parent's ownDevice pointer value, so the
    // record does not expose that pointer; its second quad is zero.
    Reply identity = call(handle, IOCTL_BUS_GET_DEVICE_IDENTITY, {}, 16);
    EXPECT_NE(identity.quad(0), 0u);
    EXPECT_NE(identity.quad(0), reinterpret_cast<ULONG64>(fdo(device)->ownDevice));
    EXPECT_EQ(identity.quad(8), 0u);
    // The quad at 16 is 0x1122334455667788, the same value the EEPROM read returns and the same
    // one that names the per-device registry key in RegistryReadOfBothKinds.
    Reply id = call(handle, IOCTL_BUS_GET_DEVICE_ID_RECORD, {}, 144);
    EXPECT_EQ(id.word(0), 0x53454546u);
    EXPECT_EQ(id.word(4), 1u);
    EXPECT_EQ(id.output[8], 0x80);
    EXPECT_EQ(id.word(12), 8u);
    EXPECT_EQ(id.quad(16), 0x1122334455667788ull);
    // The stats header holds 1 in word 0 and the record size, 2100, in word 4. Statistics checks
    // that both stay the same after a reset.
    Reply stats = call(handle, IOCTL_BUS_GET_STATS, {}, 2100);
    EXPECT_EQ(stats.word(0), 1u);
    EXPECT_EQ(stats.word(4), 2100u);
}

TEST_F(ControlCodes, EepromReadAndWriteAtTheirLimitsAsTheDeviceSeesThem) {
    // Count byte 40 for 8 bytes asked: 8 copied.
    model->setVendorReadCount(40);
    // A count of 40 is more than the 8 bytes asked for, so the copy stops at 8 and all of
    // 0x1122334455667788 arrives.
    Reply read = call(handle, IOCTL_BUS_READ_EEPROM, {}, 8);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.quad(0), 0x1122334455667788ull);
    // Count 3: 3 copied, the rest zero (never bytes the device did not send).
    model->setVendorReadCount(3);
    // With a count of 3, only the low three bytes (0x88, 0x77, 0x66) arrive. The output's upper
    // five bytes come back zero.
    read = call(handle, IOCTL_BUS_READ_EEPROM, {}, 8);
    EXPECT_EQ(read.quad(0), 0x0000000000667788ull);
    // nullopt returns the model to its own count byte for the reads that follow.
    model->setVendorReadCount(std::nullopt);
    auto reads = model->transfers(devices::Match::vendor(0x52));
    ASSERT_FALSE(reads.empty());
    // The transfer asks for one byte more than the output: 8 requested gives wLength 9. The same
    // rule gives 62 → 63 in EepromTransfersAtTheirSizeLimits.
    EXPECT_EQ(reads.back().transfer.setup.wLength, 9u);
    EXPECT_EQ(reads.back().transfer.setup.wIndex, 0u);
    // A short output sends nothing.
    const std::size_t before = model->count(devices::Match::vendor(0x52));
    EXPECT_EQ(call(handle, IOCTL_BUS_READ_EEPROM, {}, 7).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(model->count(devices::Match::vendor(0x52)), before);

    // The write goes to the device as SET_REPORT 0xF3 carrying the block.
    Reply write = call(handle, IOCTL_BUS_WRITE_EEPROM, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    auto writes = model->eepromWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].index, 0);
    EXPECT_EQ(writes[0].value, 0);
    EXPECT_EQ(writes[0].data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // The transfer is 7 bytes longer than the block: 8 data bytes give 15, and 57 below give 64.
    EXPECT_EQ(writes[0].transferLength, 15u);
    // What was written is what the EEPROM holds now.
    EXPECT_EQ(call(handle, IOCTL_BUS_READ_EEPROM, {}, 8).quad(0), 0x0807060504030201ull);
    // A device that refuses the write is reported as such.
    model->addFault(devices::Match::classRequest(0x09), devices::Fault::stall(), devices::Occurrence::once());
    // The stall is set for one occurrence only, so just this write fails; the status only has to
    // differ from success.
    EXPECT_NE(call(handle, IOCTL_BUS_WRITE_EEPROM, Bytes(8, 0)).status, STATUS_SUCCESS);
}

// The device requests at their size limits, called as the driver calls them.
TEST_F(ControlCodes, EepromTransfersAtTheirSizeLimits) {
    PFDO_DATA parent = fdo(device);
    Bytes data(58, 0x5A);
    const std::size_t writesBefore = model->eepromWrites().size();
    // 58 bytes is refused before any transfer, since the write count does not change. 57 is the
    // largest block accepted and travels in 64 bytes.
    EXPECT_EQ(WriteDeviceEEPROM(parent, 0, 0x10, data.data(), 58), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(model->eepromWrites().size(), writesBefore);
    EXPECT_EQ(WriteDeviceEEPROM(parent, 0, 0x10, data.data(), 57), STATUS_SUCCESS);
    auto writes = model->eepromWrites();
    ASSERT_EQ(writes.size(), writesBefore + 1);
    EXPECT_EQ(writes.back().transferLength, 64u);
    EXPECT_EQ(writes.back().index, 0);
    EXPECT_EQ(writes.back().value, 0x10);
    EXPECT_EQ(writes.back().data, Bytes(57, 0x5A));

    Bytes buffer(64, 0xEE);
    const std::size_t readsBefore = model->count(devices::Match::vendor(0x52));
    // A 63-byte read is refused without sending anything. 62 is the largest accepted and goes out
    // with wLength 63.
    EXPECT_EQ(ReadDeviceEEPROM(parent, 0, 0x10, buffer.data(), 63), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(model->count(devices::Match::vendor(0x52)), readsBefore);
    EXPECT_EQ(ReadDeviceEEPROM(parent, 0, 0x10, buffer.data(), 62), STATUS_SUCCESS);
    EXPECT_EQ(model->transfers(devices::Match::vendor(0x52)).back().transfer.setup.wLength, 63u);
    // The first 57 bytes read back are the 0x5A block just written at 0x10.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 57), Bytes(57, 0x5A));
    // A count byte of 3 copies 3 bytes and leaves the rest of the caller's buffer.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    model->setVendorReadCount(3);
    EXPECT_EQ(ReadDeviceEEPROM(parent, 0, 0x10, buffer.data(), 8), STATUS_SUCCESS);
    model->setVendorReadCount(std::nullopt);
    // Unlike the IOCTL path at 251, which zero-fills its output, the direct call leaves the
    // caller's 0xEE bytes past the three copied.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), (Bytes{0x5A, 0x5A, 0x5A, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    // A failed read leaves the buffer as it was.
    model->addFault(devices::Match::vendor(0x52), devices::Fault::stall(), devices::Occurrence::once());
    // The buffer still holds the previous read's result: 0x5A at 0 and 0xEE at 7.
    EXPECT_NE(ReadDeviceEEPROM(parent, 0, 0x10, buffer.data(), 8), STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(buffer[7], 0xEE);
}

// The first command is stalled once, yet the call still reports success while the model counts no
// reboot. The second reaches the model, and its SET_REPORT carries wValue 0x03F2 and wLength 0x40.
TEST_F(ControlCodes, RebootReportsSuccessEvenWhenTheDeviceRefuses) {
    model->addFault(devices::Match::classRequest(0x09), devices::Fault::stall(), devices::Occurrence::once());
    EXPECT_EQ(call(handle, IOCTL_BUS_REBOOT_TO_DFU).status, STATUS_SUCCESS);
    EXPECT_EQ(model->rebootCommands(), 0);
    EXPECT_EQ(call(handle, IOCTL_BUS_REBOOT_TO_DFU).status, STATUS_SUCCESS);
    EXPECT_EQ(model->rebootCommands(), 1);
    auto sets = model->transfers(devices::Match::classRequest(0x09));
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().transfer.setup.wValue, 0x03F2);
    EXPECT_EQ(sets.back().transfer.setup.wLength, 0x40);
}

TEST_F(ControlCodes, RepetitionTestReadsTheConfigurationFromTheDevice) {
    struct Case {
        Bytes input;
        std::size_t reads;
    };
    // The first input word sets the number of reads, and the second word does not change it here:
    // {0, 5} gives 0 reads and {1, 10} gives 1. Since each read is two transfers, {3, 0} adds 6
    // GET_DESCRIPTOR transfers with wValue 0x0200.
    const Case cases[] = {{wordBytes({3, 0}), 3}, {wordBytes({0, 5}), 0}, {wordBytes({2}), 2}, {wordBytes({1, 10}), 1}};
    for (const Case& c : cases) {
        const std::size_t before = model->count(devices::Match::standard(0x06).withValue(0x0200));
        EXPECT_EQ(call(handle, IOCTL_BUS_REPETITION_TEST, c.input).status, STATUS_SUCCESS);
        // Each read is a size query and the whole descriptor.
        EXPECT_EQ(model->count(devices::Match::standard(0x06).withValue(0x0200)) - before, 2 * c.reads);
    }
    // A single stalled descriptor read makes the whole repetition call fail.
    model->addFault(devices::Match::standard(0x06).withValue(0x0200), devices::Fault::stall(),
                    devices::Occurrence::once());
    EXPECT_NE(call(handle, IOCTL_BUS_REPETITION_TEST, wordBytes({3, 0})).status, STATUS_SUCCESS);
}

// Kind 1 reads a global parameter set through setParameter. Kind 2 reads from the subkey under
// kParametersKey named by the device value 1122334455667788. A name with no value fails.
TEST_F(ControlCodes, RegistryReadOfBothKinds) {
    setParameter("GlobalOne", 0x1234);
    Reply global = call(handle, IOCTL_BUS_READ_REGISTRY, registryRequest(u"GlobalOne", 1), 4);
    EXPECT_EQ(global.status, STATUS_SUCCESS);
    EXPECT_EQ(global.information, 4u);
    EXPECT_EQ(global.word(0), 0x1234u);
    machine.kernel().registry().setDword(kParametersKey + "\\1122334455667788", "PerDevice", 77);
    Reply device = call(handle, IOCTL_BUS_READ_REGISTRY, registryRequest(u"PerDevice", 2), 4);
    EXPECT_EQ(device.status, STATUS_SUCCESS);
    EXPECT_EQ(device.word(0), 77u);
    EXPECT_NE(call(handle, IOCTL_BUS_READ_REGISTRY, registryRequest(u"Missing", 1), 4).status, STATUS_SUCCESS);
}

TEST_F(ControlCodes, ReaderStartStopAndState) {
    // The reader is already running right after plug, shown as state 1. Stop and start toggle it
    // to 0 and back to 1.
    EXPECT_EQ(call(handle, IOCTL_BUS_READER_STATE, {}, 4).word(0), 1u);
    EXPECT_EQ(call(handle, IOCTL_BUS_STOP_READER).status, STATUS_SUCCESS);
    EXPECT_EQ(call(handle, IOCTL_BUS_READER_STATE, {}, 4).word(0), 0u);
    EXPECT_EQ(call(handle, IOCTL_BUS_START_READER).status, STATUS_SUCCESS);
    EXPECT_EQ(call(handle, IOCTL_BUS_READER_STATE, {}, 4).word(0), 1u);
    // Packets the device sends are read in order; none is out of order.
    for (int i = 0; i < 25; ++i) model->sendPacket();
    // settle lets all 25 packets pass through the reader before the counters are read.
    machine.settle();
    EXPECT_EQ(fdo(device)->reader.packetsDelivered, 25);
    Reply stats = call(handle, IOCTL_BUS_GET_STATS, {}, 2100);
    EXPECT_EQ(stats.word(60), 0u);
}

// This fixture plugs nothing in SetUp, so each case plugs and unplugs its own product on port 1.
class Capabilities : public BusScenario {};

// DEVICE_CAPS2 of each product, byte for byte: every byte not named is zero.
TEST_F(Capabilities, EachProductsRecordByteForByte) {
    // The code is the product code, and guid is the interface GUID of the parent product entry.
    // The copilot sidestick differs from the pilot only in its code (11) and in a productIndex
    // whose upper half is 1.
    struct Case {
        FsimProduct product;
        ULONG code;
        Bytes guid;
        ULONG64 productIndex;
        ULONG secondId;
        UCHAR sidestick;
    };
    auto guidBytes = [](const GUID& g) {
        Bytes b(sizeof(GUID));
        std::memcpy(b.data(), &g, sizeof(GUID));
        return b;
    };
    const Case cases[] = {
        {FsimProduct::Yoke, 7, guidBytes(FindParentProduct(0x3A9C, 0x0409)->interfaceGuid), 0x0F, 0, 0},
        {FsimProduct::PilotSidestick, 10, guidBytes(FindParentProduct(0x3A9C, 0x040E)->interfaceGuid), 0x20, 0x040E, 1},
        {FsimProduct::CopilotSidestick, 11, guidBytes(FindParentProduct(0x3A9C, 0x040F)->interfaceGuid),
         0x0000000100000020ull, 0x040E, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        WDFDEVICE device = plug(controller(c.product), 1);
        ASSERT_NE(device, nullptr);
        HANDLE handle = open(1);
        Reply reply = call(handle, IOCTL_BUS_GET_CAPABILITIES, {}, 3592);
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        Bytes expected(3592, 0);
        // Writes value little-endian over width bytes at offset at. For example, put(3158, 0x3A9C,
        // 2) sets expected[3158] = 0x9C and expected[3159] = 0x3A.
        auto put = [&](std::size_t at, ULONG64 value, std::size_t width) {
            for (std::size_t i = 0; i < width; ++i) expected[at + i] = UCHAR(value >> (8 * i));
        };
        put(0, 2, 4);
        put(4, c.code, 4);
        // The instance name and the product name are checked as text below.
        std::copy(reply.output.begin() + 8, reply.output.begin() + 8 + 254, expected.begin() + 8);
        std::copy(reply.output.begin() + 646, reply.output.begin() + 646 + 256, expected.begin() + 646);
        put(1414, 1, 1);
        put(1415, 1, 1);
        put(1420, 0x40, 1);
        std::copy(c.guid.begin(), c.guid.end(), expected.begin() + 1708);
        // The product's enum value appears twice: as 4 bytes at 1780 and as 2 bytes at 3160.
        put(1780, ULONG(c.product), 4);
        put(3088, 1, 1);
        put(3096, 8, 4);
        put(3101, 0xFF, 1);
        put(3116, 1, 4);
        put(3120, 0x4000, 4);
        put(3156, 0x0200, 2);
        put(3158, 0x3A9C, 2);
        put(3160, ULONG(c.product), 2);
        put(3162, 0x0100, 2);
        put(3168, 1, 1);
        put(3200, 0xDEADDEADDEADDEADull, 8);
        put(3280, 0x1122334455667788ull, 8);
        put(3296, 1, 2);
        put(3301, 0x40, 1);
        put(3302, 0x40, 1);
        put(3303, 0xFF, 1);
        put(3304, 0x0800C000, 4);
        put(3308, 0x40000, 4);
        put(3336, c.productIndex, 8);
        put(3344, c.secondId, 4);
        put(3354, 1, 1);
        put(3355, c.sidestick, 1);
        // ASSERT stops at the first differing offset, so one bad field is reported once rather
        // than byte by byte.
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(reply.output[i], expected[i]) << "offset " << i;
        // Reads up to the first zero char16_t, which the name field must contain within the
        // record.
        std::u16string name(reinterpret_cast<const char16_t*>(reply.output.data() + 646));
        EXPECT_EQ(name, devices::FsimController::productName(c.product));
        std::u16string instance(reinterpret_cast<const char16_t*>(reply.output.data() + 8));
        EXPECT_FALSE(instance.empty());
        (void)process.closeHandle(handle);
        opened.clear();
        unplug(1);
    }
}

class Statistics : public BusScenario {};

// With LoadAndStoreStatsFromRegistry set, a counter of 41 written straight into the first instance
// survives unplug and replug, and shows up as word 8 of the new instance's record. A reset zeroes
// it but keeps the header words 1 and 2100.
TEST_F(Statistics, SavedStatisticsSurviveAReplug) {
    setParameter("LoadAndStoreStatsFromRegistry", 1);
    WDFDEVICE device = plug(controller(FsimProduct::PilotSidestick), 1);
    ASSERT_NE(device, nullptr);
    InterlockedExchange(&fdo(device)->statistics.missedChildReports, 41);
    unplug(1);
    device = plug(controller(FsimProduct::PilotSidestick), 1);
    ASSERT_NE(device, nullptr);
    HANDLE handle = open(1);
    EXPECT_EQ(call(handle, IOCTL_BUS_GET_STATS, {}, 2100).word(8), 41u);
    EXPECT_EQ(call(handle, IOCTL_BUS_RESET_STATS).status, STATUS_SUCCESS);
    Reply reset = call(handle, IOCTL_BUS_GET_STATS, {}, 2100);
    EXPECT_EQ(reset.word(8), 0u);
    EXPECT_EQ(reset.word(0), 1u);
    EXPECT_EQ(reset.word(4), 2100u);
}

}  // namespace
}  // namespace bus_scenario
