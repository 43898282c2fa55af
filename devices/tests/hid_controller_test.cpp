// The maker's HID controllers as emulated devices: the identification
// answers the HID filter reads, the serial write and reboot commands, the
// rim identification reports, and the standard requests every product
// answers.
#include <gtest/gtest.h>

#include "devices/hid_controller.h"
#include "devices/tests/device_fixture.h"
#include "driverutils/axis_mode.h"
#include "platform/core/le.h"

namespace devices::testing {
namespace {

// bmRequestType values for class, vendor and standard requests in each direction, as used in the
// requests below.
constexpr UCHAR kClassIn = 0xA1, kClassOut = 0x21, kVendorIn = 0xC0, kVendorOut = 0x40, kStandardIn = 0x80;

// One controller at a time on a fake port (the fixture of the other device
// tests makes its device without arguments, which a controller has not).
class HidControllerTest : public ::testing::Test {
protected:
    // Detaching in TearDown gives the last device used in a test the same detach that use() gives
    // the one before it.
    void TearDown() override {
        if (device) device->detached();
    }
    // Looks the product up by productId and bcdDevice, and then builds it through the overload
    // below.
    void use(USHORT productId, USHORT bcdDevice = 0, HidControllerOptions options = {}) {
        const HidProductFacts* facts = findHidProduct(productId, bcdDevice);
        ASSERT_NE(facts, nullptr);
        use(*facts, std::move(options));
    }
    void use(const HidProductFacts& facts, HidControllerOptions options = {}) {
        if (device) device->detached();
        // The previous controller is detached before a new one is attached, so only one device is
        // on the port at a time.
        device = std::make_shared<HidController>(facts, std::move(options));
        device->attached(port);
        // Every test starts with configuration 1 set, so its requests go to a configured device.
        ASSERT_TRUE(succeeded(send(setConfiguration(nextId(), 1))));
    }
    std::optional<FakeHostPort::Completion> send(const usb::Transfer& t) {
        device->submit(t);
        // Returns empty when the device did not answer inside submit(), as for a read still
        // waiting for a report.
        return port.completionOf(t.id);
    }
    // Pre-increment, so the first id handed out is 1001; ids keep rising across every use() in a
    // test.
    usb::TransferId nextId() { return ++lastId_; }
    std::optional<FakeHostPort::Completion> feature(UCHAR id, USHORT length = kHidFeatureReportLength) {
        // HID GET_REPORT (0x01) with the report type in the high byte of wValue and the report id
        // in the low byte: feature report 0xF2 gives wValue 0x03F2.
        return send(controlIn(nextId(), kClassIn, 0x01, USHORT(0x0300 | id), 0, length));
    }
    std::optional<FakeHostPort::Completion> vendor(UCHAR request, USHORT value, USHORT length) {
        return send(controlIn(nextId(), kVendorIn, request, value, 0, length));
    }

    FakeHostPort port;
    std::shared_ptr<HidController> device;

private:
    usb::TransferId lastId_ = 1000;
};

TEST_F(HidControllerTest, EveryProductHasOneRowAndANameAndTheMakersVendor) {
    for (const HidProductFacts& facts : hidProducts()) {
        // Pointer equality shows each row is found by its own productId and bcdDevice; the loop
        // also checks that every product's descriptor has the maker's vendor id and a nonzero
        // iProduct.
        EXPECT_EQ(findHidProduct(facts.productId, facts.bcdDevice), &facts) << std::hex << facts.productId;
        HidController device(facts);
        EXPECT_EQ(device.deviceDescriptor().idVendor, kMakerVendorId);
        EXPECT_EQ(device.deviceDescriptor().idProduct, facts.productId);
        EXPECT_NE(device.deviceDescriptor().iProduct, 0);
    }
    EXPECT_EQ(findHidProduct(0x1234), nullptr);
}

TEST_F(HidControllerTest, FeatureF2CarriesVersionsIdByteAndSerial) {
    HidControllerOptions options;
    options.state.serial = 0x8877665544332211ull;
    options.state.idByte = 0x42;
    options.state.flags = 0x01;
    options.state.w6 = 0x0304;
    // Each field is set to a distinct value so its byte offset can be checked: byte 3 flags, bytes
    // 6-7 w6 little-endian, byte 8 the ID byte, bytes 9-16 the serial.
    use(0x0406, 0, options);
    auto answer = feature(0xF2);
    ASSERT_TRUE(succeeded(answer));
    auto bytes = inData(answer);
    ASSERT_EQ(bytes.size(), kHidFeatureReportLength);
    EXPECT_EQ(bytes[0], 0xF2);
    EXPECT_EQ(bytes[3], 0x01);
    EXPECT_EQ(core::loadLe<USHORT>(&bytes[6]), 0x0304);
    EXPECT_EQ(bytes[8], 0x42);
    EXPECT_EQ(core::loadLe<std::uint64_t>(&bytes[9]), 0x8877665544332211ull);
    // The first generation has the serial at byte 8 and no ID byte.
    use(0xB371, 0, options);
    bytes = inData(feature(0xF2));
    EXPECT_EQ(core::loadLe<std::uint64_t>(&bytes[8]), 0x8877665544332211ull);
    // Another feature ID of a product that does not answer it stalls.
    EXPECT_TRUE(stalled(feature(0xF1)));
}

TEST_F(HidControllerTest, OtherIdentificationReports) {
    HidControllerOptions options;
    options.state.w1 = 0x0A0B;
    options.state.w6 = 0x0102;
    options.state.idByte = 0x77;
    options.state.flags = 0x05;
    use(0x0418, 0, options);
    auto f1 = inData(feature(0xF1));
    ASSERT_GE(f1.size(), 4u);
    // For 0x0418, report 0xF1 carries w1 little-endian at bytes 1-2 and the ID byte at 3.
    EXPECT_EQ(core::loadLe<USHORT>(&f1[1]), 0x0A0B);
    EXPECT_EQ(f1[3], 0x77);
    // Report 0 of the device without IDs: flags at 3, version big-endian at 6-7.
    use(0xB678, 0, options);
    auto f0 = inData(feature(0x00, 63));
    ASSERT_EQ(f0.size(), 63u);
    EXPECT_EQ(f0[3], 0x05);
    // w6 = 0x0102 is stored big-endian here: 0x01 at byte 6, 0x02 at byte 7.
    EXPECT_EQ(f0[6], 0x01);
    EXPECT_EQ(f0[7], 0x02);
}

TEST_F(HidControllerTest, WheelBaseVendorRequests) {
    use(0xB696);
    auto versions = inData(vendor(0x56, 0, 8));
    ASSERT_EQ(versions.size(), 8u);
    // The version words 0x0105 and 0x0207 and the type byte 8 below come from the model itself,
    // since no options are set.
    EXPECT_EQ(core::loadLe<USHORT>(&versions[1]), 0x0105);
    EXPECT_EQ(core::loadLe<USHORT>(&versions[3]), 0x0207);
    auto type = inData(vendor(0x49, 0, 16));
    ASSERT_EQ(type.size(), 16u);
    EXPECT_EQ(type[7], 8);
    // Vendor OUT 0x53 takes the new type from wValue: 10 then reads back at byte 7 and is logged
    // once in wheelTypesSet().
    ASSERT_TRUE(succeeded(send(controlOut(nextId(), kVendorOut, 0x53, 10, 0))));
    EXPECT_EQ(inData(vendor(0x49, 0, 16))[7], 10);
    EXPECT_EQ(device->wheelTypesSet(), std::vector<USHORT>{10});
    // A stick has none of them.
    use(0xB371);
    EXPECT_TRUE(stalled(vendor(0x56, 0, 8)));
    EXPECT_TRUE(stalled(vendor(0x49, 0, 16)));
}

TEST_F(HidControllerTest, HiddenVendorReadAnswersACountThenData) {
    HidControllerOptions options;
    // Byte i of the memory holds i, so every data byte shows the address it was read from.
    for (size_t i = 0; i < options.state.vendorMemory.size(); ++i) options.state.vendorMemory[i] = UCHAR(i);
    use(0x040A, 0, options);
    auto answer = inData(vendor(0x52, 0x10, 5));
    // Request 0x52 with wValue 0x10 and length 5 gives a count byte 4 and then the memory at 0x10
    // to 0x13.
    EXPECT_EQ(answer, (std::vector<UCHAR>{4, 0x10, 0x11, 0x12, 0x13}));
    // A count larger than what is sent.
    options.state.vendorReadCount = 200;
    use(0x040A, 0, options);
    answer = inData(vendor(0x52, 0, 5));
    ASSERT_EQ(answer.size(), 5u);
    // A scripted count is sent as it is, even when it is larger than the 4 data bytes the transfer
    // carries.
    EXPECT_EQ(answer[0], 200);
    // Products without the read stall it.
    use(0x0405);
    EXPECT_TRUE(stalled(vendor(0x52, 0, 5)));
}

TEST_F(HidControllerTest, SerialWriteAndRebootCommands) {
    use(0x0405);
    std::vector<UCHAR> write(kHidFeatureReportLength, 0);
    const UCHAR head[] = {0xF2, 0x9C, 0x3A, 0xFF, 0x31, 1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(std::begin(head), std::end(head), write.begin());
    // SET_REPORT (0x09) for feature 0xF2: byte 4 becomes the ID byte, and bytes 5-12 (1 to 8)
    // become the serial read little-endian, 0x0807060504030201.
    ASSERT_TRUE(succeeded(send(controlOut(nextId(), kClassOut, 0x09, 0x03F2, 0, write))));
    EXPECT_EQ(device->state().idByte, 0x31);
    EXPECT_EQ(device->state().serial, 0x0807060504030201ull);
    auto bytes = inData(feature(0xF2));
    // The written ID byte is visible at byte 8 of the next 0xF2 read.
    EXPECT_EQ(bytes[8], 0x31);

    std::vector<UCHAR> reboot(kHidFeatureReportLength, 0);
    const UCHAR command[] = {0xF2, 0x9C, 0x3A, 0x01, 0x3F};
    std::copy(std::begin(command), std::end(command), reboot.begin());
    ASSERT_TRUE(succeeded(send(controlOut(nextId(), kClassOut, 0x09, 0x03F2, 0, reboot))));
    // This command is only counted; the device stays attached because no rebootsInto is set.
    EXPECT_EQ(device->rebootCommands(), 1);

    // A device that reboots into another leaves the bus after acknowledging.
    HidControllerOptions options;
    // The factory builds the replacement; after the reboot command sent as report 0xF1, the port
    // records one reenumeration.
    options.rebootsInto = [] { return std::make_shared<HidController>(*findHidProduct(0x0418)); };
    use(0x0418, 0, options);
    std::vector<UCHAR> f1(kHidFeatureReportLength, 0);
    f1[0] = 0xF1;
    f1[1] = 0x01;
    f1[2] = 0x3F;
    ASSERT_TRUE(succeeded(send(controlOut(nextId(), kClassOut, 0x09, 0x03F1, 0, f1))));
    EXPECT_EQ(port.reenumerations().size(), 1u);
}

TEST_F(HidControllerTest, RimIdentificationReports) {
    use(0xB696);
    device->sendRimIdentification(RimKind::Kind9003, 0x1122334455667788ull, 0x09);
    auto report = inData(send(dataIn(nextId(), HidDevice::kInterruptIn, 64, usb::EndpointType::Interrupt)));
    ASSERT_EQ(report.size(), 64u);
    EXPECT_EQ((std::vector<UCHAR>(report.begin(), report.begin() + 5)),
              (std::vector<UCHAR>{0x14, 0x20, 0x90, 0x03, 0x09}));
    EXPECT_EQ(core::loadLe<std::uint64_t>(&report[5]), 0x1122334455667788ull);
    // The compact base reports a 32-bit serial at 4-7; a short report is cut.
    use(0xB684);
    // The last argument caps the report at 14 bytes.
    device->sendRimIdentification(RimKind::Kind0021, 0xAABBCCDDull, 0, 14);
    report = inData(send(dataIn(nextId(), HidDevice::kInterruptIn, 64, usb::EndpointType::Interrupt)));
    ASSERT_EQ(report.size(), 14u);
    EXPECT_EQ(report[2], 0x00);
    // The kind is written big-endian at bytes 2-3 (0x00 then 0x21), while the serial at 4-7 is
    // little-endian.
    EXPECT_EQ(report[3], 0x21);
    EXPECT_EQ(core::loadLe<ULONG>(&report[4]), 0xAABBCCDDu);
}

TEST_F(HidControllerTest, StandardRequestsQualifierAndStrings) {
    use(0xB371);
    // Both answers fill the whole requested length: 10 bytes of qualifier and 2 of status.
    EXPECT_EQ(inData(send(getDescriptor(nextId(), USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 10))).size(), 10u);
    EXPECT_EQ(inData(send(controlIn(nextId(), kStandardIn, 0x00, 0, 0, 2))).size(), 2u);  // GET_STATUS
    // A full-speed product has no qualifier.
    use(0xB678);
    EXPECT_TRUE(stalled(send(getDescriptor(nextId(), USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 10))));
    // Without a product string the device descriptor names none.
    HidControllerOptions options;
    options.productString = false;
    use(0x0405, 0, options);
    EXPECT_EQ(device->deviceDescriptor().iProduct, 0);
    // Odd and empty string descriptors can be scripted.
    device->setDescriptorBytes(USB_STRING_DESCRIPTOR_TYPE, 1, {0x05, 0x03, 0x41, 0x00, 0x42});
    EXPECT_EQ(inData(send(getDescriptor(nextId(), USB_STRING_DESCRIPTOR_TYPE, 1, 255, 0x0409))).size(), 5u);
}

}  // namespace
}  // namespace devices::testing

namespace devices::testing {
namespace {

// Moved, the controller sends input report 1 once a period as the host
// reads, each later than the one before; stopped, a read waits.
TEST_F(HidControllerTest, MotionSendsAReportEveryPeriodWhileTheHostReads) {
    use(0x040A);
    // Every read made while motion runs is answered after one 10ms period.
    device->startMotion(std::chrono::milliseconds(10));
    auto first = send(dataIn(nextId(), HidDevice::kInterruptIn, 64, usb::EndpointType::Interrupt));
    ASSERT_TRUE(succeeded(first));
    EXPECT_EQ(first->delay, std::chrono::milliseconds(10));
    const std::vector<UCHAR> a = inData(first);
    ASSERT_EQ(a.size(), kHidAxesReportLength);
    EXPECT_EQ(a[0], 0x01);

    // Moving port time forward is what lets the axes change, so the second report differs from the
    // first.
    port.time = std::chrono::milliseconds(10);
    auto second = send(dataIn(nextId(), HidDevice::kInterruptIn, 64, usb::EndpointType::Interrupt));
    ASSERT_TRUE(succeeded(second));
    EXPECT_EQ(second->delay, std::chrono::milliseconds(10));
    EXPECT_NE(inData(second), a);  // the axes moved

    device->stopMotion();
    // After stopMotion() a read is neither answered nor dropped: it stays pending on the endpoint.
    port.time = std::chrono::milliseconds(40);
    const usb::TransferId third = nextId();
    device->submit(dataIn(third, HidDevice::kInterruptIn, 64, usb::EndpointType::Interrupt));
    EXPECT_FALSE(port.completionOf(third));
    EXPECT_EQ(device->pendingIn(HidDevice::kInterruptIn), 1u);
}

}  // namespace
}  // namespace devices::testing

namespace devices::testing {
namespace {

// The controllers with an axis mode: report 0xF1 (or the update device's
// 0xF2) read back what their switch or the host set, with the value bytes
// of driverutils/axis_mode.h; anything else is refused and changes nothing.
TEST_F(HidControllerTest, AxisModeReportsFollowTheSwitchAndTheHost) {
    for (const HidProductFacts& facts : axisModeProducts()) {
        SCOPED_TRACE(facts.productId);
        EXPECT_EQ(findAxisModeProduct(facts.productId, facts.bcdDevice), &facts);
        // The axis-mode products are in their own table: findHidProduct does not return their row.
        EXPECT_EQ(findHidProduct(facts.productId, facts.bcdDevice) == &facts, false);
        use(facts);
        const bool update = facts.axisMode == AxisModeKind::UpdateDeviceF2;
        // The update device keeps its mode in report 0xF2 at its state offset; the others read it
        // from report 0xF1 at the mode offset.
        const UCHAR id = update ? axis_mode::kStateReport : axis_mode::kModeReport;
        const unsigned at = update ? axis_mode::kStateModeOffset : axis_mode::kModeReadOffset;
        auto mode = [&] { return inData(feature(id)).at(at); };
        EXPECT_EQ(mode(), 0);
        device->switchAxisMode(1);
        EXPECT_EQ(mode(), 1);
        struct Set {
            std::vector<UCHAR> head;
            bool taken;
            UCHAR after;
        };
        // Per product, two writes are taken and one refused; the refused third write leaves the
        // mode at 1, the value set by the second. In the non-update table, the byte 0xFF reads
        // back as 1 while 0x01 is refused.
        std::vector<Set> sets = update ? std::vector<Set>{{{0xF2, 0x4F, 0x04, 0x02, 0x00}, true, 0},
                                                          {{0xF2, 0x4F, 0x04, 0x02, 0x01}, true, 1},
                                                          {{0xF2, 0x4F, 0x04, 0x02, 0x02}, false, 1}}
                                       : std::vector<Set>{{{0xF1, 0x01, 0x00, 0x00}, true, 0},
                                                          {{0xF1, 0x01, 0x00, 0xFF}, true, 1},
                                                          {{0xF1, 0x01, 0x00, 0x01}, false, 1}};
        for (const Set& set : sets) {
            std::vector<UCHAR> report(kHidFeatureReportLength, 0);
            std::copy(set.head.begin(), set.head.end(), report.begin());
            EXPECT_EQ(succeeded(send(controlOut(nextId(), kClassOut, 0x09, USHORT(0x0300 | id), 0, report))), set.taken);
            EXPECT_EQ(mode(), set.after);
        }
        // All three write attempts are recorded, including the refused one.
        EXPECT_EQ(device->axisModeSets().size(), 3u);
    }
}

TEST_F(HidControllerTest, TheUpdateDeviceStateReportCarriesItsIdentity) {
    HidControllerOptions options;
    // Distinct values for each field, so the checks below show their offsets: the type at 1-2, the
    // index at 3, the two values at 4-7, the id at 8-11, the sub-id at 12-13 and the axis mode at
    // 23.
    options.state.deviceType = 1;
    options.state.deviceIndex = 0;
    options.state.valueA = 0xA1A2;
    options.state.valueB = 0xB1B2;
    options.state.deviceId = 0xCAFE0042;
    options.state.deviceSubId = 0x0007;
    options.state.axisMode = 1;
    use(*findAxisModeProduct(0xB68D), options);
    auto bytes = inData(feature(0xF2));
    ASSERT_EQ(bytes.size(), kHidFeatureReportLength);
    EXPECT_EQ(core::loadLe<USHORT>(&bytes[1]), 1);
    EXPECT_EQ(bytes[3], 0);
    EXPECT_EQ(core::loadLe<USHORT>(&bytes[4]), 0xA1A2);
    EXPECT_EQ(core::loadLe<USHORT>(&bytes[6]), 0xB1B2);
    EXPECT_EQ(core::loadLe<ULONG>(&bytes[8]), 0xCAFE0042u);
    EXPECT_EQ(core::loadLe<USHORT>(&bytes[12]), 7);
    EXPECT_EQ(bytes[23], 1);
}

}  // namespace
}  // namespace devices::testing
