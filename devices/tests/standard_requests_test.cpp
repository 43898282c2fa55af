// The standard requests the base answers: descriptors, configuration and
// alternate settings, status and features.
#include <gtest/gtest.h>

#include "devices/class_descriptors.h"
#include "devices/tests/device_fixture.h"

using namespace devices;
using namespace devices::testing;

namespace {

// Standard-request bmRequestType values whose recipient field picks an interface (1) or an
// endpoint (2); the direction bit is left clear in both.
constexpr UCHAR kHostToInterface = 0x01;
constexpr UCHAR kHostToEndpoint = 0x02;

// The descriptor test reads these back from the answered bytes: the vendor at device-descriptor
// offsets 8 and 9, "Stick" as string 2 and the serial at string index 3.
GenericBulkOptions identity() {
    GenericBulkOptions o;
    o.vendorId = 0x3A9C;
    o.productId = 0xB363;
    o.bcdDevice = 0x0204;
    o.manufacturer = u"Maker";
    o.product = u"Stick";
    o.serial = u"SN42";
    return o;
}

// One interface with two alternate settings; only the second has an
// endpoint. Records the hooks it sees.
class AlternatesDevice : public UsbDevice {
public:
    // describe() is static, so it can build the description in the base initializer before any
    // member of this class exists.
    AlternatesDevice() : UsbDevice(describe()) {}

    // Appended in call order by the three hooks; a test compares the whole list, so any extra or
    // missing hook call shows up.
    std::vector<std::string> hooks;

protected:
    void onConfigurationChanged(UCHAR value) override { hooks.push_back("configuration " + std::to_string(value)); }
    void onInterfaceChanged(UCHAR interface, UCHAR alternate) override {
        hooks.push_back("interface " + std::to_string(interface) + "." + std::to_string(alternate));
    }
    void onPortReset() override { hooks.push_back("reset"); }

private:
    static DeviceDescription describe() {
        DeviceDescription d;
        d.device = makeDeviceDescriptor({});
        // Bit 7 is the bit every configuration sets, and bit 6 is self-powered; this is why
        // GET_STATUS to the device answers bit 0 set.
        d.configuration.bmAttributes = 0xC0;  // self-powered
        AlternateSettingDescription idle;
        AlternateSettingDescription streaming;
        streaming.alternateSetting = 1;
        // 0x82 has bit 7 set, so this is IN endpoint 2; it exists only while alternate setting 1
        // is selected.
        streaming.endpoints = {{0x82, usb::EndpointType::Interrupt, 16, 4, {}}};
        // Interface 0 lists its alternates in order: idle keeps its default number and has no
        // endpoints, streaming is setting 1.
        d.configuration.interfaces = {InterfaceDescription{0, {idle, streaming}}};
        return d;
    }
};

using StandardRequests = DeviceFixture<GenericBulkDevice>;
using AlternateSettings = DeviceFixture<AlternatesDevice>;

}  // namespace

TEST_F(StandardRequests, DescriptorsAnswerTheFirstWLengthBytes) {
    make(identity());
    const auto deviceBytes = recordBytes(device->description().device);
    const auto configuration = device->configurationDescriptor();
    // A 9-byte configuration header, one 9-byte interface and four 7-byte endpoints: 46 bytes in
    // all.
    ASSERT_EQ(configuration.size(), 9u + 9u + 4u * 7u);
    // bLength 4, type 3 (string), then language ID 0x0409 little-endian.
    const std::vector<UCHAR> languages = {4, 3, 0x09, 0x04};
    // "Stick" in UTF-16LE: 2 header bytes plus 5 characters of 2 bytes each gives the bLength of
    // 12.
    const std::vector<UCHAR> product = {12, 3, 'S', 0, 't', 0, 'i', 0, 'c', 0, 'k', 0};
    // The expected answer is the first min(n, size) bytes, so a wLength past the end gets the
    // whole descriptor and no padding.
    auto first = [](const std::vector<UCHAR>& bytes, size_t n) {
        return std::vector<UCHAR>(bytes.begin(), bytes.begin() + std::min(n, bytes.size()));
    };
    struct Case {
        const char* name;
        UCHAR type;
        UCHAR index;
        USHORT wLength;
        std::optional<std::vector<UCHAR>> answer;  // nothing: stall
    };
    const Case cases[] = {
        {"device, first 8 bytes", USB_DEVICE_DESCRIPTOR_TYPE, 0, 8, first(deviceBytes, 8)},
        {"device, more than there is", USB_DEVICE_DESCRIPTOR_TYPE, 0, 64, deviceBytes},
        {"configuration header", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, first(configuration, 9)},
        {"configuration, all", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 255, configuration},
        {"configuration, part", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 20, first(configuration, 20)},
        {"second configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 9, std::nullopt},
        {"language table", USB_STRING_DESCRIPTOR_TYPE, 0, 255, languages},
        {"product string", USB_STRING_DESCRIPTOR_TYPE, 2, 255, product},
        {"product string, 2 bytes", USB_STRING_DESCRIPTOR_TYPE, 2, 2, first(product, 2)},
        {"unknown string", USB_STRING_DESCRIPTOR_TYPE, 9, 255, std::nullopt},
        {"qualifier", USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 10,
         recordBytes(makeQualifier(device->description().device))},
        {"other-speed configuration", 0x07, 0, 255, std::nullopt},
        {"BOS", 0x0F, 0, 5, std::nullopt},
    };
    // A case with an answer must succeed with exactly those bytes; one without must stall and
    // carry no data.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto answer = send(getDescriptor(nextId(), k.type, k.index, k.wLength));
        ASSERT_TRUE(answer);
        if (k.answer) {
            EXPECT_EQ(answer->result.status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(answer->result.in, *k.answer);
        } else {
            EXPECT_EQ(answer->result.status, USBD_STATUS_STALL_PID);
            EXPECT_TRUE(answer->result.in.empty());
        }
    }
    // idVendor sits at offsets 8 and 9, low byte first.
    EXPECT_EQ(deviceBytes[8] | deviceBytes[9] << 8, 0x3A9C);
    EXPECT_EQ(deviceBytes[16], 3);  // the serial's string index
}

TEST_F(StandardRequests, AFullSpeedDeviceHasNoQualifierAndStringsCanBeLeftOut) {
    GenericBulkOptions o;
    // bcdUSB 0x0110 makes the device full speed, so its bulk endpoints take 64-byte packets.
    o.bcdUSB = 0x0110;
    o.qualifier = false;
    o.serial.clear();
    make(o);
    EXPECT_FALSE(device->highSpeed());
    auto configuration = device->configurationDescriptor();
    // Offset 18 skips the 9-byte configuration and 9-byte interface to the first endpoint; its
    // wMaxPacketSize is at 4 and 5, low byte first, giving 64.
    EXPECT_EQ(configuration[18 + 4], 64);  // the bulk IN endpoint's wMaxPacketSize
    EXPECT_EQ(configuration[18 + 5], 0);
    // Clearing the serial leaves index 0, so string 3 no longer exists and is stalled below.
    EXPECT_EQ(device->description().device.iSerialNumber, 0);
    EXPECT_TRUE(stalled(send(getDescriptor(nextId(), USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 10))));
    EXPECT_TRUE(stalled(send(getDescriptor(nextId(), USB_STRING_DESCRIPTOR_TYPE, 3, 255))));
}

TEST_F(StandardRequests, RawDescriptorAnswersReplaceTheTable) {
    // Raw bytes replace the generated answer: an empty vector is answered as empty data rather
    // than a stall, and 256 bytes are sent whole even though one bLength byte cannot hold 256.
    device->setDescriptorBytes(USB_STRING_DESCRIPTOR_TYPE, 1, {});
    device->setDescriptorBytes(USB_STRING_DESCRIPTOR_TYPE, 2, {0x02});
    device->setDescriptorBytes(USB_STRING_DESCRIPTOR_TYPE, 7, std::vector<UCHAR>(256, 0x41));
    device->setInterfaceDescriptor(0, kHidReportDescriptorType, 0, {0x05, 0x01, 0x09, 0x04});
    EXPECT_EQ(inData(send(getDescriptor(nextId(), USB_STRING_DESCRIPTOR_TYPE, 1, 255))), std::vector<UCHAR>{});
    EXPECT_EQ(inData(send(getDescriptor(nextId(), USB_STRING_DESCRIPTOR_TYPE, 2, 255))), std::vector<UCHAR>{0x02});
    EXPECT_EQ(inData(send(getDescriptor(nextId(), USB_STRING_DESCRIPTOR_TYPE, 7, 0xFFFF))).size(), 256u);
    // To the interface, not the device.
    auto report = send(controlIn(nextId(), kHostToInterface, USB_REQUEST_GET_DESCRIPTOR,
                                 USHORT(kHidReportDescriptorType << 8), 0, 64));
    // The report descriptor is registered on interface 0, so it is answered only when the
    // recipient is the interface; the same request to the device stalls.
    EXPECT_EQ(inData(report), (std::vector<UCHAR>{0x05, 0x01, 0x09, 0x04}));
    EXPECT_TRUE(stalled(send(getDescriptor(nextId(), kHidReportDescriptorType, 0, 64))));
    // Malformed configuration bytes go out as given, and the bus reads them too.
    device->setConfigurationBytes({0x09, 0x02, 0x40, 0x00, 0x01, 0x01, 0x00, 0x80});
    // The header claims a wTotalLength of 0x40 yet only 8 bytes go out, and
    // configurationDescriptor() returns the same 8.
    EXPECT_EQ(inData(send(getDescriptor(nextId(), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 255))).size(), 8u);
    EXPECT_EQ(device->configurationDescriptor().size(), 8u);
}

TEST_F(StandardRequests, ConfigurationStateFollowsSetConfiguration) {
    // GET_CONFIGURATION, device to host, one byte of data.
    auto getConfiguration = [&] {
        return inData(send(controlIn(nextId(), 0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1)));
    };
    // Before any SET_CONFIGURATION the device reports 0, unconfigured.
    EXPECT_EQ(getConfiguration(), std::vector<UCHAR>{0});
    EXPECT_TRUE(succeeded(send(setConfiguration(nextId(), 1))));
    EXPECT_EQ(device->configuration(), 1);
    EXPECT_EQ(getConfiguration(), std::vector<UCHAR>{1});
    // A value the device does not have is refused and changes nothing.
    EXPECT_TRUE(stalled(send(setConfiguration(nextId(), 2))));
    EXPECT_EQ(device->configuration(), 1);
    // Configuration 0 unconfigures the device, which also drops every alternate setting, so
    // alternateSetting(0) is empty.
    EXPECT_TRUE(succeeded(send(setConfiguration(nextId(), 0))));
    EXPECT_EQ(getConfiguration(), std::vector<UCHAR>{0});
    EXPECT_FALSE(device->alternateSetting(0));
}

TEST_F(AlternateSettings, SetInterfaceSelectsWhichEndpointsExist) {
    // The alternate goes in wValue and the interface number in wIndex.
    auto setInterface = [&](UCHAR alternate, USHORT interface = 0) {
        return send(controlOut(nextId(), kHostToInterface, USB_REQUEST_SET_INTERFACE, alternate, interface));
    };
    auto getInterface = [&](USHORT interface = 0) {
        return send(controlIn(nextId(), kHostToInterface, USB_REQUEST_GET_INTERFACE, 0, interface, 1));
    };
    // Unconfigured: no interface to ask about.
    EXPECT_TRUE(stalled(setInterface(1)));
    EXPECT_TRUE(stalled(getInterface()));

    configure();
    EXPECT_EQ(inData(getInterface()), std::vector<UCHAR>{0});
    // The endpoint is not there in alternate setting 0: nothing answers it.
    auto early = send(dataIn(nextId(), 0x82, 16, usb::EndpointType::Interrupt));
    ASSERT_TRUE(early);
    // An endpoint that does not exist in the current setting gets no answer at all rather than a
    // stall.
    EXPECT_EQ(early->result.status, USBD_STATUS_DEV_NOT_RESPONDING);

    EXPECT_TRUE(succeeded(setInterface(1)));
    EXPECT_EQ(inData(getInterface()), std::vector<UCHAR>{1});
    EXPECT_EQ(device->alternateSetting(0), 1);
    // The queued packet can be taken now that setting 1 has brought endpoint 0x82 into being.
    device->queueIn(0x82, {1, 2});
    EXPECT_EQ(inData(send(dataIn(nextId(), 0x82, 16, usb::EndpointType::Interrupt))), (std::vector<UCHAR>{1, 2}));

    // Alternate 2 and interface 1 do not exist; the stalls leave setting 1 selected.
    EXPECT_TRUE(stalled(setInterface(2)));
    EXPECT_TRUE(stalled(setInterface(0, 1)));
    EXPECT_TRUE(stalled(getInterface(1)));
    EXPECT_EQ(device->alternateSetting(0), 1);

    // A port reset unconfigures the device, counts the reset and calls the reset hook last, after
    // the configuration and interface hooks the earlier requests fired.
    device->portReset();
    EXPECT_EQ(device->configuration(), 0);
    EXPECT_FALSE(device->alternateSetting(0));
    EXPECT_EQ(device->counters().portResets, 1u);
    EXPECT_EQ(device->hooks, (std::vector<std::string>{"configuration 1", "interface 0.1", "reset"}));
}

TEST_F(AlternateSettings, StatusAndFeatures) {
    // GET_STATUS answers two bytes, low byte first.
    auto status = [&](UCHAR recipient, USHORT index) {
        return send(controlIn(nextId(), recipient, USB_REQUEST_GET_STATUS, 0, index, 2));
    };
    auto feature = [&](UCHAR request, UCHAR recipient, USHORT selector, USHORT index) {
        return send(controlOut(nextId(), recipient, request, selector, index));
    };
    // Bit 0 is self-powered, from bmAttributes 0xC0; with remote wakeup set, bit 1 joins it to
    // give 3.
    EXPECT_EQ(inData(status(0x00, 0)), (std::vector<UCHAR>{1, 0}));  // self-powered
    EXPECT_TRUE(succeeded(feature(USB_REQUEST_SET_FEATURE, 0x00, kFeatureDeviceRemoteWakeup, 0)));
    EXPECT_TRUE(device->remoteWakeupEnabled());
    EXPECT_EQ(inData(status(0x00, 0)), (std::vector<UCHAR>{3, 0}));
    EXPECT_TRUE(succeeded(feature(USB_REQUEST_CLEAR_FEATURE, 0x00, kFeatureDeviceRemoteWakeup, 0)));
    EXPECT_EQ(inData(status(0x00, 0)), (std::vector<UCHAR>{1, 0}));

    // The default pipe always has a status; the interface and its endpoint
    // only once they exist.
    EXPECT_EQ(inData(status(kHostToEndpoint, 0x00)), (std::vector<UCHAR>{0, 0}));
    // Before configuration neither the interface nor endpoint 0x82 exists, so both status requests
    // stall.
    EXPECT_TRUE(stalled(status(kHostToInterface, 0)));
    EXPECT_TRUE(stalled(status(kHostToEndpoint, 0x82)));
    configure();
    EXPECT_EQ(inData(status(kHostToInterface, 0)), (std::vector<UCHAR>{0, 0}));
    // Setting 1 brings endpoint 0x82 into being so that it can be halted below.
    EXPECT_TRUE(succeeded(send(controlOut(nextId(), kHostToInterface, USB_REQUEST_SET_INTERFACE, 1, 0))));

    // While halted, the endpoint's status bit 0 is set and its transfers stall until the halt is
    // cleared.
    EXPECT_TRUE(succeeded(feature(USB_REQUEST_SET_FEATURE, kHostToEndpoint, kFeatureEndpointHalt, 0x82)));
    EXPECT_TRUE(device->isHalted(0x82));
    EXPECT_EQ(inData(status(kHostToEndpoint, 0x82)), (std::vector<UCHAR>{1, 0}));
    EXPECT_TRUE(stalled(send(dataIn(nextId(), 0x82, 16, usb::EndpointType::Interrupt))));
    EXPECT_TRUE(succeeded(feature(USB_REQUEST_CLEAR_FEATURE, kHostToEndpoint, kFeatureEndpointHalt, 0x82)));
    EXPECT_EQ(inData(status(kHostToEndpoint, 0x82)), (std::vector<UCHAR>{0, 0}));

    // Features nobody has, and endpoints that do not exist, are refused.
    EXPECT_TRUE(stalled(feature(USB_REQUEST_SET_FEATURE, 0x00, 7, 0)));
    // 0x85 belongs to no setting, so clearing its halt is refused.
    EXPECT_TRUE(stalled(feature(USB_REQUEST_CLEAR_FEATURE, kHostToEndpoint, kFeatureEndpointHalt, 0x85)));
    // A request in the wrong direction, and one the device does not know.
    EXPECT_TRUE(stalled(send(controlOut(nextId(), 0x00, USB_REQUEST_GET_STATUS, 0, 0))));
    // SET_DESCRIPTOR is a standard request this device does not answer, so it stalls even with a
    // data stage.
    EXPECT_TRUE(stalled(send(controlOut(nextId(), 0x00, USB_REQUEST_SET_DESCRIPTOR, 0x0100, 0, {1, 2}))));
}
