// The product behind an ST bootloader, worked out at preparation: one chip
// of each kind of product (option bytes, one-time-programmable records with
// and without the map values, 0xB6FF by revision, the parent company's rows,
// an unidentified chip), each checked against the product tables as written
// for the products (not as the driver's table has them), with the
// capability record byte for byte where the fill alone writes it.
#include <array>

#include "PelDFUDevice_VST/control/control_codes.h"
#include "PelDFUDevice_VST/tests/dfu_driver_fixture.h"
#include "driverutils/device_id_record.h"
#include "platform/core/guid.h"
#include "platform/kernel/registry.h"

namespace {

using namespace dfud;
using core::guid;

// Vendor ID of the maker's rows. Later scenarios write the same value into the chip's identity
// records.
constexpr USHORT kMaker = 0x3A9C;

// One row per kind of product: what the context's identity and capability record must hold once
// the chip is prepared. `productIndex` is the row's index, or kNoIndex for rows outside the index
// table.
struct Expected {
    std::string product;
    ULONG code;
    ULONG64 productIndex;
    USHORT appVendor;
    USHORT appProduct;
    ULONG appProductIdField;
    ULONG firmwareVersion;
    ULONG versionCount;
    ULONG word1;
    ULONG word2;
    UCHAR is32Bit;
    ULONG64 manufacturingSerial;
    int deviceIdType;  // -1: the record is left alone
    UCHAR idByte;
    std::u16string name;
    std::u16string maker;
    GUID productInterface;
    bool byOptionBytes;
    bool callback;
};

// Interface of the unidentified row. It is never checked, because product code 24 skips the
// product interface check.
const GUID kNone{};
// Index expected of rows that have none: the high 32 bits are set and the low 32 bits are zero.
constexpr ULONG64 kNoIndex = 0xFFFFFFFF00000000ull;
// Manufacturing serial expected when no serial is read: the option-byte rows, the audio controller
// and the unidentified chip.
constexpr ULONG64 kAllOnes = ~0ull;

// Built once, on first use; ValuesIn copies the rows. Two rows carry derived values.
// racing-wheel-3's firmware 0x00030102 is word2 0x0003 above word1 0x0102, with two words and the
// 32-bit flag set. wheel-rim-3's record product ID 0x2001B6FF carries 0x2001 above the 0xB6FF that
// the identity keeps.
const std::vector<Expected>& expectations() {
    static const std::vector<Expected> rows = {
        {"racing-wheel-1", 35, 3, kMaker, 0xB668, 0xB668, 0x0123, 1, 0x0123, 0, 0, kAllOnes, 0, 0, u"racing wheel 1",
         u"Orvane", guid("{06274F9C-BE0F-4740-A719-1B0BD9058F4F}"), true, false},
        {"pedal-set-1", 36, 4, kMaker, 0xB371, 0xB371, 0x0205, 1, 0x0205, 0, 0, kAllOnes, 0, 0, u"pedal set 1",
         u"Orvane", guid("{369A28F0-B733-4A5B-9ADA-35626504CE9F}"), true, false},
        {"sidestick-1", 41, 8, kMaker, 0x0405, 0x0405, 0x0107, 1, 0x0107, 0, 0, 0x0000001122334455ull, 1, 0x42,
         u"sidestick 1", u"Orvane", guid("{C3167907-984B-4E5C-A81C-517214D102B9}"), false, true},
        {"throttle-quadrant-1", 42, 9, kMaker, 0x0407, 0x0407, 0x0210, 1, 0x0210, 0, 0, 0x00000000A1B2C3D4ull, 1,
         0x07, u"throttle quadrant 1", u"Orvane", guid("{44D7E405-6198-422C-B892-29091CA91AE2}"), false, true},
        {"yoke-1", 48, 15, kMaker, 0x0409, 0x0409, 0x0304, 1, 0x0304, 0, 0, 0x0102030405060708ull, 1, 0x80, u"yoke 1",
         u"Orvane", guid("{76409DB0-BCA4-4E73-9EBE-8C2F5E69BA66}"), false, false},
        {"racing-wheel-3", 46, 13, kMaker, 0xB69A, 0xB69A, 0x00030102, 2, 0x0102, 0x0003, 1, 0x00000000CAFEF00Dull, 1,
         0x21, u"racing wheel 3", u"Orvane", guid("{A649E2F7-0F5E-4097-A18B-6CF42998FF74}"), false, false},
        {"wheel-rim-3", 68, 34, kMaker, 0xB6FF, 0x2001B6FF, 0x0205, 2, 0x0205, 0, 1, 0x0000000000B6FF01ull, 1, 0x31,
         u"wheel rim 3", u"Orvane", guid("{BFF16BDB-21DA-497E-8F83-E52AE7DFC49F}"), false, false},
        {"gamepad-1", 27, 1, kMaker, 0xD00E, 0xD00E, 0x0301, 1, 0x0301, 0, 0, 0x1122334455667788ull, 0, 0,
         u"gamepad 1", u"Orvane", guid("{39DA832B-5D3D-4B23-A79C-9237CFE5940F}"), false, true},
        {"audio-controller-1", 23, kNoIndex, 0x5B21, 0xB121, 0xB121, 0, 0, 0, 0, 0, kAllOnes, -1, 0,
         u"audio controller 1", u"Pellmar Corporation", guid("{269AC00A-56A0-4307-8AD7-28F5C981A58E}"), false, false},
        {"unidentified", 24, kNoIndex, 0x0483, 0xDF11, 0, 0, 0, 0, 0, 0, kAllOnes, -1, 0, u"STM32  BOOTLOADER",
         u"STMicroelectronics", kNone, false, false},
    };
    return rows;
}

std::u16string text(const WCHAR* units) { return std::u16string(units); }

class DfuIdentification : public DfuDriverScenario, public ::testing::WithParamInterface<Expected> {};

// Plugs the row's product and checks everything against the row: the identity, the capability
// record, the device ID record, the interfaces, the callback subscriber, and the record as read
// through the application.
TEST_P(DfuIdentification, ThePreparationIdentifiesTheChipAsItsProduct) {
    const Expected& want = GetParam();
    WDFDEVICE device = plugProduct(want.product);
    ASSERT_NE(device, nullptr);
    peldfu::PFDO_DATA data = fdo(device);
    EXPECT_TRUE(peldfu::DfuFlagSet(&data->prepared));
    const DEVICE_CAPS2& caps = data->caps;

    EXPECT_EQ(data->identity.productCode, want.code);
    EXPECT_EQ(caps.productCode, want.code);
    EXPECT_EQ(caps.productIndex.value, want.productIndex);
    EXPECT_EQ(data->identity.appVendorId, want.appVendor);
    EXPECT_EQ(data->identity.appProductId, want.appProduct);
    EXPECT_EQ(caps.appProductId, want.appProductIdField);
    EXPECT_EQ(caps.firmwareVersion, want.firmwareVersion);
    EXPECT_EQ(caps.versionCount, want.versionCount);
    EXPECT_EQ(caps.versionWord1, want.word1);
    EXPECT_EQ(caps.versionWord2, want.word2);
    EXPECT_EQ(caps.versionIs32Bit, want.is32Bit);
    // The two flags are complements: a chip identified by option bytes has no
    // one-time-programmable record, and every other row has one.
    EXPECT_EQ(caps.identifiedByOptionBytes, want.byOptionBytes ? 1 : 0);
    EXPECT_EQ(caps.otpPresent, want.byOptionBytes ? 0 : 1);
    EXPECT_EQ(data->identity.manufacturingSerial, want.manufacturingSerial);
    EXPECT_EQ(text(data->identity.productName), want.name);
    EXPECT_EQ(text(data->identity.manufacturerName), want.maker);
    // 0x0101 for every identified product and 0 for the unidentified code 24.
    EXPECT_EQ(caps.field3356, want.code == 24 ? 0 : 0x0101);

    // A row with deviceIdType -1 expects no valid record and no data. Any other row expects 8
    // bytes equal to the serial. Sidestick, for example, has type 1, first ID byte 0x42 and data
    // 0x0000001122334455.
    driverutils::DEVICE_ID_RECORD record;
    UCHAR valid = 0;
    driverutils::CopyDeviceIdRecord(&data->deviceId, &record, &valid);
    EXPECT_EQ(record.signature, driverutils::kDeviceIdSignature);
    if (want.deviceIdType < 0) {
        EXPECT_EQ(valid, 0);
        EXPECT_EQ(record.dataLength, 0u);
    } else {
        EXPECT_EQ(valid, 1);
        EXPECT_EQ(record.idType, ULONG(want.deviceIdType));
        EXPECT_EQ(record.idBytes[0], want.idByte);
        EXPECT_EQ(record.dataLength, 8u);
        ULONG64 serial = 0;
        std::memcpy(&serial, record.data, sizeof(serial));
        EXPECT_EQ(serial, want.manufacturingSerial);
    }

    // The shared interface always, the product's when identified.
    EXPECT_EQ(enabledInterfaces(peldfu::kSharedDfuInterfaceGuid), 1u);
    // Code 24 has no product interface of its own, so only the shared interface is checked for it.
    if (want.code != 24) {
        EXPECT_EQ(enabledInterfaces(want.productInterface), 1u);
    }
    // Only the rows with `callback` set (sidestick, throttle quadrant, gamepad) expect a
    // subscriber on this callback object.
    const std::size_t subscribers =
        machine.kernel().callbacks().registrations(u"\\Callback\\QzStmDfu32ClassDrvNot");
    EXPECT_EQ(subscribers, want.callback ? 1u : 0u);

    // The record the application reads is the context's.
    HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    // Asks for exactly one record's length. The reply must fill it completely and match the
    // context's record byte for byte.
    Reply reply = call(handle, peldfu::kIoctlCapabilityRecord, {}, sizeof(DEVICE_CAPS2));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(DEVICE_CAPS2));
    EXPECT_EQ(std::memcmp(reply.output.data(), &caps, sizeof(DEVICE_CAPS2)), 0);
}

// gtest parameter names cannot contain '-', so racing-wheel-1 is named racing_wheel_1.
INSTANTIATE_TEST_SUITE_P(OneOfEachKind, DfuIdentification, ::testing::ValuesIn(expectations()),
                         [](const auto& info) {
                             std::string name = info.param.product;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// --- The fill alone, byte for byte ----------------------------------------

void put(std::vector<UCHAR>& bytes, size_t offset, ULONG64 value, size_t width) {
    // Writes the low `width` bytes of `value`, least significant first. For example, put(want,
    // 3158, 0x0483, 2) writes 0x83 and then 0x04. The range offset to offset+width is not checked
    // against the vector's size.
    for (size_t i = 0; i < width; ++i) bytes[offset + i] = UCHAR(value >> (8 * i));
}

// Starts from an all-zero record and sets only the bytes the fill writes for an unidentified chip.
// Everything else must stay zero.
TEST_F(DfuDriverScenario, AnUnidentifiedChipsRecordIsTheFillWithItsSegmentsAndSerial) {
    WDFDEVICE device = plugProduct("unidentified");
    ASSERT_NE(device, nullptr);
    const DEVICE_CAPS2& caps = fdo(device)->caps;
    std::vector<UCHAR> want(sizeof(DEVICE_CAPS2), 0);
    // The record opens with the value 2 and the product code 24, each 4 bytes wide.
    put(want, 0, 2, 4);
    put(want, 4, 24, 4);
    // The instance name is the device's: compared as it stands.
    std::memcpy(want.data() + 8, caps.instanceName, sizeof(caps.instanceName));
    // Written at offset 1708 as its 16 bytes in memory order.
    const GUID shared = guid("{D9AD6106-BE47-FF95-74C1-7E68BC8DC766}");
    std::memcpy(want.data() + 1708, &shared, sizeof(shared));
    want[1772] = want[1773] = want[1774] = 1;
    want[1778] = 1;
    put(want, 1784, 0x0100, 2);
    want[3101] = 0xFF;
    want[3126] = 1;
    put(want, 3156, 0x0200, 2);
    put(want, 3158, 0x0483, 2);
    put(want, 3160, 0xDF11, 2);
    put(want, 3162, 0x2200, 2);
    put(want, 3168, 0x0101, 2);
    want[3183] = 1;
    want[3185] = 1;
    put(want, 3200, 0xDEADDEADDEADDEADull, 8);
    put(want, 3212, 2, 4);
    want[3220] = 0;
    want[3221] = 2;
    want[3222] = 1;
    want[3223] = 3;
    put(want, 3272, 0x08000000, 4);
    put(want, 3276, 0x1FFF7800, 4);
    // "FFFFFFFEFFFF": high half "FFFF", low half "FFFEFFFF".
    put(want, 3280, 0x0000FFFFFFFEFFFFull, 8);
    want[3289] = 1;
    put(want, 3296, 1, 2);
    put(want, 3328, 0x1FFFF800, 4);
    put(want, 3332, 0xFFFF0000, 4);
    put(want, 3336, 0xFFFFFFFF00000000ull, 8);
    want[3438] = 1;
    const auto* got = reinterpret_cast<const UCHAR*>(&caps);
    // ASSERT stops at the first differing byte and reports its offset.
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << "offset " << i;
    }
    // The copied name was compared only to itself, so this is the one check that it was filled.
    EXPECT_NE(caps.instanceName[0], 0);
}

// --- Fields of the row classes the table test does not cover --------------

TEST_F(DfuDriverScenario, TheParentCompanysRowWritesItsExtraInterfaceAndHardwareName) {
    WDFDEVICE device = plugProduct("audio-controller-1");
    ASSERT_NE(device, nullptr);
    const DEVICE_CAPS2& caps = fdo(device)->caps;
    // It differs from the row's product interface {269AC00A-...} only in the last two digits of
    // its first group. It must be enabled as well.
    const GUID extra = guid("{269AC009-56A0-4307-8AD7-28F5C981A58E}");
    EXPECT_EQ(caps.interfaceGuid, extra);
    EXPECT_EQ(text(caps.hardwareName), u"PID_B121");
    EXPECT_EQ(enabledInterfaces(extra), 1u);
    // No version location: nothing is read and the location stays absent.
    EXPECT_EQ(caps.versionLocationPresent, 0);
    EXPECT_EQ(caps.secondProductId, 0u);
}

// Section 1 starts at 0x08037800 and runs 0x8000 bytes, so it ends at 0x0803F800, where the single
// page of section 0 begins.
TEST_F(DfuDriverScenario, TheGamepadRowDescribesItsSecondSectionAndConstants) {
    WDFDEVICE device = plugProduct("gamepad-1");
    ASSERT_NE(device, nullptr);
    const DEVICE_CAPS2& caps = fdo(device)->caps;
    EXPECT_EQ(caps.eepromPresent.asUlong, 1u);
    EXPECT_EQ(caps.eepromPageSize, 2048u);
    EXPECT_EQ(caps.eepromBase, 0x0803F800u);
    EXPECT_EQ(caps.serialFirstId, 0u);
    EXPECT_EQ(caps.serialByteCount, 8u);
    EXPECT_EQ(caps.eeprom1Base, 0x08037800u);
    EXPECT_EQ(caps.eeprom1Length, 0x8000u);
    EXPECT_EQ(caps.field3316, 4096u);
    const USHORT word3301 = caps.field3301.asUshort;  // at an odd offset: copied, not bound
    EXPECT_EQ(word3301, 0x4040);
    EXPECT_EQ(caps.field3303, 0xFF);
    EXPECT_EQ(caps.field3116, 1u);
    EXPECT_EQ(caps.versionAddress, 0x0801F800u);
    EXPECT_EQ(caps.flashSize, 0x20000u);
    EXPECT_EQ(caps.secondProductId, 0u);
}

// With the map set, a record written as 0x0406 is still identified as sidestick, code 41. The
// identity then reports the mapped ID 0x0405.
TEST_F(DfuDriverScenario, AMappedProductIdIdentifiesTheRowItMapsTo) {
    machine.kernel().registry().setDword(kParameters,
                                "mapFromOtpPID", 0x0406);
    machine.kernel().registry().setDword(kParameters,
                                "mapToOtpPID", 0x0405);
    devices::DfuSeProduct product = *devices::FindDfuSeProduct("sidestick-1");
    product.identityRecords = {{0x0406, 0x3A9C, 0}};
    WDFDEVICE device = plugProduct(product);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(fdo(device)->identity.productCode, 41u);
    EXPECT_EQ(fdo(device)->identity.appProductId, 0x0405);
}

// A record whose vendor is 0 takes the row's maker, 0x5B21. Product ID 0xB126 identifies code 28,
// not the audio controller's 23.
TEST_F(DfuDriverScenario, AVendorNotWrittenBecomesTheRowsMaker) {
    devices::DfuSeProduct product = *devices::FindDfuSeProduct("audio-controller-1");
    product.identityRecords = {{0xB126, 0x0000, 0}};
    WDFDEVICE device = plugProduct(product);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(fdo(device)->identity.appVendorId, 0x5B21);
    EXPECT_EQ(fdo(device)->identity.productCode, 28u);
}

// Revision 0x2003 is not one the driver knows for 0xB6FF. Identification falls back to code 24 and
// the ST vendor and product IDs, but the chip's revision is still kept in the identity.
TEST_F(DfuDriverScenario, AnUnknownRevisionOf0xB6FFLeavesTheChipUnidentified) {
    devices::DfuSeProduct product = *devices::FindDfuSeProduct("wheel-rim-3");
    product.identityRecords = {{0xB6FF, 0x3A9C, 0x2003}};
    WDFDEVICE device = plugProduct(product);
    ASSERT_NE(device, nullptr);
    peldfu::PFDO_DATA data = fdo(device);
    EXPECT_EQ(data->identity.productCode, 24u);
    EXPECT_EQ(data->identity.appVendorId, 0x0483);
    EXPECT_EQ(data->identity.appProductId, 0xDF11);
    EXPECT_EQ(data->identity.appRevision, 0x2003);
    EXPECT_EQ(data->caps.productIndex.value, 0xFFFFFFFF00000000ull);
}

// With both option user bytes at zero, the selector read is 3 and the chip is still identified as
// pedal set 1, code 36.
TEST_F(DfuDriverScenario, SelectorZeroOnTheFallbackFlashStringIsPedalSetOne) {
    devices::DfuSeProduct product = *devices::FindDfuSeProduct("pedal-set-1");
    product.optionUserBytes = std::make_pair(UCHAR{0}, UCHAR{0});
    WDFDEVICE device = plugProduct(product);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(fdo(device)->identity.optionByteSelector, 3u);
    EXPECT_EQ(fdo(device)->identity.productCode, 36u);
}

// These option user bytes turn the racing wheel's chip into code 5, whose second product ID is
// 0xB679. Its version block ends 1024 bytes past 0x08007800.
TEST_F(DfuDriverScenario, ThePedalAdapterReadsAKilobyteForItsVersion) {
    devices::DfuSeProduct product = *devices::FindDfuSeProduct("racing-wheel-1");
    product.optionUserBytes = std::make_pair(UCHAR{0x01}, UCHAR{0x04});
    product.versionEnd = 0x08007800 + 1024;
    product.versionTail = {0, 0, 0, 0, 0x02, 0x01, 0, 0};
    auto chip = devices::MakeProductChip(product);
    WDFDEVICE device = plugChip(chip);
    ASSERT_NE(device, nullptr);
    peldfu::PFDO_DATA data = fdo(device);
    EXPECT_EQ(data->identity.productCode, 5u);
    EXPECT_EQ(data->caps.secondProductId, 0xB679u);
    // 0xB678 takes the one-word rule: B(4) + 256 × B(3) of the 1024 bytes.
    EXPECT_EQ(data->caps.firmwareVersion, 0x0102u);
    // Looks for a DFU class request (type bits 0x20) with UPLOAD code 2 and a 1024-byte length.
    bool sawKilobyte = false;
    for (const auto& record : chip->transfers(devices::Match::control())) {
        const USB_SETUP_PACKET& setup = record.transfer.setup;
        if ((setup.bmRequestType & 0x60) == 0x20 && setup.bRequest == 2 && setup.wLength == 1024) sawKilobyte = true;
    }
    EXPECT_TRUE(sawKilobyte);
}

// A failed callback registration still leaves a device, but it is not prepared. An event is logged
// with the failure status, and no shared interface is enabled.
TEST_F(DfuDriverScenario, ACallbackRowWhoseRegistrationFailsIsNotPrepared) {
    machine.kernel().callbacks().failRegistrations(u"\\Callback\\QzStmDfu32ClassDrvNot", true);
    WDFDEVICE device = plugProduct("sidestick-1");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(peldfu::DfuFlagSet(&fdo(device)->prepared));
    EXPECT_TRUE(hasEvent({0xC0070002, "PrepHW: Code:0 status:0xc0000184"}));
    EXPECT_EQ(enabledInterfaces(peldfu::kSharedDfuInterfaceGuid), 0u);
    // Registrations are allowed again before TearDown runs.
    machine.kernel().callbacks().failRegistrations(u"\\Callback\\QzStmDfu32ClassDrvNot", false);
}

}  // namespace

namespace {

// What a controller rebooted to DFU leaves on the bus (its `rebootsInto`):
// the chip comes back identified as the controller's own product.
TEST_F(DfuDriverScenario, AChipLeftByAnApplicationIsIdentifiedAsThatApplicationsProduct) {
    // Chips built as if a controller rebooted them into DFU, each with that controller's product
    // ID.
    struct Case {
        USHORT product;
        ULONG code;
        ULONG firmware;
    };
    // 0x0413 has no lab product: its version block is erased flash.
    const Case cases[] = {{0x0409, 48, 0x0304}, {0x0413, 65, 0xFFFF}, {0xB69A, 46, 0x00030102}};
    // Each case uses the next root port (1, 2 and 3), so all three chips stay plugged until
    // TearDown.
    USHORT port = 1;
    for (const Case& c : cases) {
        WDFDEVICE device = plugChip(devices::MakeChipForApplication(0x3A9C, c.product, 0), port++);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(fdo(device)->identity.productCode, c.code);
        EXPECT_EQ(fdo(device)->identity.appProductId, c.product);
        EXPECT_EQ(fdo(device)->caps.firmwareVersion, c.firmware);
    }
}

}  // namespace
