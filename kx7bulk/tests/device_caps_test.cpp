// The capability records of every product code, checked byte by byte against
// values typed per product; what the module record takes from bcdDevice and
// the driver parameters; the pool records' ownership on success, failure and
// rebuild; and this driver's DEVICE_CAPS2.
#include "kx7bulk/identity/device_caps.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "driverutils/device_caps2.h"
#include "driverutils/tests/utils_test_machine.h"
#include "kx7bulk/identity/product_table.h"
#include "kx7bulk/tests/caps_columns.h"
#include "kx7bulk/tests/caps_expectations.h"
#include "platform/kernel/registry.h"

namespace {

using namespace capsexpect;

// The bulk-in and bulk-out packet sizes passed to every build; they differ so that a swap shows at
// offsets 684 and 692.
constexpr ULONG kInPacket = 64;
constexpr ULONG kOutPacket = 32;

// A device descriptor with every field zero except these. The tests read back bcdUSB, idVendor,
// idProduct and bcdDevice at basic offsets 652 to 658, in that order.
USB_DEVICE_DESCRIPTOR descriptorFor(USHORT productId, USHORT bcdDevice = 0x0100) {
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = 18;
    d.bDescriptorType = 1;
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = 64;
    d.idVendor = 0x3A9C;
    d.idProduct = productId;
    d.bcdDevice = bcdDevice;
    d.bNumConfigurations = 1;
    return d;
}

// The byte ranges of a record that a table, or a known field, accounts for.
class Covered {
public:
    // Holds one flag per byte of a record. add marks a range through at(), so a column that runs
    // past the record's size throws and fails the test instead of writing outside the vector.
    explicit Covered(std::size_t size) : bytes_(size, false) {}
    void add(unsigned offset, unsigned width) {
        for (unsigned i = 0; i < width; ++i) bytes_.at(offset + i) = true;
    }
    // Offsets of non-zero bytes nobody accounts for.
    std::vector<unsigned> strays(const void* record) const {
        // Only bytes that are both unmarked and non-zero are reported, so zeros need no table
        // entry. For example, an unmarked byte 700 holding 5 gives {700}.
        std::vector<unsigned> out;
        auto* bytes = static_cast<const unsigned char*>(record);
        for (unsigned i = 0; i < bytes_.size(); ++i) {
            if (!bytes_[i] && bytes[i] != 0) out.push_back(i);
        }
        return out;
    }

private:
    std::vector<bool> bytes_;
};

// A fixture with the device plugged in before each test. build runs the caps builder in driver
// context, release frees the records, and live reads the pool's count of live allocations for a
// tag.
class DeviceCapsTest : public ut::UtilsDeviceTest {
protected:
    void SetUp() override {
        ut::UtilsDeviceTest::SetUp();
        plug();
    }

    // The instance name and bulk-in packet size have defaults; the bulk-out size is always
    // kOutPacket.
    NTSTATUS build(ULONG code, const USB_DEVICE_DESCRIPTOR& descriptor, BASIC_DEVICE_CAPS& caps,
                   PCWSTR instance = u"6&2c4e0bd5", ULONG inPacket = kInPacket) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        asDriver([&] {
            status = kx7utils_GetBasicDeviceCaps(device(), &descriptor, code, instance, inPacket, kOutPacket, &caps);
        });
        return status;
    }
    void release(BASIC_DEVICE_CAPS& caps) {
        asDriver([&] { FreeDeviceCapsRecords(&caps); });
    }
    std::uint64_t live(ULONG tag) { return pool().counters(tag).liveCount; }
};

// The value tables have one row per product code, so code 1 reads row 0 and code 31 reads row 30.
// Each column is compared, then its bytes are marked in the Covered of the record it belongs to.
template <std::size_t N>
void checkTable(const char* table, ULONG code, const BASIC_DEVICE_CAPS& caps, const Column (&columns)[N],
                const std::uint64_t (&values)[31][N], Covered& basic, Covered& extended, Covered& module) {
    for (std::size_t i = 0; i < N; ++i) {
        const Column& column = columns[i];
        EXPECT_EQ(read(caps, column), values[code - 1][i]) << "code " << code << ", " << table << ": " << column.name;
        // Any column whose record is neither Basic nor Extended is counted against the module
        // record.
        Covered& covered = column.record == Record::Basic ? basic : column.record == Record::Extended ? extended : module;
        covered.add(column.offset, column.width);
    }
}

// The values of code 4's memory words and code 2's memory space 3.
const Column kWordStrideColumns[] = {
    {"readStride", Record::Basic, 718, 1},       {"writeStride", Record::Basic, 719, 1},
    {"readWordBytes", Record::Basic, 744, 4},    {"writeWordBytes", Record::Basic, 752, 4},
    {"readPadBytes", Record::Basic, 748, 4},     {"writePadBytes", Record::Basic, 756, 4},
    {"firmwareVersionLittleEndian", Record::Basic, 720, 1}, {"bootloaderReportsPid", Record::Basic, 721, 1},
    {"readAddressAlignMask", Record::Basic, 728, 4},        {"word732", Record::Basic, 732, 4},
};
const std::uint64_t kWordStrideCode4[] = {1, 1, 3, 3, 1, 1, 1, 1, 1, 3};
const Column kSpace3Columns[] = {
    {"space3Supported", Record::Basic, 624, 1},    {"space3StartAddress", Record::Basic, 628, 4},
    {"space3EndAddress", Record::Basic, 632, 4},   {"word636", Record::Basic, 636, 4},
    {"space3HeaderLength", Record::Basic, 640, 4}, {"space3MaxTransfer", Record::Basic, 644, 4},
    {"space3AlignMask", Record::Basic, 648, 4},
};
const std::uint64_t kSpace3Code2[] = {1, 0x3FC0, 0x4000, 0x41, 4, 0x20, 0x3F};

// Code 23's two processor entries: (offset within the extended record,
// width, value); every other byte of the entries is zero.
struct Field {
    unsigned offset;
    unsigned width;
    std::uint64_t value;
};
const Field kCode23Entries[] = {
    // entry 0 at 264
    {264 + 0, 1, 1}, {264 + 4, 4, 1}, {264 + 8, 4, 1}, {264 + 12, 4, 1}, {264 + 16, 4, 0x400},
    {264 + 20, 4, 0x1000}, {264 + 32, 4, 0x2000}, {264 + 36, 4, 0xFFFF}, {264 + 40, 1, 1}, {264 + 48, 1, 1},
    {264 + 60, 4, 0x100}, {264 + 68, 4, 0x23}, {264 + 72, 4, 0x20},
    // entry 1 at 488
    {488 + 0, 1, 1}, {488 + 8, 4, 1}, {488 + 20, 4, 0x400}, {488 + 36, 4, 0x3FFF}, {488 + 40, 1, 1},
    {488 + 48, 1, 1}, {488 + 60, 4, 0x100}, {488 + 68, 4, 0x23}, {488 + 72, 4, 0x20},
};

// The product id is 0xB000 plus the code, so the idProduct check at byte 656 also ties the record
// to the code it was built for.
TEST_F(DeviceCapsTest, EveryProductCodeGetsItsProfileAndNothingElse) {
    for (ULONG code = 1; code <= 31; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        BASIC_DEVICE_CAPS caps{};
        const USB_DEVICE_DESCRIPTOR descriptor = descriptorFor(USHORT(0xB000 + code), 0x0100);
        ASSERT_EQ(build(code, descriptor, caps), STATUS_SUCCESS);
        ASSERT_NE(caps.extendedCaps, nullptr);
        ASSERT_NE(caps.btModuleCaps, nullptr);

        Covered basic(sizeof(BASIC_DEVICE_CAPS)), extended(sizeof(EXTENDED_DEVICE_CAPS)), module(sizeof(BT_MODULE_CAPS));
        checkTable("identification", code, caps, kIdentificationColumns, kIdentificationValues, basic, extended, module);
        checkTable("checksum", code, caps, kChecksumColumns, kChecksumValues, basic, extended, module);
        checkTable("flash", code, caps, kFlashColumns, kFlashValues, basic, extended, module);
        checkTable("eeprom", code, caps, kEepromColumns, kEepromValues, basic, extended, module);
        checkTable("transport", code, caps, kTransportColumns, kTransportValues, basic, extended, module);
        checkTable("extended region", code, caps, kExtendedRegionColumns, kExtendedRegionValues, basic, extended, module);
        checkTable("extended protocol", code, caps, kExtendedProtocolColumns, kExtendedProtocolValues, basic, extended,
                   module);
        checkTable("extended access", code, caps, kExtendedAccessColumns, kExtendedAccessValues, basic, extended, module);
        checkTable("module", code, caps, kModuleColumns, kModuleValues, basic, extended, module);

        // Fields every product gets.
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&caps);
        // A version word of 1, then a size of 848, which matches the 832 bytes before the two
        // 8-byte pointers, then the product code.
        EXPECT_EQ(readBytes(bytes, 0, 4), 1u);
        EXPECT_EQ(readBytes(bytes, 4, 4), 848u);
        EXPECT_EQ(readBytes(bytes, 8, 4), code);
        EXPECT_EQ(std::u16string(caps.instanceName), u"6&2c4e0bd5");
        EXPECT_EQ(readBytes(bytes, 652, 2), 0x0200u);
        EXPECT_EQ(readBytes(bytes, 654, 2), 0x3A9Cu);
        EXPECT_EQ(readBytes(bytes, 656, 2), 0xB000u + code);
        EXPECT_EQ(readBytes(bytes, 658, 2), 0x0100u);
        EXPECT_EQ(caps.interfaceGuid, *kx7bulk::InterfaceGuidFor(code));
        EXPECT_EQ(readBytes(bytes, 680, 1), 1u);
        EXPECT_EQ(readBytes(bytes, 684, 4), kInPacket);
        EXPECT_EQ(readBytes(bytes, 688, 1), 1u);
        EXPECT_EQ(readBytes(bytes, 692, 4), kOutPacket);
        EXPECT_EQ(readBytes(bytes, 696, 1), 1u);
        // vendorRequestProtocol's unread twin follows it.
        EXPECT_EQ(readBytes(bytes, 523, 1), readBytes(bytes, 522, 1));
        // The 12 header bytes and a 254-byte instance name, that is 127 UTF-16 units, ending where
        // reserved266 begins.
        basic.add(0, 12 + 254);
        basic.add(523, 1);
        basic.add(652, 8);
        basic.add(664, 16);
        basic.add(680, 1);
        basic.add(684, 4);
        basic.add(688, 1);
        basic.add(692, 4);
        basic.add(696, 1);
        // The 16 bytes at 832 are the extendedCaps and btModuleCaps pointers; they hold addresses,
        // so they are marked but not compared.
        basic.add(832, 16);  // the pointers

        // Code 4's word and stride fields and code 2's memory space 3 are not in the shared
        // tables, so they are checked and marked here for those codes alone.
        if (code == 4) {
            for (std::size_t i = 0; i < std::size(kWordStrideColumns); ++i) {
                EXPECT_EQ(read(caps, kWordStrideColumns[i]), kWordStrideCode4[i]) << kWordStrideColumns[i].name;
                basic.add(kWordStrideColumns[i].offset, kWordStrideColumns[i].width);
            }
        }
        if (code == 2) {
            for (std::size_t i = 0; i < std::size(kSpace3Columns); ++i) {
                EXPECT_EQ(read(caps, kSpace3Columns[i]), kSpace3Code2[i]) << kSpace3Columns[i].name;
                basic.add(kSpace3Columns[i].offset, kSpace3Columns[i].width);
            }
        }
        // The offsets are relative to the extended record, so they are read through
        // caps.extendedCaps and marked in the extended Covered.
        if (code == 23) {
            for (const Field& f : kCode23Entries) {
                EXPECT_EQ(readBytes(caps.extendedCaps, f.offset, f.width), f.value) << "mcu byte " << f.offset;
                extended.add(f.offset, f.width);
            }
        }

        // An empty list means every non-zero byte of each record is one a table or a check above
        // expects.
        EXPECT_EQ(basic.strays(&caps), std::vector<unsigned>{}) << "basic record";
        EXPECT_EQ(extended.strays(caps.extendedCaps), std::vector<unsigned>{}) << "extended record";
        EXPECT_EQ(module.strays(caps.btModuleCaps), std::vector<unsigned>{}) << "module record";
        // Each code's records are freed inside the loop, so the zero live counts after it show
        // that both records of all 31 codes were released.
        release(caps);
    }
    EXPECT_EQ(live(kExtendedCapsTag), 0u);
    EXPECT_EQ(live(kModuleCapsTag), 0u);
}

TEST_F(DeviceCapsTest, AnswerLengthIsFixedForClassicProductsAndThePipeSizeForOthers) {
    struct Case {
        ULONG code;
        ULONG inPacket;
        ULONG answerLength;
    };
    // Codes 1 and 28 get 0xC and code 2 gets 0x24, whatever the pipe size. Codes 6, 24 and 25 take
    // the bulk-in packet size: code 24 with 512 gives 512, while code 28 with the same 512 still
    // gives 0xC.
    const Case cases[] = {{1, 64, 0xC}, {2, 64, 0x24}, {6, 64, 64}, {24, 512, 512}, {25, 512, 512}, {28, 512, 0xC}};
    for (const Case& c : cases) {
        BASIC_DEVICE_CAPS caps{};
        ASSERT_EQ(build(c.code, descriptorFor(0x1234), caps, u"x", c.inPacket), STATUS_SUCCESS);
        EXPECT_EQ(caps.answerLength, c.answerLength) << "code " << c.code;
        EXPECT_EQ(caps.bulkInMaxPacket, c.inPacket) << "code " << c.code;
        release(caps);
    }
}

TEST_F(DeviceCapsTest, ModuleHardwareRevisionFollowsBcdDevice) {
    struct Case {
        ULONG code;
        USHORT bcdDevice;
        ULONG revision;
    };
    // Codes 30, 18 and 19 map bcdDevice 0x0100 to 1 and 0x0101 to 2. Any other bcdDevice, such as
    // 0x0102 or 0x0200, gives 0. Codes 1 and 24 give 0 even for 0x0101.
    const Case cases[] = {{30, 0x0100, 1}, {30, 0x0101, 2}, {30, 0x0102, 0}, {18, 0x0101, 2},
                          {19, 0x0101, 2}, {19, 0x0200, 0}, {1, 0x0101, 0},  {24, 0x0100, 0}};
    for (const Case& c : cases) {
        BASIC_DEVICE_CAPS caps{};
        ASSERT_EQ(build(c.code, descriptorFor(0x1234, c.bcdDevice), caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.btModuleCaps->moduleHardwareRevision, c.revision)
            << "code " << c.code << " bcdDevice " << std::hex << c.bcdDevice;
        // bcdDevice is copied as given, including values that give no revision.
        EXPECT_EQ(caps.bcdDevice, c.bcdDevice);
        release(caps);
    }
}

// The two module words come from the driver's parameters, for the three
// products with a display module only.
TEST_F(DeviceCapsTest, DriverParametersReplaceTheModuleWordsOfModuleProducts) {
    // Builds, reads the two module words and releases the records, so each call leaves no records
    // behind.
    auto words = [&](ULONG code) {
        BASIC_DEVICE_CAPS caps{};
        EXPECT_EQ(build(code, descriptorFor(0x1234), caps), STATUS_SUCCESS);
        std::pair<ULONG, ULONG> out{caps.btModuleCaps->checkUartFreeSpace, caps.btModuleCaps->injectBatchNvdsWaits};
        release(caps);
        return out;
    };
    using Words = std::pair<ULONG, ULONG>;
    // With no parameters key, the check word is 1 and the inject word is 0.
    EXPECT_EQ(words(18), (Words{1, 0})) << "no values: the defaults";

    ASSERT_EQ(registry().createKey(parametersKey()), STATUS_SUCCESS);
    ASSERT_EQ(registry().setDword(parametersKey(), "CheckUartFreeSpaceAllWrites", 0), STATUS_SUCCESS);
    ASSERT_EQ(registry().setDword(parametersKey(), "AlwaysInjectBatchNVDSWaits", 1), STATUS_SUCCESS);
    for (ULONG code : {18u, 29u, 30u}) EXPECT_EQ(words(code), (Words{0, 1})) << "code " << code;
    // For these codes both words are 0, the same as the parameter values already set, so they are
    // neither the defaults nor the parameters.
    for (ULONG code : {19u, 23u, 24u}) EXPECT_EQ(words(code), (Words{0, 0})) << "code " << code;

    // A value too short to be a DWORD is not read: the default stays.
    const UCHAR shortValue[] = {0};
    // A one-byte binary value replaces the DWORD. The check word falls back to its default of 1,
    // while the inject value is still read as 1.
    ASSERT_EQ(registry().setValue(parametersKey(), "CheckUartFreeSpaceAllWrites", REG_BINARY, shortValue),
              STATUS_SUCCESS);
    EXPECT_EQ(words(29), (Words{1, 1}));
}

TEST_F(DeviceCapsTest, AllocationFailureOfEitherRecordLeavesNothingAllocated) {
    for (ULONG tag : {kExtendedCapsTag, kModuleCapsTag}) {
        SCOPED_TRACE(tag == kExtendedCapsTag ? "extended record" : "module record");
        BASIC_DEVICE_CAPS caps{};
        // The first build leaves live records in caps, so the failing build below must also deal
        // with what an earlier start left.
        ASSERT_EQ(build(6, descriptorFor(0xB663), caps), STATUS_SUCCESS);  // records of an earlier start
        // Only the next allocation with this tag fails, once for the extended record and once for
        // the module record.
        pool().failNth(tag, 1);
        EXPECT_EQ(build(6, descriptorFor(0xB663), caps), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(caps.extendedCaps, nullptr);
        EXPECT_EQ(caps.btModuleCaps, nullptr);
        // Both counts are zero after the failure, so neither the earlier records nor one allocated
        // before the failure remain.
        EXPECT_EQ(live(kExtendedCapsTag), 0u);
        EXPECT_EQ(live(kModuleCapsTag), 0u);
        EXPECT_EQ(caps.productCode, 6u);
        // The product code is already written when the allocation fails, but the descriptor fields
        // are not yet copied.
        EXPECT_EQ(caps.idProduct, 0u) << "descriptor fields are not filled";
        pool().clearFaults();
    }
}

TEST_F(DeviceCapsTest, ACodeWithoutProfileFailsWithoutDescriptorFieldsOrRecords) {
    // None of these codes lies in 1 to 31: zero, one past the range, and the largest ULONG.
    for (ULONG code : {0u, 32u, 0xFFFFFFFFu}) {
        BASIC_DEVICE_CAPS caps{};
        EXPECT_EQ(build(code, descriptorFor(0xB663), caps), STATUS_UNSUCCESSFUL) << code;
        // The header is written even on failure, but the descriptor fields stay zero and no record
        // is allocated.
        EXPECT_EQ(caps.version, 1u);
        EXPECT_EQ(caps.size, 848u);
        EXPECT_EQ(caps.productCode, code);
        EXPECT_EQ(caps.bcdUSB, 0u);
        EXPECT_EQ(caps.idVendor, 0u);
        EXPECT_EQ(caps.idProduct, 0u);
        EXPECT_EQ(caps.extendedCaps, nullptr);
        EXPECT_EQ(caps.btModuleCaps, nullptr);
    }
    EXPECT_EQ(live(kExtendedCapsTag) + live(kModuleCapsTag), 0u);
}

TEST_F(DeviceCapsTest, ARebuildReplacesTheRecordsAndReleaseClearsThem) {
    BASIC_DEVICE_CAPS caps{};
    ASSERT_EQ(build(23, descriptorFor(0xB36F), caps), STATUS_SUCCESS);
    // Changes to a record and to the basic part stand for state from a previous start, which a
    // rebuild must clear.
    caps.extendedCaps->mcu[1].firmwareVersion = 0x1234;  // state of the earlier start
    caps.firmwareVersion = 7;
    ASSERT_EQ(build(23, descriptorFor(0xB36F), caps), STATUS_SUCCESS);
    // A count of one per tag after two builds shows the first records were freed rather than
    // leaked.
    EXPECT_EQ(live(kExtendedCapsTag), 1u);
    EXPECT_EQ(live(kModuleCapsTag), 1u);
    EXPECT_EQ(caps.extendedCaps->mcu[1].firmwareVersion, 0u);
    EXPECT_EQ(caps.firmwareVersion, 0u);
    release(caps);
    EXPECT_EQ(caps.extendedCaps, nullptr);
    EXPECT_EQ(caps.btModuleCaps, nullptr);
    EXPECT_EQ(live(kExtendedCapsTag) + live(kModuleCapsTag), 0u);
    // release has nulled both pointers, so this second call must not free anything again.
    release(caps);  // a second release finds nothing to free
}

TEST_F(DeviceCapsTest, TheInstanceNameIsCutTo126CharactersAndMayBeEmpty) {
    const std::u16string longName(200, u'A');
    BASIC_DEVICE_CAPS caps{};
    // A 200-character name keeps 126 characters, so the first unit of reserved266 stays zero.
    ASSERT_EQ(build(1, descriptorFor(0x0401), caps, longName.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(caps.instanceName), longName.substr(0, 126));
    EXPECT_EQ(caps.reserved266[0], 0);
    // This build runs over the long name without a release in between, and a null instance must
    // zero every unit the earlier name filled.
    ASSERT_EQ(build(1, descriptorFor(0x0401), caps, nullptr), STATUS_SUCCESS);
    for (WCHAR unit : caps.instanceName) EXPECT_EQ(unit, 0);
    release(caps);
}

TEST_F(DeviceCapsTest, TheApplicationsCopyHasNoKernelAddresses) {
    BASIC_DEVICE_CAPS caps{};
    ASSERT_EQ(build(24, descriptorFor(0xDFFF), caps), STATUS_SUCCESS);
    // The copy matches the record byte for byte through offset 831, and the two pointers at 832
    // and 840 are zeroed.
    BASIC_DEVICE_CAPS copy = BasicDeviceCapsForApplication(caps);
    EXPECT_EQ(readBytes(&copy, 832, 8), 0u);
    EXPECT_EQ(readBytes(&copy, 840, 8), 0u);
    EXPECT_EQ(std::memcmp(&copy, &caps, 832), 0);
    // What an application reads for code 24: the flash window at 0x14000000.
    EXPECT_EQ(readBytes(&copy, 572, 4), 0x14000000u);
    EXPECT_EQ(readBytes(&copy, 576, 4), 0x14000000u);
    EXPECT_EQ(readBytes(&copy, 580, 4), 0x140FFFFFu);
    release(caps);
}

// ---- DEVICE_CAPS2 ------------------------------------------------------------

class DeviceCaps2Test : public DeviceCapsTest {
protected:
    void SetUp() override {
        DeviceCapsTest::SetUp();
        // The product values are installed before any fill; fill calls the builder directly, not
        // through asDriver.
        context()->deviceCaps2ProductValues = &KX7BulkDeviceCaps2Values;
    }
    NTSTATUS fill(ULONG code, const USB_DEVICE_DESCRIPTOR& descriptor, DEVICE_CAPS2& record) {
        return qzutils_GetDeviceCaps2(device(), &descriptor, code, u"6&2c4e0bd5", &record);
    }
};

// Every non-zero byte of the record for codes 24, 25 and 31, and the zeros
// around them.
TEST_F(DeviceCaps2Test, LayoutOfTheThreeProducts) {
    struct Case {
        ULONG code;
        USHORT productId;
        const char* guid;
        std::vector<Field> fields;
    };
    const Case cases[] = {
        {24, 0xDFFF, "{C1FD5914-2A89-1EA5-B893-BF0CD6BB0E57}",
         {{1772, 1, 1}, {1778, 1, 1}, {1780, 4, 0}, {3101, 1, 0xFF}, {3126, 1, 1}, {3231, 1, 1}, {3296, 2, 0x100}}},
        {25, 0xD011, "{29A1BBC5-5FFA-EBCF-E1FD-811E0B34646B}",
         {{1772, 1, 1}, {1778, 1, 0}, {1780, 4, 0xD011}, {3101, 1, 0xFF}, {3126, 1, 0}, {3231, 1, 1}, {3296, 2, 0x100}}},
        {31, 0x1002, "{80A35F54-96A7-3A6C-B1D0-75AC7537A69C}",
         {{1772, 1, 1}, {1778, 1, 1}, {1780, 4, 0x1002}, {3101, 1, 0xFF}, {3126, 1, 0}, {3231, 1, 0}, {3296, 2, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        DEVICE_CAPS2 record;
        // Strays flags only non-zero bytes, so the 0xEE fill makes every byte the builder does not
        // write show up. The builder therefore has to write zeros across the whole record.
        std::memset(&record, 0xEE, sizeof(record));
        ASSERT_EQ(fill(c.code, descriptorFor(c.productId, 0x0123), record), STATUS_SUCCESS);

        Covered covered(sizeof(DEVICE_CAPS2));
        auto expect = [&](unsigned offset, unsigned width, std::uint64_t value) {
            EXPECT_EQ(readBytes(&record, offset, width), value) << "byte " << offset;
            covered.add(offset, width);
        };
        // Version 2, then the code; the instance name follows from byte 8.
        expect(0, 4, 2);
        expect(4, 4, c.code);
        EXPECT_EQ(std::u16string(record.instanceName), u"6&2c4e0bd5");
        covered.add(8, 254);
        EXPECT_EQ(record.interfaceGuid, core::guidLiteral(c.guid));
        covered.add(1708, 16);
        expect(3156, 2, 0x0200);
        expect(3158, 2, 0x3A9C);
        expect(3160, 2, c.productId);
        expect(3162, 2, 0x0123);
        // The same constant is expected for every code, including those this driver has no values
        // for.
        expect(3200, 8, 0xDEADDEADDEADDEADull);
        expect(3280, 8, 0);  // serialNumber: filled later
        expect(3336, 8, 0);  // productIndex: filled later
        // The per-product bytes; the zero entries, such as 1780 for code 24, are listed so the
        // zeros they hold are checked on purpose.
        for (const Field& f : c.fields) expect(f.offset, f.width, f.value);
        EXPECT_EQ(covered.strays(&record), std::vector<unsigned>{});
    }
}

TEST_F(DeviceCaps2Test, AnotherCodeKeepsOnlyTheCommonPart) {
    for (ULONG code : {1u, 6u, 23u, 26u, 0u}) {
        SCOPED_TRACE("code " + std::to_string(code));
        DEVICE_CAPS2 record;
        std::memset(&record, 0xEE, sizeof(record));
        // Codes other than 24, 25 and 31 fail with STATUS_INVALID_PARAMETER. The header, the
        // descriptor words at 3156 to 3163 and the constant at 3200 are still written, and every
        // other byte is zeroed.
        ASSERT_EQ(fill(code, descriptorFor(0xB663, 0x0100), record), STATUS_INVALID_PARAMETER);
        Covered covered(sizeof(DEVICE_CAPS2));
        covered.add(0, 8);
        covered.add(3156, 8);
        covered.add(3200, 8);
        EXPECT_EQ(readBytes(&record, 0, 4), 2u);
        EXPECT_EQ(readBytes(&record, 4, 4), code);
        EXPECT_EQ(readBytes(&record, 3160, 2), 0xB663u);
        EXPECT_EQ(readBytes(&record, 3200, 8), 0xDEADDEADDEADDEADull);
        EXPECT_EQ(covered.strays(&record), std::vector<unsigned>{}) << "the instance name is not copied either";
    }
}

}  // namespace
