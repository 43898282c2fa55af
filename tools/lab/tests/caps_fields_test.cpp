// The records decoded field by field: each field read at its own offset and
// width (a text, a GUID, a 64-bit mask, a byte array), and the lists
// covering no byte twice.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "tools/lab/caps_fields.h"

namespace {

// Checks that the lab's capability-record decoders read each field at the right offset and width
// with the right value, and that each decoded list stays inside its record without two fields
// sharing a byte. byName turns a decoder's field vector into a map keyed by field name, so the
// first test can look fields up directly; emplace keeps the first entry if two fields share a
// name. The second test compares each field only with the one before it, so it needs every decoder
// to return its fields in offset order.
std::map<std::string, lab::DecodedField> byName(const std::vector<lab::DecodedField>& fields) {
    std::map<std::string, lab::DecodedField> map;
    for (const lab::DecodedField& field : fields) map.emplace(field.name, field);
    return map;
}

TEST(LabCapsFields, FieldsAreReadAtTheirOffsetsAndWidths) {
    BASIC_DEVICE_CAPS caps{};
    caps.productCode = 23;
    // sizeof on the UTF-16 literal counts its terminating zero: 12 characters plus one, 26 bytes.
    // The decoded text therefore stops exactly at the literal's end.
    std::memcpy(caps.instanceName, u"USB\\VID_3A9C", sizeof(u"USB\\VID_3A9C"));
    // The value fits in the low bytes, so only the width check below shows that the mask is read
    // as a full 64-bit field.
    caps.blankChecksumMask = 0xFF0000;
    caps.flashEndAddress = 0x140FFFFF;
    caps.interfaceGuid = core::guid("{1335A2E8-3429-AC3E-4161-7A6A503CCD40}");
    // Only the first and last bytes are set, so the hex text shows the array's byte order: 0xAB
    // leads and 0x01 ends "ab00000000000001".
    caps.moduleDeviceAddress[0] = 0xAB;
    caps.moduleDeviceAddress[7] = 0x01;
    // Only this byte is set, so a decoder that read it, or its neighbour, wider than one byte
    // would show a nonzero bulkModeSupported.
    caps.resetBulkModeAtStart = 1;
    const auto fields = byName(lab::decodeBasic(caps));
    EXPECT_EQ(fields.at("productCode").number, 23u);
    EXPECT_EQ(fields.at("productCode").offset, 8u);
    EXPECT_EQ(fields.at("instanceName").text, "USB\\VID_3A9C");
    EXPECT_EQ(fields.at("blankChecksumMask").number, 0xFF0000u);
    EXPECT_EQ(fields.at("blankChecksumMask").width, 8u);
    EXPECT_EQ(fields.at("flashEndAddress").number, 0x140FFFFFu);
    EXPECT_EQ(fields.at("interfaceGuid").text, "{1335A2E8-3429-AC3E-4161-7A6A503CCD40}");
    EXPECT_EQ(fields.at("moduleDeviceAddress").text, "ab00000000000001");
    EXPECT_EQ(fields.at("resetBulkModeAtStart").number, 1u);
    EXPECT_EQ(fields.at("bulkModeSupported").number, 0u);  // the byte beside it
    // extendedCaps is never decoded, and the overlap test uses its offset as the end of the basic
    // record's decoded part.
    EXPECT_FALSE(fields.contains("extendedCaps"));

    DEVICE_CAPS2 caps2{};
    // The two 32-bit halves hold different values, 1 and 2, so a 32-bit read or swapped halves
    // gives a different number.
    caps2.productIndex.value = 0x0000000200000001ull;
    caps2.field3168.asUshort = 0x0101;
    caps2.marker = kDeviceCaps2Marker;
    const auto fields2 = byName(lab::decodeCaps2(caps2));
    EXPECT_EQ(fields2.at("productIndex").number, 0x0000000200000001ull);
    EXPECT_EQ(fields2.at("field3168").number, 0x0101u);
    EXPECT_EQ(fields2.at("marker").number, kDeviceCaps2Marker);
}

TEST(LabCapsFields, NoByteIsDecodedTwice) {
    const BASIC_DEVICE_CAPS basic{};
    const EXTENDED_DEVICE_CAPS extended{};
    const BT_MODULE_CAPS module{};
    const DEVICE_CAPS2 caps2{};
    struct Case {
        const char* record;
        std::vector<lab::DecodedField> fields;
        std::size_t size;
    };
    // The basic and extended lists are bounded by the offsets of extendedCaps and mcu, so those
    // decoders must stop before these members. Each MCU entry is decoded on its own against
    // sizeof(MCU_CAPS_ENTRY).
    const Case cases[] = {
        {"basic", lab::decodeBasic(basic), offsetof(BASIC_DEVICE_CAPS, extendedCaps)},
        {"extended", lab::decodeExtended(extended), offsetof(EXTENDED_DEVICE_CAPS, mcu)},
        {"mcu", lab::decodeMcuEntry(extended.mcu[0]), sizeof(MCU_CAPS_ENTRY)},
        {"module", lab::decodeModule(module), sizeof(BT_MODULE_CAPS)},
        {"caps2", lab::decodeCaps2(caps2), sizeof(DEVICE_CAPS2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ASSERT_FALSE(c.fields.empty());
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            // Every field must end inside its record. For example, a field at offset 840 with
            // width 8 fits a record of 848 bytes exactly.
            EXPECT_LE(c.fields[i].offset + c.fields[i].width, c.size) << c.fields[i].name;
            if (i > 0) {
                // Fields may touch or leave gaps, but each must start at or after the end of the
                // one before. After a field at 8 with width 4, the next one may start at 12 but
                // not at 11.
                EXPECT_GE(c.fields[i].offset, c.fields[i - 1].offset + c.fields[i - 1].width) << c.fields[i].name;
            }
        }
    }
}

}  // namespace
