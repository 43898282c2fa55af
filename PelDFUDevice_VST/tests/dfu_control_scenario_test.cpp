// The DFU driver's control interface and lifecycle, through an
// application's handle: every control code with its minimum buffers, the
// DFU ownership between two applications, the repetition test, the add of
// devices that are not the bootloader, and a stop and restart that
// identifies the chip again.
#include "PelDFUDevice_VST/control/control_codes.h"
#include "PelDFUDevice_VST/tests/dfu_driver_fixture.h"
#include "devices/generic_bulk_device.h"
#include "platform/kernel/registry.h"

namespace {

using namespace dfud;
using namespace peldfu;

// Builds a fixed-size registry-read request. With terminated set, the name is copied into the
// zeroed valueName, so the zeros after it end it; the name must be shorter than valueName for
// that. Otherwise every unit of valueName is 'A' and no terminator exists; the driver answers that
// with STATUS_INVALID_PARAMETER.
Bytes registryRequest(std::u16string_view name, ULONG selector, bool terminated = true) {
    Bytes bytes(sizeof(DFU_REGISTRY_READ_REQUEST), 0);
    auto* request = reinterpret_cast<DFU_REGISTRY_READ_REQUEST*>(bytes.data());
    if (terminated) {
        std::copy(name.begin(), name.end(), request->valueName);
    } else {
        std::fill(std::begin(request->valueName), std::end(request->valueName), u'A');
    }
    request->selector = selector;
    return bytes;
}

// One control call: the input bytes, the output buffer size, and the expected status and
// Information count.
struct CodeCase {
    const char* what;
    ULONG code;
    Bytes input;
    ULONG outputLength;
    NTSTATUS status;
    ULONG_PTR information;
};

// The cases run in list order on one handle and one device. Effects carry from case to case: begin
// DFU precedes detach, erase and set idle, and the mass erase comes last.
TEST_F(DfuDriverScenario, EveryControlCodeWithItsMinimumBuffers) {
    ASSERT_NE(plugProduct("sidestick-1"), nullptr);
    // The value the registry-read cases fetch by name; its four bytes fill the 4-byte output.
    machine.kernel().registry().setDword(kParameters, "ControlProbe", 0x1234);
    HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    // The instance-string case needs exactly instanceStringBytes of output and expects units x 2 +
    // 1 as Information. For example, 20 UTF-16 units give 41.
    const ULONG instanceBytes = fdo(deviceAt(1))->instanceStringBytes;
    const size_t instanceUnits = std::char_traits<char16_t>::length(fdo(deviceAt(1))->instanceString);
    // Each "short" case sits one byte under its minimum and expects STATUS_BUFFER_TOO_SMALL with
    // Information 0. Detach succeeds with no input or with three bytes, while erase, repetition,
    // override and write-flag codes reject three. Option-byte reads accept only 16 bytes: 0 and 17
    // are invalid parameters, 8 an invalid request. An unknown code is an invalid request.
    const std::vector<CodeCase> cases = {
        {"version", kIoctlDriverVersion, {}, 24, STATUS_SUCCESS, 24},
        {"version short", kIoctlDriverVersion, {}, 23, STATUS_BUFFER_TOO_SMALL, 0},
        {"pass-through out short", kIoctlRequestOut, Bytes(23), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"pass-through in short", kIoctlRequestIn, Bytes(23), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"descriptor short", kIoctlUsbDescriptor, Bytes(11), 18, STATUS_BUFFER_TOO_SMALL, 0},
        {"DFU interface descriptor", kIoctlUsbDescriptor, Bytes(12), 18, STATUS_SUCCESS, 9},
        {"begin DFU short", kIoctlBeginDfu, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"begin DFU", kIoctlBeginDfu, Bytes(4), 0, STATUS_SUCCESS, 0},
        {"device object", kIoctlDeviceObject, {}, 16, STATUS_SUCCESS, 16},
        {"device object short", kIoctlDeviceObject, {}, 15, STATUS_BUFFER_TOO_SMALL, 0},
        {"information", kIoctlDeviceInformation, {}, 1040, STATUS_SUCCESS, 1040},
        {"information short", kIoctlDeviceInformation, {}, 1039, STATUS_BUFFER_TOO_SMALL, 0},
        {"instance length", kIoctlInstanceStringLength, {}, 4, STATUS_SUCCESS, 4},
        {"instance string", kIoctlInstanceString, {}, instanceBytes, STATUS_SUCCESS, instanceUnits * 2 + 1},
        {"instance string short", kIoctlInstanceString, {}, instanceBytes - 1, STATUS_BUFFER_TOO_SMALL, 0},
        {"capability record", kIoctlCapabilityRecord, {}, 3592, STATUS_SUCCESS, 3592},
        {"capability record short", kIoctlCapabilityRecord, {}, 3591, STATUS_BUFFER_TOO_SMALL, 0},
        {"segment strings", kIoctlSegmentStrings, {}, 1024, STATUS_SUCCESS, 1024},
        {"segment strings short", kIoctlSegmentStrings, {}, 1023, STATUS_BUFFER_TOO_SMALL, 0},
        {"registry read", kIoctlRegistryRead, registryRequest(u"ControlProbe", 1), 4, STATUS_SUCCESS, 4},
        {"registry selector 2", kIoctlRegistryRead, registryRequest(u"ControlProbe", 2), 4, STATUS_INVALID_PARAMETER, 0},
        {"registry name without end", kIoctlRegistryRead, registryRequest(u"", 1, false), 4, STATUS_INVALID_PARAMETER,
         0},
        {"registry short", kIoctlRegistryRead, Bytes(259), 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"registry output short", kIoctlRegistryRead, registryRequest(u"ControlProbe", 1), 3, STATUS_BUFFER_TOO_SMALL,
         0},
        {"detach without input", kIoctlDetach, {}, 0, STATUS_SUCCESS, 0},
        {"detach with 3 bytes", kIoctlDetach, Bytes(3), 0, STATUS_SUCCESS, 0},
        {"detach", kIoctlDetach, wordBytes({100}), 0, STATUS_SUCCESS, 0},
        {"erase section 2", kIoctlEraseEepromSection, wordBytes({2}), 0, STATUS_SUCCESS, 0},
        {"erase short", kIoctlEraseEepromSection, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"set idle", kIoctlSetIdle, {}, 0, STATUS_SUCCESS, 0},
        {"busy waits", kIoctlBusyWaitCount, {}, 4, STATUS_SUCCESS, 4},
        {"busy waits short", kIoctlBusyWaitCount, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"repetition count 0", kIoctlRepetitionTest, wordBytes({0}), 0, STATUS_SUCCESS, 0},
        {"repetition short", kIoctlRepetitionTest, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"version override", kIoctlOverrideFirmwareVersion, wordBytes({0x00020001}), 0, STATUS_SUCCESS, 0},
        {"version override short", kIoctlOverrideFirmwareVersion, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"protected mode", kIoctlReadProtectedMode, {}, 4, STATUS_SUCCESS, 4},
        {"unprotect unprotected", kIoctlReadUnprotect, {}, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"option bytes 8", kIoctlReadOptionBytes, {}, 8, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"option bytes 17", kIoctlReadOptionBytes, {}, 17, STATUS_INVALID_PARAMETER, 0},
        {"option bytes 0", kIoctlReadOptionBytes, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {"option bytes 16", kIoctlReadOptionBytes, {}, 16, STATUS_SUCCESS, 16},
        {"option write 17", kIoctlWriteOptionBytes, Bytes(17), 0, STATUS_INVALID_PARAMETER, 0},
        {"option write not allowed", kIoctlWriteOptionBytes, Bytes(16), 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"writes allowed", kIoctlGetOptionByteWrites, {}, 4, STATUS_SUCCESS, 4},
        {"writes allowed set", kIoctlSetOptionByteWrites, wordBytes({0}), 0, STATUS_SUCCESS, 0},
        {"writes allowed set short", kIoctlSetOptionByteWrites, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"device-ID record", kIoctlDeviceIdRecord, {}, 144, STATUS_SUCCESS, 144},
        {"device-ID record short", kIoctlDeviceIdRecord, {}, 143, STATUS_BUFFER_TOO_SMALL, 0},
        {"raw block", kIoctlOneTimeProgrammableBlock, {}, 40, STATUS_SUCCESS, 40},
        {"raw block short", kIoctlOneTimeProgrammableBlock, {}, 39, STATUS_BUFFER_TOO_SMALL, 0},
        {"sequential probe", kIoctlSequentialProbe, {}, 0, STATUS_SUCCESS, 0},
        {"unknown", 0x80882FFC, {}, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"mass erase", kIoctlMassErase, {}, 0, STATUS_SUCCESS, 0},
    };
    // A mismatch does not stop the loop; each is reported with the case's name.
    for (const CodeCase& c : cases) {
        Reply reply = call(handle, c.code, c.input, c.outputLength);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.information, c.information) << c.what;
    }
}

// Reads each record's fields at fixed byte offsets for the sidestick-1 chip. It then checks that a
// firmware-version override reaches the device's capability data.
TEST_F(DfuDriverScenario, TheRecordsCarryTheDevicesFacts) {
    ASSERT_NE(plugProduct("sidestick-1"), nullptr);
    HANDLE handle = open();
    ASSERT_NE(handle, nullptr);

    Reply version = call(handle, kIoctlDriverVersion, {}, 24);
    // The version record: four 32-bit words, then a 64-bit value at offset 16, 24 bytes in all.
    EXPECT_EQ(version.word(0), 5u);
    EXPECT_EQ(version.word(4), 9u);
    EXPECT_EQ(version.word(8), 5u);
    EXPECT_EQ(version.word(12), 9u);
    EXPECT_EQ(version.quad(16), 1u);

    // The 16-byte device-object record: a 64-bit token at 0, the DFU interface number at byte 8
    // and a word at 12.
    Reply object = call(handle, kIoctlDeviceObject, {}, 16);
    const ULONG64 token = object.quad(0);
    EXPECT_NE(token, 0u);
    EXPECT_EQ(object.output[8], 0);  // the DFU interface's number
    EXPECT_EQ(object.word(12), 1u);
    // The token stays the same across calls, yet it is not the WDM device object's address.
    EXPECT_EQ(call(handle, kIoctlDeviceObject, {}, 16).quad(0), token);
    EXPECT_NE(token, reinterpret_cast<ULONG64>(WdfDeviceWdmGetDeviceObject(deviceAt(1))));

    // Three words, then three 256-byte UTF-16 string slots at 12, 268 and 524, then words at 780
    // and 784. For example, 524 + 256 = 780.
    Reply info = call(handle, kIoctlDeviceInformation, {}, 1040);
    EXPECT_EQ(info.word(0), 0x3A9Cu);
    EXPECT_EQ(info.word(4), 0x0405u);
    EXPECT_EQ(info.word(8), 0u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.output.data() + 12)), u"FFFFFFFEFFFF");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.output.data() + 268)), u"Orvane");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.output.data() + 524)), u"sidestick 1");
    EXPECT_EQ(info.word(780) & 0x10u, 0x10u);
    EXPECT_EQ(info.word(780) & 0x01u, 0u);  // the chip has no qualifier descriptor
    EXPECT_EQ(info.word(784), 1u);

    // Three 256-byte UTF-16 slots, one segment string in each, at 0, 256 and 512.
    Reply segments = call(handle, kIoctlSegmentStrings, {}, 1024);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(segments.output.data())),
              u"@Internal Flash  /0x08000000/128*0002Kg");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(segments.output.data() + 256)),
              u"@OTP Memory /0x1FFF7800/01*512 e");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(segments.output.data() + 512)),
              u"@Option Bytes  /0x1FFFF800/01*016 e");

    Reply block = call(handle, kIoctlOneTimeProgrammableBlock, {}, 40);
    // The first two 16-bit values, little-endian, are 0x0405 and 0x3A9C: the information record's
    // first two words in swapped order. Then 0x0000 and 0xFFFF follow.
    const Bytes record = {0x05, 0x04, 0x9C, 0x3A, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(block.output.begin(), block.output.begin() + 8), record);
    EXPECT_EQ(block.output[8], 0xFF);

    // 0x00070008 is kept whole as firmwareVersion. Only its low half, 0x0008, goes to
    // versionWord1.
    ASSERT_EQ(call(handle, kIoctlOverrideFirmwareVersion, wordBytes({0x00070008})).status, STATUS_SUCCESS);
    EXPECT_EQ(fdo(deviceAt(1))->caps.firmwareVersion, 0x00070008u);
    EXPECT_EQ(fdo(deviceAt(1))->caps.versionWord1, 0x0008u);
    EXPECT_EQ(fdo(deviceAt(1))->caps.versionWord2, 0u);  // one word only
}

// The first handle to begin DFU owns it. The second application gets STATUS_INVALID_DEVICE_STATE
// until the owner's file closes, while the owner may call again.
TEST_F(DfuDriverScenario, ASecondApplicationGetsOwnershipOnlyAfterTheFirstClosesItsFile) {
    ASSERT_NE(plugProduct("sidestick-1"), nullptr);
    app::Process second{"second-tool"};
    HANDLE first = open();
    HANDLE other = open(1, &second);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(call(first, kIoctlBeginDfu, Bytes{0, 0, 0, 0}).status, STATUS_SUCCESS);
    EXPECT_EQ(call(other, kIoctlBeginDfu, Bytes{0, 0, 0, 0}, 0, &second).status, STATUS_INVALID_DEVICE_STATE);
    // The owner may switch again.
    EXPECT_EQ(call(first, kIoctlBeginDfu, Bytes{2, 0, 0, 0}).status, STATUS_SUCCESS);
    // The first input byte selects the alternate setting.
    EXPECT_EQ(fdo(deviceAt(1))->currentAlternateSetting, 2);
    close(first);
    // Closing the owner's file released ownership, so the same request from the second application
    // now succeeds.
    EXPECT_EQ(call(other, kIoctlBeginDfu, Bytes{0, 0, 0, 0}, 0, &second).status, STATUS_SUCCESS);
    close(other, &second);
}

// Counts the standard GET_DESCRIPTOR requests whose wValue high byte is 2, the configuration
// descriptor type.
size_t configurationReads(devices::DfuSeBootloaderDevice& chip) {
    size_t reads = 0;
    for (const auto& record : chip.transfers(devices::Match::standard(USB_REQUEST_GET_DESCRIPTOR))) {
        if ((record.transfer.setup.wValue >> 8) == 2) ++reads;
    }
    return reads;
}

TEST_F(DfuDriverScenario, TheRepetitionTestReadsTheConfigurationAsOftenAsAsked) {
    ASSERT_NE(plugProduct("sidestick-1"), nullptr);
    HANDLE handle = open();
    // Empties the chip's transfer log so only this call's reads are counted.
    chips[1]->clearRecord();
    const auto started = machine.now();
    EXPECT_EQ(call(handle, kIoctlRepetitionTest, wordBytes({3, 0})).status, STATUS_SUCCESS);
    // Header and whole descriptor each time; no pause.
    EXPECT_EQ(configurationReads(*chips[1]), 6u);
    // Under 50 ms of machine time: the repetitions run back to back.
    EXPECT_LT(machine.now() - started, std::chrono::milliseconds(50));
    chips[1]->clearRecord();
    EXPECT_EQ(call(handle, kIoctlRepetitionTest, wordBytes({2})).status, STATUS_SUCCESS);
    EXPECT_EQ(configurationReads(*chips[1]), 4u);
    // After a surprise removal the flag is clear: one read, then the test ends.
    SetDfuFlag(&fdo(deviceAt(1))->present, false);
    chips[1]->clearRecord();
    EXPECT_EQ(call(handle, kIoctlRepetitionTest, wordBytes({3, 0})).status, STATUS_SUCCESS);
    // 2 reads means a single repetition: a cleared present flag stops the test after its first
    // pass, whatever the count.
    EXPECT_EQ(configurationReads(*chips[1]), 2u);
}

// A device bound to the driver under a different hardware ID fails AddDevice and leaves no device
// at port 2. The bootloader that follows adds and prepares, logging product code 24.
TEST_F(DfuDriverScenario, OnlyTheBootloadersHardwareIdIsAdded) {
    pnp::Binding binding;
    binding.id = "USB\\VID_0483&PID_DF12";
    binding.service = "PelSTDFUDev";
    machine.pnp().addBinding(binding);
    devices::GenericBulkOptions options;
    options.vendorId = 0x0483;
    options.productId = 0xDF12;
    auto other = std::make_shared<devices::GenericBulkDevice>(options);
    ports[2] = machine.usb().plug(other, 2);
    machine.settle();
    EXPECT_EQ(deviceAt(2), nullptr);
    // 0xc0000001 is STATUS_UNSUCCESSFUL.
    EXPECT_TRUE(hasEvent({0xC0070002, "AddDevice Code:4 status:0xc0000001"}));

    ASSERT_NE(plugProduct("sidestick-1"), nullptr);
    EXPECT_TRUE(hasEvent({0x40070001, "pcode:24"}));
    EXPECT_TRUE(hasEvent({0x40070001, "AddDevice Code:0 status:0x0"}));
    EXPECT_TRUE(hasEvent({0x40070001, "PrepHW: pcode:24"}));
    EXPECT_TRUE(hasEvent({0x40070001, "PrepHW: Code:0 status:0x0"}));
}

// A PnP rebalance stops and restarts the device. Afterwards it is prepared again, carries product
// code 27 in both identity and caps, and has each of the two interfaces enabled once, not twice.
// The release logged the code it held.
TEST_F(DfuDriverScenario, AStopAndRestartIdentifiesTheChipAgain) {
    WDFDEVICE device = plugProduct("gamepad-1");
    ASSERT_NE(device, nullptr);
    // Taken before the restart so the same GUID can be counted afterwards.
    const GUID product = fdo(device)->interfaceSlot[kProductInterfaceSlot].guid;
    ASSERT_EQ(fdo(device)->identity.productCode, 27u);
    auto operation = machine.pnp().rebalance(ports[1]->instanceId());
    machine.settle();
    device = deviceAt(1);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(DfuFlagSet(&fdo(device)->prepared));
    EXPECT_EQ(fdo(device)->identity.productCode, 27u);
    EXPECT_EQ(fdo(device)->caps.productCode, 27u);
    EXPECT_EQ(enabledInterfaces(product), 1u);
    EXPECT_EQ(enabledInterfaces(kSharedDfuInterfaceGuid), 1u);
    EXPECT_TRUE(hasEvent({0x40070001, "RelHW: pcode:27"}));
}

// The 12-character serial string parses as hexadecimal: 0x012345 and 0x6789AB join to
// 0x00000123456789AB in both stringSerial and caps.serialNumber.
TEST_F(DfuDriverScenario, ASerialStringIsReadAsTwoHexadecimalHalves) {
    devices::DfuSeProduct product = *devices::FindDfuSeProduct("unidentified");
    product.serialString = u"0123456789AB";
    WDFDEVICE device = plugProduct(product);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(fdo(device)->stringSerial, 0x00000123456789ABull);
    EXPECT_EQ(fdo(device)->caps.serialNumber, 0x00000123456789ABull);
}

}  // namespace
