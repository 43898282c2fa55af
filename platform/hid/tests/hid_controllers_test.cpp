// The maker's HID controllers (the device-side catalogue) under the HID
// stack: each one starts, its collection appears with the capabilities its
// report descriptor gives, and an application reads its identification
// report and its axes through the stack, with a lower filter below it.
#include <fmt/format.h>

#include "devices/hid_controller.h"
#include "platform/core/le.h"
#include "platform/hid/report_descriptor.h"
#include "platform/hid/tests/hid_fixture.h"

namespace ht {
namespace {

// Runs every product in the catalogue through one test: each pass plugs one product into port 1,
// checks its attributes, capabilities and first axis through the stack, then unplugs it and
// settles so the next pass again finds exactly one collection.
class HidControllers : public HidStackFixture {};

TEST_F(HidControllers, EveryProductStartsWithItsCollection) {
    for (const devices::HidProductFacts& facts : devices::hidProducts()) {
        // The trace tags any failure with the product ID and release as four hex digits each, so a
        // failing pass names its product.
        SCOPED_TRACE(fmt::format("PID {:04X} rev {:04X}", facts.productId, facts.bcdDevice));
        auto device = std::make_shared<devices::HidController>(facts);
        auto port = plug(device);
        ASSERT_EQ(port->operation()->status(), STATUS_SUCCESS);
        // Parsing the catalogue's descriptor directly reports its own error text when the
        // descriptor itself is bad, separate from the start status above.
        auto parsed = hid::parseReportDescriptor(devices::hidReportDescriptor(facts));
        ASSERT_TRUE(parsed.descriptor) << parsed.error;

        HANDLE handle = openOnly();
        HIDD_ATTRIBUTES attributes{};
        ASSERT_TRUE(hid::HidD_GetAttributes(*process, handle, attributes).ok());
        EXPECT_EQ(attributes.VendorID, devices::kMakerVendorId);
        EXPECT_EQ(attributes.ProductID, facts.productId);
        EXPECT_EQ(attributes.VersionNumber, facts.bcdDevice);
        Bytes preparsed;
        HIDP_CAPS caps{};
        ASSERT_TRUE(hid::HidD_GetPreparsedData(*process, handle, preparsed).ok());
        ASSERT_EQ(hid::HidP_GetCaps(preparsed, caps), HIDP_STATUS_SUCCESS);
        // Usage page 0x01 with usage 0x04 is a Generic Desktop joystick, so every catalogue
        // product must declare that top-level collection.
        EXPECT_EQ(caps.UsagePage, 0x01);
        EXPECT_EQ(caps.Usage, 0x04);
        EXPECT_EQ(caps.FeatureReportByteLength, devices::kHidFeatureReportLength);

        // The first value sendAxes takes is expected back little-endian in bytes 1 and 2, after
        // byte 0; the other three values are not checked here.
        device->sendAxes(0x1234, 0x5678, 0x9ABC, 0x0003);
        Bytes report;
        ASSERT_TRUE(hid::readInputReports(*process, handle, caps.InputReportByteLength, report).ok());
        ASSERT_EQ(report.size(), caps.InputReportByteLength);
        EXPECT_EQ(core::loadLe<USHORT>(&report[1]), 0x1234);

        process->closeHandle(handle);
        // Without the unplug and settle the previous collection would remain, and openOnly in the
        // next pass would not find exactly one.
        machine.usb().unplug(port);
        machine.settle();
    }
}

TEST_F(HidControllers, IdentificationFeatureThroughAFilteredStack) {
    // The filter is registered before the plug so it is in the stack the PnP manager builds; the
    // hardware ID must match the product plugged below, 0x0405, or devicesAdded stays 0.
    filterUnder("USB\\VID_3A9C&PID_0405");
    devices::HidControllerOptions options;
    options.state.serial = 0x0102030405060708ull;
    options.state.idByte = 0x5A;
    auto device = std::make_shared<devices::HidController>(*devices::findHidProduct(0x0405), options);
    plug(device);
    EXPECT_EQ(filterRecord().devicesAdded, 1);
    HANDLE handle = openOnly();
    Bytes report(devices::kHidFeatureReportLength, 0);
    // Byte 0 of the buffer chooses the feature report, here ID 0xF2.
    report[0] = 0xF2;
    ASSERT_TRUE(hid::HidD_GetFeature(*process, handle, report).ok());
    // The ID byte comes back at offset 8 and the serial little-endian at offsets 9 to 16, so
    // report[9] holds 0x08 and report[16] holds 0x01.
    EXPECT_EQ(report[8], 0x5A);
    EXPECT_EQ(core::loadLe<std::uint64_t>(&report[9]), 0x0102030405060708ull);
    std::u16string product;
    ASSERT_TRUE(hid::HidD_GetProductString(*process, handle, product).ok());
    EXPECT_EQ(product, u"QZ Pedals");
}

TEST_F(HidControllers, ADeviceWithoutAProductStringAnswersNotFound) {
    devices::HidControllerOptions options;
    // With the product string turned off, the request gets STATUS_NOT_FOUND rather than an empty
    // success.
    options.productString = false;
    plug(std::make_shared<devices::HidController>(*devices::findHidProduct(0x0405), options));
    HANDLE handle = openOnly();
    std::u16string product;
    EXPECT_EQ(hid::HidD_GetProductString(*process, handle, product).status, STATUS_NOT_FOUND);
}

TEST_F(HidControllers, MalformedStringDescriptorsGiveEmptyOrCutStrings) {
    struct Case {
        const char* what;
        Bytes bytes;
        NTSTATUS status;
        std::u16string text;
    };
    // Each case replaces the product string descriptor. Odd length: bLength 5, type 3, then 0x41
    // 0x00 gives u"A" and the lone 0x42 is dropped. Length beyond the bytes: bLength 0xFF but only
    // four bytes arrive, so the text is what did arrive, u"A". Empty and one-byte answers fail
    // with a protocol error.
    const Case cases[] = {
        {"empty", {}, STATUS_DEVICE_PROTOCOL_ERROR, u""},
        {"one byte", {0x02}, STATUS_DEVICE_PROTOCOL_ERROR, u""},
        {"odd length", {0x05, 0x03, 0x41, 0x00, 0x42}, STATUS_SUCCESS, u"A"},
        {"length beyond the bytes", {0xFF, 0x03, 0x41, 0x00}, STATUS_SUCCESS, u"A"},
        // 256 bytes: bLength wraps to 0, and the host asked for 255 anyway.
        {"256 bytes", [] {
             Bytes bytes(256, 0x41);
             bytes[0] = 0x00;
             bytes[1] = 0x03;
             return bytes;
         }(),
         STATUS_DEVICE_PROTOCOL_ERROR, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = std::make_shared<devices::HidController>(*devices::findHidProduct(0x0405));
        auto port = plug(device);
        // iProduct is the string index the stack asks for, so this swaps exactly the product
        // string.
        device->setDescriptorBytes(USB_STRING_DESCRIPTOR_TYPE, device->deviceDescriptor().iProduct, c.bytes);
        HANDLE handle = openOnly();
        // Starting from "stale" shows that a failed request also leaves the output empty.
        std::u16string product = u"stale";
        EXPECT_EQ(hid::HidD_GetProductString(*process, handle, product).status, c.status);
        EXPECT_EQ(product, c.text);
        process->closeHandle(handle);
        machine.usb().unplug(port);
        machine.settle();
    }
}

}  // namespace
}  // namespace ht
