// DEVICE_CAPS2's common part and the driver hook behind it, and the record's
// fields that the drivers write with different widths: each writer's member
// puts its bytes where its driver says.
#include "driverutils/device_caps2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driverutils/tests/utils_test_machine.h"

namespace {

// Copies `width` bytes (at most eight) from `offset` into a zeroed 64-bit value, which the checks
// read as little-endian, so a 2-byte field holding 01 01 reads as 0x0101.
std::uint64_t bytesAt(const DEVICE_CAPS2& record, unsigned offset, unsigned width) {
    std::uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, width);
    return value;
}

// The four 16-bit fields land in order from offset 3156, giving the 64-bit read 0x0207040E3A9C0110
// checked below.
USB_DEVICE_DESCRIPTOR descriptor() {
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = 18;
    d.bDescriptorType = 1;
    d.bcdUSB = 0x0110;
    d.idVendor = 0x3A9C;
    d.idProduct = 0x040E;
    d.bcdDevice = 0x0207;
    return d;
}

// A driver whose only product is 10: writes the fields other drivers give
// other widths, as the bus driver does.
NTSTATUS busLikeValues(WDFDEVICE, const USB_DEVICE_DESCRIPTOR& d, ULONG code, DEVICE_CAPS2& record) {
    // Code 99 returns this hook's own failure, so the common code can be shown to pass it through;
    // any code but 10 has no values.
    if (code == 99) return STATUS_INVALID_DEVICE_STATE;
    if (code != 10) return STATUS_INVALID_PARAMETER;
    record.field1414.asBytes[0] = 1;
    record.field1414.asBytes[1] = 1;
    record.appProductId = d.idProduct;
    record.eepromPresent.asByte = 1;
    record.field3168.asByte = 1;
    record.field3301.asBytes[0] = 0x40;
    record.field3301.asBytes[1] = 0x40;
    record.field3303 = 0xFF;
    // Low half 0x20 at offset 3336, high half 1 at 3340.
    record.productIndex.value = 0x0000000100000020ull;
    return STATUS_SUCCESS;
}

class DeviceCaps2Common : public ut::UtilsDeviceTest {
protected:
    void SetUp() override {
        ut::UtilsDeviceTest::SetUp();
        plug();
    }
    NTSTATUS fill(ULONG code, DEVICE_CAPS2& record, PCWSTR instance = u"5&1a2b") {
        // 0xEE everywhere shows which bytes the call zeroes or writes.
        std::memset(&record, 0xEE, sizeof(record));
        const USB_DEVICE_DESCRIPTOR d = descriptor();
        return qzutils_GetDeviceCaps2(device(), &d, code, instance, &record);
    }
};

TEST_F(DeviceCaps2Common, TheCommonPartThenTheDriversValuesThenTheName) {
    context()->deviceCaps2ProductValues = &busLikeValues;
    DEVICE_CAPS2 record;
    ASSERT_EQ(fill(10, record), STATUS_SUCCESS);
    // The leading word is 2, and the code follows at offset 4.
    EXPECT_EQ(bytesAt(record, 0, 4), 2u);
    EXPECT_EQ(bytesAt(record, 4, 4), 10u);
    EXPECT_EQ(std::u16string(record.instanceName), u"5&1a2b");
    EXPECT_EQ(bytesAt(record, 3156, 8), 0x02070'40E'3A9C'0110ull);
    // A fixed marker the common part writes whatever the hook does.
    EXPECT_EQ(bytesAt(record, 3200, 8), 0xDEADDEADDEADDEADull);
    EXPECT_EQ(bytesAt(record, 1414, 2), 0x0101u);
    EXPECT_EQ(bytesAt(record, 1780, 4), 0x040Eu);
    EXPECT_EQ(bytesAt(record, 3088, 4), 1u);
    EXPECT_EQ(bytesAt(record, 3168, 2), 1u);
    // Three bytes from the odd offset 3301: 0x40, 0x40, then field3303's 0xFF at 3303, read
    // together as 0xFF4040.
    EXPECT_EQ(bytesAt(record, 3301, 3), 0xFF4040u);
    EXPECT_EQ(bytesAt(record, 3336, 4), 0x20u);
    EXPECT_EQ(bytesAt(record, 3340, 4), 1u);
    // Everything not written is zero, including the 0xEE the record held.
    EXPECT_EQ(bytesAt(record, 262, 8), 0u);
    EXPECT_EQ(bytesAt(record, 3584, 8), 0u);
}

TEST_F(DeviceCaps2Common, WithoutValuesForTheCodeOnlyTheCommonPartIsWritten) {
    struct Case {
        const char* what;
        driverutils::PFN_DEVICE_CAPS2_PRODUCT_VALUES values;
        ULONG code;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"a driver without values", nullptr, 10, STATUS_INVALID_PARAMETER},
        {"a code the driver has no values for", &busLikeValues, 11, STATUS_INVALID_PARAMETER},
        {"the driver's own failure passes through", &busLikeValues, 99, STATUS_INVALID_DEVICE_STATE},
    };
    for (const Case& c : cases) {
        context()->deviceCaps2ProductValues = c.values;
        DEVICE_CAPS2 record;
        EXPECT_EQ(fill(c.code, record), c.status) << c.what;
        // Even when the hook is missing or fails, the code, product ID and marker are written, but
        // the instance name at offset 8 stays zero.
        EXPECT_EQ(bytesAt(record, 4, 4), c.code) << c.what;
        EXPECT_EQ(bytesAt(record, 3160, 2), 0x040Eu) << c.what;
        EXPECT_EQ(bytesAt(record, 3200, 8), 0xDEADDEADDEADDEADull) << c.what;
        EXPECT_EQ(bytesAt(record, 8, 8), 0u) << c.what << ": no instance name";
    }
}

TEST_F(DeviceCaps2Common, NoRecordOrDescriptorWritesNothing) {
    context()->deviceCaps2ProductValues = &busLikeValues;
    const USB_DEVICE_DESCRIPTOR d = descriptor();
    DEVICE_CAPS2 record;
    std::memset(&record, 0xEE, sizeof(record));
    EXPECT_EQ(qzutils_GetDeviceCaps2(device(), nullptr, 10, u"x", &record), STATUS_INVALID_PARAMETER);
    // A null descriptor fails before the record is touched, so the 0xEE bytes remain.
    EXPECT_EQ(bytesAt(record, 0, 8), 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(qzutils_GetDeviceCaps2(device(), &d, 10, u"x", nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(DeviceCaps2Common, ALongInstanceNameIsCutBeforeTheProductName) {
    context()->deviceCaps2ProductValues = &busLikeValues;
    const std::u16string longName(300, u'7');
    DEVICE_CAPS2 record;
    ASSERT_EQ(fill(10, record, longName.c_str()), STATUS_SUCCESS);
    // The 300 characters are cut to 126, and the terminator falls at offset 8 + 252, the byte
    // after 126 UTF-16 units.
    EXPECT_EQ(std::u16string(record.instanceName), longName.substr(0, 126));
    EXPECT_EQ(bytesAt(record, 8 + 252, 2), 0u);
}

// The same bytes for a 1 written as a byte (three drivers) or a 32-bit word
// (the DFU driver) into the zeroed record; 0x0101 as a 16-bit word at 3168;
// 0x4040 as bytes or as one word at the odd offset 3301.
TEST(DeviceCaps2Widths, EachWritersMemberPutsItsBytesInPlace) {
    DEVICE_CAPS2 asBytes{};
    DEVICE_CAPS2 asWords{};
    // Both records start zeroed, so only the written bytes can differ.
    asBytes.eepromPresent.asByte = 1;
    asWords.eepromPresent.asUlong = 1;
    asBytes.field3301.asBytes[0] = 0x40;
    asBytes.field3301.asBytes[1] = 0x40;
    asWords.field3301.asUshort = 0x4040;
    asBytes.productIndex.halves.low = 0;
    // Setting the halves separately and setting the 64-bit value at once must give identical
    // bytes, with the high half as the upper four.
    asBytes.productIndex.halves.high = 0xFFFFFFFF;
    asWords.productIndex.value = 0xFFFFFFFF00000000ull;
    EXPECT_EQ(std::memcmp(&asBytes, &asWords, sizeof(DEVICE_CAPS2)), 0);

    DEVICE_CAPS2 dfu{};
    // 0x0101 has two equal bytes, so both 3168 and 3169 read 1 whatever order a 16-bit word is
    // stored in.
    dfu.field3168.asUshort = 0x0101;
    EXPECT_EQ(bytesAt(dfu, 3168, 1), 1u);
    EXPECT_EQ(bytesAt(dfu, 3169, 1), 1u);
}

}  // namespace
