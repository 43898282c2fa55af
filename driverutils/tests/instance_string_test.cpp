// Instance strings from the full name of a device's hardware key, on device
// nodes plugged with chosen instance IDs; the string helpers beside them.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "driverutils/instance_string.h"
#include "driverutils/tests/utils_test_machine.h"
#include "platform/kernel/pool_api.h"

namespace {

class InstanceStringTest : public ut::UtilsDeviceTest {
protected:
    // The instance string and its buffer size; checks the buffer's zeroed tail.
    std::optional<std::u16string> query(bool otherDriversForm, ULONG* size) {
        PWSTR string = nullptr;
        asDriver([&] {
            string = otherDriversForm ? driverutils::QueryInstanceString(device(), pdo(), size)
                                      : driverutils::kx7utils_QueryInstanceString(pdo(), size);
        });
        // A null result ends the check; the callers then expect the size to be 0.
        if (string == nullptr) return std::nullopt;
        std::u16string text(string);
        for (std::size_t i = text.size(); i < *size / 2; ++i) EXPECT_EQ(string[i], 0) << i;
        // Strings from both forms are freed through the same helper.
        asDriver([&] { driverutils::FreeInstanceString(string); });
        return text;
    }
};

TEST_F(InstanceStringTest, FromTheInstanceId) {
    struct Case {
        std::string instance;
        const driverutils::Options* options;
        UCHAR iSerialNumber;
        std::optional<std::u16string> bulk;   // kx7utils_QueryInstanceString
        std::optional<std::u16string> other;  // QueryInstanceString
    };
    // Trailing "&" parts are dropped only when there are at least two of them. With the DFU
    // options the two forms differ: the bulk form gives "6&2c4e0bd5", while the other keeps
    // "6&2c4e0bd5&0&2" whole.
    const std::vector<Case> cases = {
        {"6&2c4e0bd5&0&2", &driverutils::kBulkDriverOptions, 3, u"6&2c4e0bd5", u"6&2c4e0bd5"},
        {"7&1f0a3b2c&0&3", &driverutils::kHidFilterOptions, 0, u"7&1f0a3b2c", u"7&1f0a3b2c"},
        // A serial-number instance ID has no "&" parts to drop: it is the
        // instance string whole, and the device is not refused.
        {"ABC123", &driverutils::kBulkDriverOptions, 3, u"ABC123", u"ABC123"},
        {"ABC123", &driverutils::kHidFilterOptions, 3, u"ABC123", u"ABC123"},
        {"ABC123", &driverutils::kHidFilterOptions, 0, u"ABC123", u"ABC123"},
        // One "&" is not two parts to drop either: no cut into the device ID.
        {"AB&C", &driverutils::kBulkDriverOptions, 3, u"AB&C", u"AB&C"},
        {"6&2c4e0bd5&0&2", &driverutils::kDfuDriverOptions, 3, u"6&2c4e0bd5", u"6&2c4e0bd5&0&2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance);
        // The instance ID becomes the last component of the device's hardware key name.
        plug("USB\\VID_3A9C&PID_B10A\\" + c.instance, *c.options);
        USB_DEVICE_DESCRIPTOR descriptor{};
        descriptor.iSerialNumber = c.iSerialNumber;
        // The descriptor lives only in this loop pass, so its pointer is cleared again before
        // unplugging.
        context()->deviceDescriptor = &descriptor;
        // The size starts at 123, not 0, so the test shows that every path writes it.
        ULONG size = 123;
        EXPECT_EQ(query(false, &size), c.bulk);
        // Each returned string costs 2 bytes per unit plus 8: "ABC123" gives 2 × 6 + 8 = 20.
        EXPECT_EQ(size, c.bulk ? 2 * c.bulk->size() + 8 : 0u);
        EXPECT_EQ(query(true, &size), c.other);
        EXPECT_EQ(size, c.other ? 2 * c.other->size() + 8 : 0u);
        context()->deviceDescriptor = nullptr;
        unplug();
    }
}

TEST_F(InstanceStringTest, NoMemoryGivesNone) {
    plug();
    // Failing the first allocation under either tag makes the query return nothing, with the size
    // set to 0.
    for (ULONG tag : {MakeTag("objn"), MakeTag("iinf")}) {
        pool().failNth(tag, 1);
        ULONG size = 5;
        EXPECT_EQ(query(false, &size), std::nullopt) << tag;
        EXPECT_EQ(size, 0u) << tag;
        pool().clearFaults();
    }
}

TEST_F(InstanceStringTest, DevicePropertyAsString) {
    plug();
    PWSTR text = nullptr;
    asDriver([&] {
        EXPECT_EQ(driverutils::GetDeviceObjectPropertyWchar(pdo(), DevicePropertyDeviceDescription, &text),
                  STATUS_SUCCESS);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), u"Utilities test device");
        ExFreePoolWithTag(text, driverutils::kDevicePropertyTag);
        pool().failNth(driverutils::kDevicePropertyTag, 1);
        // The out pointer holds a non-null value before the call, so the test shows that a failure
        // writes null.
        text = reinterpret_cast<PWSTR>(1);
        EXPECT_EQ(driverutils::GetDeviceObjectPropertyWchar(pdo(), DevicePropertyDeviceDescription, &text),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(text, nullptr);
        // A property the device does not have gives STATUS_OBJECT_NAME_NOT_FOUND, and the pointer
        // is again null.
        EXPECT_EQ(driverutils::GetDeviceObjectPropertyWchar(pdo(), DevicePropertyUINumber, &text),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(text, nullptr);
    });
    pool().clearFaults();
}

// The instance string is the key-name component just before "\Device Parameters". When it has two
// or more "&" parts, they are cut at its first "&": "a&b&c" gives "a", while "a&b" stays whole.
TEST(InstanceStringParse, KeyNamesThatEndEarly) {
    using driverutils::InstanceStringFromKeyName;
    EXPECT_EQ(InstanceStringFromKeyName(u"\\R\\Enum\\USB\\D\\6&2c4e0bd5&0&2\\Device Parameters", false),
              u"6&2c4e0bd5");
    EXPECT_EQ(InstanceStringFromKeyName(u"No separators at all", false), std::nullopt);
    EXPECT_EQ(InstanceStringFromKeyName(u"\\Device Parameters", true), std::nullopt);
    // There is no backslash before the component, so there is nothing to take.
    EXPECT_EQ(InstanceStringFromKeyName(u"a&b&c\\Device Parameters", false), std::nullopt);
    EXPECT_EQ(InstanceStringFromKeyName(u"\\x\\Device Parameters", true), u"x");
    EXPECT_EQ(InstanceStringFromKeyName(u"\\R\\Enum\\USB\\VID_1&PID_2&MI_00\\SN42\\Device Parameters", false),
              u"SN42");
    EXPECT_EQ(InstanceStringFromKeyName(u"\\R\\Enum\\USB\\VID_1&PID_2\\a&b\\Device Parameters", false), u"a&b");
    EXPECT_EQ(InstanceStringFromKeyName(u"\\R\\Enum\\USB\\D\\a&b&c\\Device Parameters", false), u"a");
}

TEST(InstanceStringCopy, SizesAndNull) {
    sim::Machine machine(kt::seeded());
    ULONG size = 7;
    EXPECT_EQ(driverutils::AllocateInstanceStringCopy(nullptr, &size), nullptr);
    EXPECT_EQ(size, 0u);
    PWSTR copy = driverutils::AllocateInstanceStringCopy(u"abc", &size);
    ASSERT_NE(copy, nullptr);
    // 3 units plus the terminator is 8 bytes, and 6 more make 14, which is the same 2 × length + 8
    // rule as the queries.
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(std::u16string(copy), u"abc");
    driverutils::FreeInstanceString(copy);
    machine.kernel().pool().failAlways(driverutils::kInstanceStringTag);
    EXPECT_EQ(driverutils::AllocateInstanceStringCopy(u"abc", &size), nullptr);
    EXPECT_EQ(size, 0u);
}

// Matching is exact in case and may start anywhere. An empty pattern always matches, and a pattern
// longer than the string never does.
TEST(SubString, ExactUnitsAnywhere) {
    struct Case {
        const char16_t* string;
        const char16_t* pattern;
        NTSTATUS status;
    };
    const Case cases[] = {
        {u"USB\\VID_3A9C&PID_B10A", u"PID_B10A", STATUS_SUCCESS},
        {u"USB\\VID_3A9C&PID_B10A", u"USB", STATUS_SUCCESS},
        {u"USB\\VID_3A9C&PID_B10A", u"pid_b10a", STATUS_UNSUCCESSFUL},
        {u"abc", u"abcd", STATUS_UNSUCCESSFUL},
        {u"abc", u"", STATUS_SUCCESS},
        {u"", u"", STATUS_SUCCESS},
        {u"aab", u"ab", STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driverutils::ParseSubString(c.string, c.pattern), c.status)
            << core::toUtf8(c.string) << " / " << core::toUtf8(c.pattern);
    }
}

}  // namespace
