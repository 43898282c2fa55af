// Registry values of the driver and of its device, and the per-device
// parameter keys, against the machine's registry.
#include <gtest/gtest.h>

#include <vector>

#include "driverutils/registry.h"
#include "driverutils/tests/utils_test_machine.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/world.h"

namespace {

using driverutils::kSerialNamedDeviceKey;

// Every test starts with the device already plugged in. The helpers run the driver's calls inside
// asDriver and hand the status back to the test body.
class RegistryTest : public ut::UtilsDeviceTest {
protected:
    void SetUp() override {
        UtilsDeviceTest::SetUp();
        plug();
    }

    // Reads a driver-wide DWORD in driver context. The caller presets `value`, so comparing it
    // afterwards shows whether the reader wrote it.
    NTSTATUS readDword(const char16_t* name, ULONG* value) {
        NTSTATUS status;
        asDriver([&] { status = driverutils::ReadRegGlobalParameterDword(device(), name, value); });
        return status;
    }

    // Opens the serial-named key for the serial 0x1A2B.
    void openSerialKey() {
        // A readable 4-byte serial of 0x1A2B gives the subkey "1A2B", as the first DeviceKeyNames
        // case shows. On failure, the ASSERT_EQ below returns only from this helper, not from the
        // calling test.
        context()->serialNumberReadable = TRUE;
        context()->serialNumberBytes = 4;
        context()->serialNumber32 = 0x1A2B;
        NTSTATUS status;
        asDriver([&] { status = driverutils::kx7utils_CreateDeviceParamRegistryKeyEx(device(), FALSE); });
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
};

// Each read starts from this marker, so finding it unchanged afterwards proves that the reader
// left the output alone.
constexpr ULONG kDefault = 0xDEFA;

// No parameters key is created here, so the lookup fails as not-found before any value is touched.
TEST_F(RegistryTest, DriverWideValueWithoutParametersKeyKeepsTheDefault) {
    ULONG value = kDefault;
    EXPECT_EQ(readDword(u"Anything", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, kDefault);
}

// The first four bytes of any type, when the whole value fits the 20-byte
// query; otherwise the default stays.
TEST_F(RegistryTest, DriverWideValuesByTypeAndLength) {
    // `status` and `value` are what the reader must return and leave behind for one stored value
    // of the given type and bytes.
    struct Case {
        const char* name;
        ULONG type;
        std::vector<UCHAR> data;
        NTSTATUS status;
        ULONG value;
    };
    // Worked values: the REG_SZ bytes 'A',0,'B',0 read little-endian give 0x00420041. Eight binary
    // bytes 1..8 give their first four, 0x04030201. Two bytes succeed but leave the default, since
    // they are short of four. Twelve bytes do not fit and report overflow, also leaving the
    // default.
    const std::vector<Case> cases = {
        {"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, STATUS_SUCCESS, 0x12345678},
        {"TwoBytes", REG_BINARY, {0x11, 0x22}, STATUS_SUCCESS, kDefault},
        {"EightBytes", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, STATUS_SUCCESS, 0x04030201},
        {"TwelveBytes", REG_BINARY, std::vector<UCHAR>(12, 9), STATUS_BUFFER_OVERFLOW, kDefault},
        {"Text", REG_SZ, {'A', 0, 'B', 0, 0, 0}, STATUS_SUCCESS, 0x00420041},
    };
    // Every value is written before the first read, so each read runs with all the other values
    // present in the key.
    ASSERT_EQ(registry().createKey(parametersKey()), STATUS_SUCCESS);
    for (const Case& c : cases) ASSERT_EQ(registry().setValue(parametersKey(), c.name, c.type, c.data), STATUS_SUCCESS);
    for (const Case& c : cases) {
        ULONG value = kDefault;
        // The reader takes UTF-16 names, so each ASCII case name is converted first.
        std::u16string name = core::toUtf16(c.name);
        EXPECT_EQ(readDword(name.c_str(), &value), c.status) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // Unlike the first test, the key exists here; only the value is missing, and the result is
    // still not-found with the default kept.
    ULONG value = kDefault;
    EXPECT_EQ(readDword(u"Absent", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, kDefault);
    // The device-named reader reads the same driver-wide key.
    asDriver([&] {
        // `value` still holds kDefault from the absent read, so getting 0x12345678 shows this
        // reader wrote it from the same key.
        EXPECT_EQ(driverutils::ReadRegistryDWORDValueInDeviceParameterKey(device(), u"Dword", &value),
                  STATUS_SUCCESS);
    });
    EXPECT_EQ(value, 0x12345678u);
}

TEST_F(RegistryTest, DriverWideValueQueryBufferFailureKeepsTheDefault) {
    ASSERT_EQ(registry().createKey(parametersKey()), STATUS_SUCCESS);
    ASSERT_EQ(registry().setDword(parametersKey(), "Dword", 7), STATUS_SUCCESS);
    // Makes an allocation under this tag fail, so the reader's buffer allocation is refused.
    // clearFaults at the end leaves no fault armed for later tests.
    pool().failNth(MakeTag("v73l"), 1);
    ULONG value = kDefault;
    EXPECT_EQ(readDword(u"Dword", &value), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(value, kDefault);
    pool().clearFaults();
}

// Key names are the serial in uppercase hex without leading zeros. 0x1A2B in 4 bytes gives "1A2B",
// and 0x7 in 1 byte gives "7". A 6-byte serial gives "A1B2C3D4E5F6". A 9-byte length gives "0"
// whatever the stored serials are. An unreadable serial uses fillByteSerial, so 0xFFFFFFFF gives
// "FFFFFFFF".
TEST_F(RegistryTest, DeviceKeyNames) {
    struct Case {
        BOOLEAN readable;
        ULONG bytes;
        ULONG serial32;
        ULONG64 serial64;
        ULONG fill;
        const char* name;
    };
    const std::vector<Case> cases = {
        {TRUE, 4, 0x1A2B, 0, 0, "1A2B"},
        {TRUE, 1, 0x7, 0, 0, "7"},
        {TRUE, 8, 0, 0xF123456789ABCDEFull, 0, "F123456789ABCDEF"},
        {TRUE, 6, 0, 0x0000A1B2C3D4E5F6ull, 0, "A1B2C3D4E5F6"},
        {TRUE, 9, 0x1234, 0x5678, 0, "0"},
        {FALSE, 4, 0x1234, 0, 0xFFFFFFFF, "FFFFFFFF"},
    };
    // The cases run one after another on the same device, so each creates a further subkey; the
    // handle check only asserts that a handle is held.
    for (const Case& c : cases) {
        context()->serialNumberReadable = c.readable;
        context()->serialNumberBytes = c.bytes;
        context()->serialNumber32 = c.serial32;
        context()->serialNumber64 = c.serial64;
        context()->fillByteSerial = c.fill;
        NTSTATUS status;
        asDriver([&] { status = driverutils::kx7utils_CreateDeviceParamRegistryKeyEx(device(), FALSE); });
        EXPECT_EQ(status, STATUS_SUCCESS) << c.name;
        EXPECT_NE(context()->serialKeyHandle, nullptr);
        EXPECT_TRUE(registry().keyExists(parametersKey() + "\\" + c.name)) << c.name;
    }

    // With TRUE, the key is named from the descriptor: vendor 0x3A9C and product 0xB10A joined as
    // "3A9CB10A". The descriptor lives on the stack, so the context pointer is cleared after use.
    USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.idVendor = 0x3A9C;
    descriptor.idProduct = 0xB10A;
    context()->deviceDescriptor = &descriptor;
    NTSTATUS status;
    asDriver([&] { status = driverutils::kx7utils_CreateDeviceParamRegistryKeyEx(device(), TRUE); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_NE(context()->vendorProductKeyHandle, nullptr);
    EXPECT_TRUE(registry().keyExists(parametersKey() + "\\3A9CB10A"));
    context()->deviceDescriptor = nullptr;

    // The other drivers' form names the key after the driver's own number.
    asDriver([&] { status = driverutils::CreateDeviceParamRegistryKey(device(), 0xABCDEF0123ull, FALSE); });
    // The name is the uppercase hex of the 64-bit number passed in, 0xABCDEF0123, not the serial
    // stored in the context.
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(registry().keyExists(parametersKey() + "\\ABCDEF0123"));
}

// A second start creates the key again: the handle of the first is closed,
// not leaked.
TEST_F(RegistryTest, RecreatingTheDeviceKeyClosesTheEarlierHandle) {
    openSerialKey();
    // The count is taken after one open. An equal count after the second open means the new handle
    // replaced the old one rather than adding to it.
    std::size_t handles = km::world().handles().size();
    openSerialKey();
    EXPECT_EQ(km::world().handles().size(), handles);
}

// Restarts of a device: each start creates both keys again, and the handle
// count stays that of one start.
TEST_F(RegistryTest, RestartsKeepOneHandlePerDeviceKey) {
    USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.idVendor = 0x3A9C;
    descriptor.idProduct = 0xB10A;
    // The vendor/product key is named from this descriptor, so it must be set before the first
    // start.
    context()->deviceDescriptor = &descriptor;
    auto start = [&] {
        openSerialKey();
        NTSTATUS status;
        asDriver([&] { status = driverutils::kx7utils_CreateDeviceParamRegistryKeyEx(device(), TRUE); });
        ASSERT_EQ(status, STATUS_SUCCESS);
    };
    start();
    // The baseline is taken after one start, so every later start must leave the table exactly as
    // one start did.
    const std::size_t handles = km::world().handles().size();
    for (int restart = 0; restart < 3; ++restart) {
        start();
        EXPECT_EQ(km::world().handles().size(), handles) << restart;
    }
    // Cleared before the stack descriptor goes out of scope.
    context()->deviceDescriptor = nullptr;
}

TEST_F(RegistryTest, DeviceKeyCreationFailuresLeaveTheSlotEmpty) {
    openSerialKey();
    // The serial key is already open, so its slot is non-null at this point. The failed Create
    // must empty it rather than keep the earlier handle.
    registry().injectFailure(parametersKey() + "\\1A2B", std::nullopt, km::RegistryOperation::Create,
                             STATUS_ACCESS_DENIED);
    NTSTATUS status;
    asDriver([&] { status = driverutils::kx7utils_CreateDeviceParamRegistryKeyEx(device(), FALSE); });
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(context()->serialKeyHandle, nullptr);

    // Each of the two allocation tags, when failed, must give insufficient resources and again
    // leave no handle in the slot.
    for (ULONG tag : {MakeTag("SERN"), MakeTag("REGT")}) {
        pool().failNth(tag, 1);
        asDriver([&] { status = driverutils::kx7utils_CreateDeviceParamRegistryKeyEx(device(), FALSE); });
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << tag;
        EXPECT_EQ(context()->serialKeyHandle, nullptr) << tag;
    }
    pool().clearFaults();
}

TEST_F(RegistryTest, BinaryDeviceValueAnswers) {
    std::vector<UCHAR> buffer(2000);
    ULONG full = 0;
    ULONG copied = 0;
    auto read = [&](ULONG selector, const char16_t* name, ULONG length) {
        NTSTATUS status;
        asDriver([&] {
            status = driverutils::ReadDeviceKeyRegBinaryData(device(), selector, name, buffer.data(), length, &full,
                                                             &copied);
        });
        return status;
    };
    // No serial key has been opened yet, so the read is refused with invalid device state before
    // the name is looked up.
    EXPECT_EQ(read(kSerialNamedDeviceKey, u"DeviceStats", 2000), STATUS_INVALID_DEVICE_STATE);
    openSerialKey();
    std::string key = parametersKey() + "\\1A2B";
    // A REG_DWORD and a zero-length binary value, both of which the binary reader below answers
    // with STATUS_UNSUCCESSFUL.
    ASSERT_EQ(registry().setDword(key, "Dword", 5), STATUS_SUCCESS);
    ASSERT_EQ(registry().setValue(key, "Empty", REG_BINARY, {}), STATUS_SUCCESS);

    // A zero buffer length is rejected as an invalid parameter even though the key is open.
    EXPECT_EQ(read(kSerialNamedDeviceKey, u"DeviceStats", 0), STATUS_INVALID_PARAMETER);
    // Selector 2 is not implemented for binary reads.
    EXPECT_EQ(read(2, u"DeviceStats", 2000), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(read(kSerialNamedDeviceKey, u"Absent", 2000), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(read(kSerialNamedDeviceKey, u"Dword", 2000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(read(kSerialNamedDeviceKey, u"Empty", 2000), STATUS_UNSUCCESSFUL);
}

// A 2100-byte value read into a 2000-byte buffer: the query overflows, yet
// what fitted is the partial read asked for.
TEST_F(RegistryTest, BinaryDeviceValueLongerThanTheBufferCopiesWhatFits) {
    openSerialKey();
    std::vector<UCHAR> stats(2100);
    // Multiplying by 7 (wrapping mod 256) makes a misplaced or shifted byte show up in the
    // comparisons below.
    for (std::size_t i = 0; i < stats.size(); ++i) stats[i] = UCHAR(i * 7);
    NTSTATUS status;
    asDriver([&] {
        // For binary writes, selector 0 is not implemented, whereas DWORD reads accept selector 0
        // as the driver-wide key (see DeviceDwordValuesBySelector).
        EXPECT_EQ(driverutils::WriteDeviceKeyRegBinaryData(device(), 0, u"DeviceStats", stats.data(), 2100),
                  STATUS_NOT_IMPLEMENTED);
        status = driverutils::WriteDeviceKeyRegBinaryData(device(), kSerialNamedDeviceKey, u"DeviceStats",
                                                          stats.data(), 2100);
    });
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(registry().getValue(parametersKey() + "\\1A2B", "DeviceStats")->data, stats);

    // The byte at index 2000 lies just past the 2000 bytes passed and keeps 0xEE only if nothing
    // is written beyond the given length.
    std::vector<UCHAR> buffer(2001, 0xEE);
    ULONG full = 0;
    ULONG copied = 0;
    asDriver([&] {
        status = driverutils::ReadDeviceKeyRegBinaryData(device(), kSerialNamedDeviceKey, u"DeviceStats",
                                                         buffer.data(), 2000, &full, &copied);
    });
    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
    // `full` reports the stored size of 2100, while `copied` reports the 2000 that fitted.
    EXPECT_EQ(full, 2100u);
    EXPECT_EQ(copied, 2000u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2000, stats.begin()));
    EXPECT_EQ(buffer[2000], 0xEE);

    // A buffer of exactly the stored size reads with success and no overflow.
    std::vector<UCHAR> exact(2100);
    asDriver([&] {
        status = driverutils::ReadDeviceKeyRegBinaryData(device(), kSerialNamedDeviceKey, u"DeviceStats",
                                                         exact.data(), 2100, &full, &copied);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(copied, 2100u);
    EXPECT_EQ(exact, stats);
}

// Mode is 3 in the driver-wide key and 9 in the serial subkey, so the value read shows which key
// each selector reaches.
TEST_F(RegistryTest, DeviceDwordValuesBySelector) {
    ASSERT_EQ(registry().createKey(parametersKey()), STATUS_SUCCESS);
    ASSERT_EQ(registry().setDword(parametersKey(), "Mode", 3), STATUS_SUCCESS);
    ULONG value = kDefault;
    asDriver([&] {
        // The serial selector fails with invalid device state before its key is opened, even
        // though a driver-wide Mode exists.
        EXPECT_EQ(driverutils::ReadDeviceKeyRegDWORDValue(device(), kSerialNamedDeviceKey, u"Mode", &value),
                  STATUS_INVALID_DEVICE_STATE);
    });
    openSerialKey();
    std::string key = parametersKey() + "\\1A2B";
    ASSERT_EQ(registry().setDword(key, "Mode", 9), STATUS_SUCCESS);
    ASSERT_EQ(registry().setValue(key, "Short", REG_BINARY, std::vector<UCHAR>{1, 2}), STATUS_SUCCESS);
    ASSERT_EQ(registry().setString(key, "Text", "AB"), STATUS_SUCCESS);
    asDriver([&] {
        EXPECT_EQ(driverutils::ReadDeviceKeyRegDWORDValue(device(), kSerialNamedDeviceKey, u"Mode", &value),
                  STATUS_SUCCESS);
        EXPECT_EQ(value, 9u);
        EXPECT_EQ(driverutils::ReadDeviceKeyRegDWORDValue(device(), 0, u"Mode", &value), STATUS_SUCCESS);
        EXPECT_EQ(value, 3u);
        // Reset so the final check proves that neither rejected read, a 2-byte binary nor a
        // string, wrote the output.
        value = kDefault;
        EXPECT_EQ(driverutils::ReadDeviceKeyRegDWORDValue(device(), kSerialNamedDeviceKey, u"Short", &value),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(driverutils::ReadDeviceKeyRegDWORDValue(device(), kSerialNamedDeviceKey, u"Text", &value),
                  STATUS_UNSUCCESSFUL);
    });
    EXPECT_EQ(value, kDefault);
}

// "Stick" is 5 UTF-16 units plus a terminator, which is 12 bytes. It fits the 16-byte buffer but
// not a 10-byte one.
TEST_F(RegistryTest, DriverWideStringValue) {
    ASSERT_EQ(registry().createKey(parametersKey()), STATUS_SUCCESS);
    ASSERT_EQ(registry().setString(parametersKey(), "Name", "Stick"), STATUS_SUCCESS);
    ASSERT_EQ(registry().setDword(parametersKey(), "Number", 1), STATUS_SUCCESS);
    WCHAR buffer[8];
    ULONG needed = 0;
    ULONG copied = 0;
    asDriver([&] {
        EXPECT_EQ(driverutils::ReadRegGlobalParameterSZValue(device(), u"Name", buffer, sizeof(buffer), &needed,
                                                             &copied),
                  STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(buffer), u"Stick");
        EXPECT_EQ(copied, 12u);
        EXPECT_EQ(driverutils::ReadRegGlobalParameterSZValue(device(), u"Name", buffer, 10, &needed, &copied),
                  STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(needed, 12u);
        // After the overflow the buffer starts with a zero unit, so it reads as an empty string
        // rather than a partial name.
        EXPECT_EQ(buffer[0], 0);
        // A REG_DWORD stored under the asked name is refused by the string reader.
        EXPECT_EQ(driverutils::ReadRegGlobalParameterSZValue(device(), u"Number", buffer, sizeof(buffer), &needed,
                                                             &copied),
                  STATUS_UNSUCCESSFUL);
    });
}

TEST_F(RegistryTest, HardwareKeyParametersSubkey) {
    HANDLE key = nullptr;
    asDriver([&] { EXPECT_EQ(driverutils::kx7utils_CreateDriverRegistryKeys(pdo(), &key), STATUS_SUCCESS); });
    ASSERT_NE(key, nullptr);
    // The subkey "Parameters" is created under "Device Parameters" of the instance's Enum key.
    EXPECT_TRUE(registry().keyExists("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + ut::kDefaultInstance +
                                     "\\Device Parameters\\Parameters"));
    HANDLE kept = key;
    asDriver([&] { EXPECT_EQ(driverutils::kx7utils_CreateDriverRegistryKeys(pdo(), &key), STATUS_SUCCESS); });
    // A second call leaves the handle passed in unchanged. The test closes it itself at the end.
    EXPECT_EQ(key, kept);
    ZwClose(key);
}

}  // namespace
