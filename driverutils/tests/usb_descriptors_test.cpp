// Descriptors: the query applications make, the string reader that strips
// the header, and the walkers over the stored configuration descriptor,
// malformed ones included. The stored descriptors live in buffers of exactly
// their stored size, so the address sanitizer sees any read past them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driverutils/descriptor_walker.h"
#include "driverutils/tests/utils_test_machine.h"
#include "driverutils/usb_descriptors.h"

namespace {

using namespace driverutils;

// Stored with exactly its 18 bytes by storeDevice, so any read beyond them lands outside the
// allocation.
const std::vector<UCHAR> kDeviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x9C, 0x3A,
                                              0x0A, 0xB1, 0x00, 0x01, 1, 2, 3, 1};

// Configuration (9), DFU interface (9), DFU functional (9), endpoint (7).
std::vector<UCHAR> dfuConfiguration() {
    // 9+9+9+7 = 34 bytes, so the interface starts at offset 9, the functional descriptor at 18 and
    // the endpoint at 27. These are the offsets the tests use with `start`.
    return {9, 2, 34, 0, 1, 1, 0, 0x80, 50,            //
            9, 4, 0, 0, 0, 0xFE, 0x01, 0x02, 0,        //
            9, 0x21, 0x0B, 0xFF, 0, 0x00, 0x08, 0x1A, 0x01,  //
            7, 5, 0x81, 2, 64, 0, 0};
}

class DescriptorTest : public ut::UtilsDeviceTest {
protected:
    void SetUp() override {
        UtilsDeviceTest::SetUp();
        plug();
        storeDevice(kDeviceDescriptor);
    }
    // The context's pointers refer to buffers owned by this fixture, so they are cleared before
    // base teardown.
    void TearDown() override {
        if (context() != nullptr) {
            context()->deviceDescriptor = nullptr;
            context()->configurationDescriptor = nullptr;
            context()->dfuInterfaceDescriptor = nullptr;
            context()->dfuFunctionalDescriptor = nullptr;
        }
        UtilsDeviceTest::TearDown();
    }

    // Replacing device_ frees the previous buffer; the context is pointed at the new one together
    // with its size.
    void storeDevice(const std::vector<UCHAR>& bytes) {
        device_ = std::make_unique<UCHAR[]>(bytes.size());
        std::memcpy(device_.get(), bytes.data(), bytes.size());
        context()->deviceDescriptor = reinterpret_cast<USB_DEVICE_DESCRIPTOR*>(device_.get());
        context()->deviceDescriptorBytes = ULONG(bytes.size());
    }
    // Stores exactly `bytes`; returns the start.
    UCHAR* storeConfiguration(const std::vector<UCHAR>& bytes) {
        // Replacing configuration_ frees the previous buffer, so a pointer taken from an earlier
        // store must not be used afterwards.
        configuration_ = std::make_unique<UCHAR[]>(bytes.size());
        std::memcpy(configuration_.get(), bytes.data(), bytes.size());
        context()->configurationDescriptor = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration_.get());
        context()->configurationDescriptorBytes = ULONG(bytes.size());
        return configuration_.get();
    }

    // The 12-byte request holds the selector in bytes 0–3 and the index in byte 8. An output of at
    // least 12 bytes carries it in place; a shorter output uses the separate record instead.
    NTSTATUS query(ULONG selector, UCHAR index, std::vector<UCHAR>& output, ULONG64* information) {
        if (output.size() >= 12) {
            std::memcpy(output.data(), &selector, 4);
            output[8] = index;
        }
        NTSTATUS status;
        asDriver([&] {
            std::vector<UCHAR> record(12, 0);
            std::memcpy(record.data(), &selector, 4);
            record[8] = index;
            // The record shares the output buffer when it can hold it, as a
            // buffered control code does.
            const void* input = output.size() >= 12 ? static_cast<const void*>(output.data()) : record.data();
            status = IoctlGetUsbDescriptor(device(), input, output.data(), ULONG(output.size()), information);
        });
        return status;
    }

    std::unique_ptr<UCHAR[]> device_;
    std::unique_ptr<UCHAR[]> configuration_;
};

// Worked cases: selector 0 returns the 9-byte interface at offset 9, and 1 the functional
// descriptor at 18. 100 returns all 34 bytes but fails in 33. 120 returns the 18-byte device
// descriptor but fails in 10. Selectors 2 and 111 are invalid.
TEST_F(DescriptorTest, QueryAnswersBySelector) {
    UCHAR* start = storeConfiguration(dfuConfiguration());
    context()->dfuInterfaceDescriptor = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(start + 9);
    context()->dfuFunctionalDescriptor = reinterpret_cast<USB_COMMON_DESCRIPTOR*>(start + 18);
    struct Case {
        ULONG selector;
        std::size_t outputLength;
        NTSTATUS status;
        ULONG64 information;
        std::size_t offset;  // of the expected bytes in the stored descriptors
        bool device;
    };
    const Case cases[] = {
        {0, 64, STATUS_SUCCESS, 9, 9, false},
        {1, 64, STATUS_SUCCESS, 9, 18, false},
        {100, 64, STATUS_SUCCESS, 34, 0, false},
        {100, 33, STATUS_INVALID_DEVICE_STATE, 0, 0, false},
        {120, 18, STATUS_SUCCESS, 18, 0, true},
        {120, 10, STATUS_INVALID_DEVICE_STATE, 0, 0, true},
        {2, 64, STATUS_INVALID_PARAMETER, 0, 0, false},
        {111, 64, STATUS_INVALID_PARAMETER, 0, 0, false},
    };
    std::vector<UCHAR> configuration = dfuConfiguration();
    for (const Case& c : cases) {
        std::vector<UCHAR> output(c.outputLength, 0xCC);
        // 77 is overwritten in every case, and failures must leave 0, so `information` is written
        // even when the call fails.
        ULONG64 information = 77;
        EXPECT_EQ(query(c.selector, 0, output, &information), c.status) << c.selector << "/" << c.outputLength;
        EXPECT_EQ(information, c.information) << c.selector;
        if (c.status == STATUS_SUCCESS) {
            const UCHAR* expected = c.device ? kDeviceDescriptor.data() : configuration.data() + c.offset;
            EXPECT_EQ(std::memcmp(output.data(), expected, c.information), 0) << c.selector;
        }
    }
    // The functional descriptor only with the interface descriptor; none
    // stored at all.
    context()->dfuInterfaceDescriptor = nullptr;
    std::vector<UCHAR> output(64);
    ULONG64 information;
    // Selector 1 fails once the interface pointer is null, although the functional descriptor is
    // still stored.
    EXPECT_EQ(query(1, 0, output, &information), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(query(0, 0, output, &information), STATUS_INVALID_DEVICE_STATE);
    // A null output buffer is rejected as an invalid parameter.
    asDriver([&] { EXPECT_EQ(IoctlGetUsbDescriptor(device(), output.data(), nullptr, 64, &information),
                             STATUS_INVALID_PARAMETER); });
}

TEST_F(DescriptorTest, DriversWithoutDfuSelectorsRefuseThem) {
    unplug();
    // Replugged with kBusDriverOptions, the driver refuses selector 0 even with an interface
    // stored, yet still answers selector 100.
    plug(ut::kDefaultInstance, kBusDriverOptions);
    UCHAR* start = storeConfiguration(dfuConfiguration());
    context()->dfuInterfaceDescriptor = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(start + 9);
    std::vector<UCHAR> output(64);
    ULONG64 information;
    EXPECT_EQ(query(0, 0, output, &information), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(query(100, 0, output, &information), STATUS_SUCCESS);
}

// A device that claims a longer configuration than it delivered gets back
// what was stored, not the bytes after it.
TEST_F(DescriptorTest, ConfigurationQueryStopsAtTheStoredBytes) {
    std::vector<UCHAR> claimed = dfuConfiguration();
    // Offset 2 holds the claimed total length. 200 is claimed but 34 are stored, so 34 bytes come
    // back and output[34] keeps 0xCC.
    claimed[2] = 200;
    storeConfiguration(claimed);
    std::vector<UCHAR> output(256, 0xCC);
    ULONG64 information;
    EXPECT_EQ(query(100, 0, output, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 34u);
    EXPECT_EQ(output[34], 0xCC);
}

// Selector 110 asks the device for half the output, and the whole output
// (reported to the application) holds nothing but the descriptor and zeros.
TEST_F(DescriptorTest, StringQueryZeroesTheWholeOutput) {
    {
        // The fake device's tables are shared with the driver side, so they are changed under its
        // mutex.
        std::lock_guard lk(ut::fakeUsb().mutex);
        ut::fakeUsb().descriptors[USB_STRING_DESCRIPTOR_TYPE << 8 | 2] = {8, 3, 'A', 0, 'B', 0, 'C', 0};
    }
    std::vector<UCHAR> output(64, 0xCC);
    ULONG64 information = 0;
    ASSERT_EQ(query(110, 2, output, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 64u);
    auto urb = ut::fakeUsb().urbs.back();
    // Half of the 64-byte output is 32, while `information` still reports all 64.
    EXPECT_EQ(urb.length, 32u);
    EXPECT_EQ(urb.descriptorType, USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(urb.descriptorIndex, 2);
    EXPECT_EQ(urb.languageId, 0x0409);
    std::vector<UCHAR> expected(64, 0);
    std::memcpy(expected.data(), "\x08\x03" "A\0B\0C\0", 8);
    EXPECT_EQ(output, expected);

    // Index 0 is refused as an invalid parameter, and `information` is reset to 0.
    EXPECT_EQ(query(110, 0, output, &information), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(query(110, 9, output, &information), STATUS_UNSUCCESSFUL);  // the device stalls
    EXPECT_EQ(information, 0u);
}

// The stripping reader at every awkward transfer length: what the device
// reports is trusted only up to the buffer, less than a header is an empty
// string, and nothing is written outside the buffer (guard bytes around it).
TEST_F(DescriptorTest, StringStripperAtAwkwardLengths) {
    // `reported` overrides the transfer length the fake device reports; nullopt keeps the real 4.
    // The descriptor is a 2-byte header plus one unit 'A'. Reported 3 leaves half a unit, giving
    // an empty string. 300 is cut to the 256-byte buffer, giving "A". A byteCount of 3 gives an
    // empty string, while 4 holds "A".
    struct Case {
        std::optional<ULONG> reported;
        ULONG byteCount;
        std::u16string text;
    };
    const Case cases[] = {
        {std::nullopt, 256, u"A"}, {0, 256, u""}, {1, 256, u""}, {2, 256, u""},
        {256, 256, u"A"},          {5, 256, u"A"}, {3, 256, u""}, {300, 256, u"A"},
        {std::nullopt, 3, u""},    {std::nullopt, 4, u"A"}, {std::nullopt, 5, u"A"},
        {std::nullopt, 1, u""},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lk(ut::fakeUsb().mutex);
            ut::fakeUsb().descriptors[USB_STRING_DESCRIPTOR_TYPE << 8 | 1] = {4, 3, 'A', 0};
            ut::fakeUsb().reportedLength = c.reported;
        }
        constexpr std::size_t kGuard = 8;
        // Eight 0x5A guard bytes on each side detect any write before or after the buffer.
        std::vector<UCHAR> memory(c.byteCount + 2 * kGuard, 0x5A);
        UCHAR* buffer = memory.data() + kGuard;
        NTSTATUS status;
        asDriver([&] {
            status = kx7utils_GetStringDescString(context()->deviceDescriptor, 1, 0x0409, context()->ownDeviceObject,
                                                  context()->lowerDeviceObject, buffer, c.byteCount);
        });
        std::string what = std::to_string(c.reported.value_or(4)) + " in " + std::to_string(c.byteCount);
        EXPECT_EQ(status, STATUS_SUCCESS) << what;
        std::u16string text;
        // Decodes little-endian UTF-16 up to the first zero unit or the end of the buffer.
        for (std::size_t i = 0; i + 1 < c.byteCount; i += 2) {
            char16_t unit = char16_t(buffer[i] | buffer[i + 1] << 8);
            if (unit == 0) break;
            text.push_back(unit);
        }
        EXPECT_EQ(text, c.text) << what;
        if (c.text.empty()) {
            EXPECT_EQ(buffer[0], 0) << what;  // not the header's length byte
        }
        for (std::size_t i = 0; i < kGuard; ++i) {
            EXPECT_EQ(memory[i], 0x5A) << what;
            EXPECT_EQ(memory[kGuard + c.byteCount + i], 0x5A) << what;
        }
    }
    // A failed fetch leaves an empty string.
    std::vector<UCHAR> buffer(16, 0x5A);
    asDriver([&] {
        EXPECT_EQ(kx7utils_GetStringDescString(nullptr, 7, 0x0409, context()->ownDeviceObject,
                                               context()->lowerDeviceObject, buffer.data(), 16),
                  STATUS_UNSUCCESSFUL);
    });
    // Both bytes zero form one zero UTF-16 unit, which is an empty string.
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0);
}

TEST_F(DescriptorTest, WalkersFindWhatFollows) {
    UCHAR* start = storeConfiguration(dfuConfiguration());
    USB_INTERFACE_DESCRIPTOR* dfu = FindInterfaceDescriptor(device(), nullptr, kAnyValue, kAnyValue, 0xFE, 0x01,
                                                            kAnyValue);
    // With every other field set to kAnyValue, class 0xFE and subclass 0x01 find the interface at
    // offset 9.
    ASSERT_EQ(reinterpret_cast<UCHAR*>(dfu), start + 9);
    EXPECT_EQ(FindInterfaceDescriptor(device(), nullptr, 0, 0, 0xFE, 0x01, 0x02), dfu);
    // Interface number 1 exists nowhere in the configuration.
    EXPECT_EQ(FindInterfaceDescriptor(device(), nullptr, 1, kAnyValue, kAnyValue, kAnyValue, kAnyValue), nullptr);
    EXPECT_EQ(FindInterfaceDescriptor(device(), start + 18, kAnyValue, kAnyValue, kAnyValue, kAnyValue, kAnyValue),
              nullptr);  // none after the start
    EXPECT_EQ(reinterpret_cast<UCHAR*>(FindDescriptor(device(), dfu, 0x21)), start + 18);
    // Searching from the interface for the interface type returns the interface itself, so
    // FindDescriptor includes its start.
    EXPECT_EQ(reinterpret_cast<UCHAR*>(FindDescriptor(device(), dfu, USB_INTERFACE_DESCRIPTOR_TYPE)), start + 9);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(FindDescriptor(device(), nullptr, USB_CONFIGURATION_DESCRIPTOR_TYPE)), start);
    EXPECT_EQ(FindDescriptor(device(), nullptr, 0x24), nullptr);
    // With a null start, NextDescriptor returns the configuration descriptor at offset 0.
    EXPECT_EQ(reinterpret_cast<UCHAR*>(NextDescriptor(device(), nullptr)), start);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(NextDescriptor(device(), start + 18)), start + 27);
    EXPECT_EQ(NextDescriptor(device(), start + 27), nullptr);  // the last
    // Offset 34 is one past the stored bytes, and start-1 is before them. With no configuration
    // stored, even `start` is invalid.
    EXPECT_FALSE(IsDescriptorValid(device(), start + 34));
    EXPECT_FALSE(IsDescriptorValid(device(), start - 1));
    EXPECT_FALSE(IsDescriptorValid(device(), nullptr));
    context()->configurationDescriptor = nullptr;
    EXPECT_FALSE(IsDescriptorValid(device(), start));
    EXPECT_EQ(NextDescriptor(device(), nullptr), nullptr);
}

TEST_F(DescriptorTest, WalkersOverMalformedConfigurations) {
    struct Case {
        const char* what;
        std::vector<UCHAR> bytes;
        std::size_t lastValid;  // offset of the last descriptor the walk reaches
        bool interfaceFound;
    };
    std::vector<UCHAR> longerThanStored = dfuConfiguration();
    longerThanStored[2] = 0xFF;  // claims 255 bytes
    longerThanStored.resize(30);  // the endpoint descriptor is cut short
    std::vector<UCHAR> zeroLength = dfuConfiguration();
    zeroLength[18] = 0;
    std::vector<UCHAR> oneLength = dfuConfiguration();
    oneLength[18] = 1;
    std::vector<UCHAR> truncatedInterface = {9, 2, 14, 0, 1, 1, 0, 0x80, 50, 5, 4, 0, 0, 0};
    std::vector<UCHAR> shortTotal = dfuConfiguration();
    shortTotal[2] = 20;  // ends inside the functional descriptor
    // Traces: 30 stored bytes cannot hold the endpoint at 27, which needs 7, so the walk ends at
    // 18. A functional length of 0 or 1, or a total of 20 that ends inside the functional
    // descriptor at 18, stops the walk at 9. For the truncated interface, a length byte of 5 fits
    // the 14 stored bytes, so the walk reaches it, yet the interface search does not return it.
    const Case cases[] = {
        {"claims more than stored", longerThanStored, 18, true},
        {"zero length", zeroLength, 9, true},
        {"length one", oneLength, 9, true},
        {"truncated interface", truncatedInterface, 9, false},
        {"total ends inside a descriptor", shortTotal, 9, true},
    };
    for (const Case& c : cases) {
        UCHAR* start = storeConfiguration(c.bytes);
        const UCHAR* last = nullptr;
        int count = 0;
        for (auto* p = NextDescriptor(device(), nullptr); p != nullptr; p = NextDescriptor(device(), p)) {
            last = reinterpret_cast<const UCHAR*>(p);
            // A walk that fails to advance would loop forever; the cap of 10 ends the test
            // instead.
            ASSERT_LT(++count, 10) << c.what;
        }
        EXPECT_EQ(last, start + c.lastValid) << c.what;
        EXPECT_EQ(FindInterfaceDescriptor(device(), nullptr, kAnyValue, kAnyValue, kAnyValue, kAnyValue, kAnyValue) !=
                      nullptr,
                  c.interfaceFound)
            << c.what;
        // In every case the endpoint at offset 27 lies beyond where the walk stops, so it is never
        // found.
        EXPECT_EQ(FindDescriptor(device(), nullptr, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr) << c.what;
    }
}

}  // namespace
