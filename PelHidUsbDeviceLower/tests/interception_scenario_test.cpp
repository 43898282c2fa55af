// The URBs the stack above sends through the filter: the hidden 0xF3 vendor
// read the filter answers itself, the pipes it records from the
// select-configuration result, the rim identification reports it captures
// from interrupt reads, and everything else passed down and back untouched.
#include "PelHidUsbDeviceLower/tests/filter_fixture.h"

#include "platform/wdf/usb_pipe.h"

namespace filter_scenario {
namespace {

// A class-interface GET_REPORT for feature 0xF3 through the stack above the
// filter, on the caller's buffer.
NTSTATUS sendFeatureF3(ut::UsbTestDevice* upper, std::vector<UCHAR>& buffer, ULONG* length) {
    // The bRequest of 1 and the wValue of 0x03F3 are the HID GET_REPORT request and its feature
    // report type 3 with report ID 0xF3; the same pair is what featureF3GetReports counts at the
    // device to tell whether the filter passed the request down.
    URB urb{};
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb.UrbControlVendorClassRequest;
    r.Hdr.Length = sizeof(r);
    r.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    r.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    r.TransferBuffer = buffer.data();
    r.TransferBufferLength = ULONG(buffer.size());
    r.Request = 1;
    r.Value = 0x03F3;
    const NTSTATUS status = WdfUsbTargetDeviceSendUrbSynchronously(upper->usb, nullptr, nullptr, &urb);
    *length = r.TransferBufferLength;
    return status;
}

// Lays out the request the filter recognises in a feature 0xF3 buffer: byte 0 the report ID, byte
// 1 the index, bytes 2 and 3 the value low byte first, byte 4 the count; for example a value of
// 0x1234 becomes 0x34 then 0x12.
std::vector<UCHAR> f3Request(std::size_t size, UCHAR index, USHORT value, UCHAR count) {
    std::vector<UCHAR> buffer(size, 0);
    buffer[0] = 0xF3;
    buffer[1] = index;
    buffer[2] = UCHAR(value);
    buffer[3] = UCHAR(value >> 8);
    buffer[4] = count;
    return buffer;
}

std::size_t featureF3GetReports(HidController& model) {
    devices::Match match;
    match.requestType = devices::RequestType::Class;
    match.bRequest = 1;
    match.wValue = 0x03F3;
    return model.count(match);
}

std::shared_ptr<HidController> quadrant() {
    ControllerSetup setup;
    setup.productId = 0x040A;  // code 16 answers 0xF3 itself
    return std::make_shared<HidController>(setup);
}

// With index 7, value 0x1234 and count 5, the device sees a vendor device-to-host read (0xC0) with
// wLength 6, the count plus one. Its answer claims 200 bytes, but the caller gets 62 in byte 1 and
// only the five asked-for bytes after it.
TEST_F(FilterScenario, VendorReadThroughFeatureF3) {
    auto model = quadrant();
    std::vector<UCHAR> answer(63);
    answer[0] = 200;  // more than was asked for, and more than fits
    for (std::size_t i = 1; i < answer.size(); ++i) answer[i] = UCHAR(i);
    model->vendorReadAnswer = answer;
    model->features[0xF3] = std::vector<UCHAR>(64, 0xEE);
    ASSERT_NE(plug(model), nullptr);

    auto buffer = f3Request(64, 0x07, 0x1234, 5);
    ULONG length = 0;
    EXPECT_EQ(sendFeatureF3(upper(), buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 64u);
    ASSERT_EQ(model->vendorReads().size(), 1u);
    const USB_SETUP_PACKET setup = model->vendorReads()[0];
    EXPECT_EQ(setup.bmRequestType, 0xC0);
    EXPECT_EQ(setup.wValue, 0x1234);
    EXPECT_EQ(setup.wIndex, 0x07);
    EXPECT_EQ(setup.wLength, 6);
    EXPECT_EQ(buffer[0], 0xF3);
    EXPECT_EQ(buffer[1], 62);
    // The device sent its count byte and five bytes; the rest is zeros.
    for (int i = 0; i < 62; ++i) EXPECT_EQ(buffer[2 + i], i < 5 ? i + 1 : 0) << i;
    EXPECT_EQ(featureF3GetReports(*model), 0u);  // answered here, never passed down
}

TEST_F(FilterScenario, VendorReadCountsOutsideOneToSixtyTwoNeverReachTheDevice) {
    auto model = quadrant();
    model->vendorReadAnswer = std::vector<UCHAR>{1, 0x55};
    ASSERT_NE(plug(model), nullptr);
    // 0 and 63 sit just outside the accepted count range of 1 to 62; each is refused with the
    // buffer left byte for byte as it was.
    for (UCHAR count : {UCHAR(0), UCHAR(63)}) {
        auto buffer = f3Request(64, 0, 0, count);
        const auto before = buffer;
        ULONG length = 0;
        EXPECT_EQ(sendFeatureF3(upper(), buffer, &length), STATUS_INVALID_DEVICE_REQUEST) << int(count);
        EXPECT_EQ(buffer, before);
    }
    EXPECT_TRUE(model->vendorReads().empty());
    EXPECT_EQ(featureF3GetReports(*model), 0u);
}

TEST_F(FilterScenario, VendorReadFailureIsTheRequestsStatusWithNoData) {
    auto model = quadrant();  // no answer to 0x52: it stalls
    model->features[0xF3] = std::vector<UCHAR>(64, 0xEE);
    ASSERT_NE(plug(model), nullptr);
    auto buffer = f3Request(64, 0, 0, 4);
    const auto before = buffer;
    ULONG length = 0;
    EXPECT_FALSE(NT_SUCCESS(sendFeatureF3(upper(), buffer, &length)));
    EXPECT_EQ(buffer, before);
    // The failed vendor read was still sent once, yet the GET_REPORT never reaches the device,
    // even though the device has a feature 0xF3 report to offer.
    EXPECT_EQ(model->vendorReads().size(), 1u);
    EXPECT_EQ(featureF3GetReports(*model), 0u);
}

TEST_F(FilterScenario, OtherFeatureRequestsPassDownUnchanged) {
    {
        // A 32-byte buffer is not the convention: the device gets the GET_REPORT.
        auto model = quadrant();
        model->vendorReadAnswer = std::vector<UCHAR>{1, 0x55};
        model->features[0xF3] = std::vector<UCHAR>(32, 0xEE);
        ASSERT_NE(plug(model), nullptr);
        auto buffer = f3Request(32, 0, 0, 4);
        ULONG length = 0;
        EXPECT_EQ(sendFeatureF3(upper(), buffer, &length), STATUS_SUCCESS);
        EXPECT_EQ(length, 32u);
        // All 0xEE means the bytes came from the device's own feature report, not from a vendor
        // read.
        EXPECT_EQ(buffer, std::vector<UCHAR>(32, 0xEE));
        EXPECT_TRUE(model->vendorReads().empty());
        EXPECT_EQ(featureF3GetReports(*model), 1u);
        unplug();
    }
    {
        // A product outside the convention's set passes it down too, with
        // the device's failure.
        auto model = std::make_shared<HidController>(ControllerSetup{});  // code 4
        model->vendorReadAnswer = std::vector<UCHAR>{1, 0x55};
        ASSERT_NE(plug(model), nullptr);
        auto buffer = f3Request(64, 0, 0, 4);
        ULONG length = 0;
        // This model has no feature 0xF3 report, so the passed-down GET_REPORT fails, and that
        // failure is what the stack above gets.
        EXPECT_FALSE(NT_SUCCESS(sendFeatureF3(upper(), buffer, &length)));
        EXPECT_TRUE(model->vendorReads().empty());
        EXPECT_EQ(featureF3GetReports(*model), 1u);
    }
}

// getUsbPipes left empty means the registry value is absent and the product's default applies.
// recorded is the expected configuredPipes count, and in and out say which slots must be marked.
struct PipeCase {
    const char* name;
    USHORT productId;
    bool outEndpoint;
    bool thirdEndpoint;
    std::optional<ULONG> getUsbPipes;
    ULONG recorded;
    bool in;
    bool out;
};

TEST_F(FilterScenario, PipesRecordedFromTheSelectedConfiguration) {
    const PipeCase cases[] = {
        {"code 5, two pipes", 0xB678, true, false, std::nullopt, 2, true, true},
        {"code 5, one pipe", 0xB678, false, false, std::nullopt, 1, true, false},
        {"code 5, three pipes", 0xB678, true, true, std::nullopt, 0, false, false},
        {"code 4 by default records nothing", 0xB371, true, false, std::nullopt, 0, false, false},
        {"code 4 with GetUsbPipes", 0xB371, true, false, 1u, 2, true, true},
        {"code 5 without GetUsbPipes", 0xB678, true, false, 0u, 0, false, false},
    };
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.getUsbPipes) setParameter("GetUsbPipes", *c.getUsbPipes);
        ControllerSetup setup;
        setup.productId = c.productId;
        setup.outEndpoint = c.outEndpoint;
        setup.thirdEndpoint = c.thirdEndpoint;
        ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
        ASSERT_NE(upperDevice(), nullptr);
        pelhid::PDEVICE_EXTENSION e = extension();
        EXPECT_EQ(e->configuredPipes, c.recorded);
        EXPECT_EQ(e->inPipe.recorded, c.in ? 1 : 0);
        EXPECT_EQ(e->outPipe.recorded, c.out ? 1 : 0);
        if (c.in) {
            EXPECT_EQ(e->inPipe.usbdInfo.EndpointAddress, 0x81);
            EXPECT_EQ(e->inPipe.maximumPacketSize, 64u);
            // The recorded USBD handle is the one behind the framework pipe the stack above holds,
            // so both sides refer to the same pipe.
            EXPECT_EQ(e->inPipe.usbdHandle, WdfUsbTargetPipeWdmGetPipeHandle(upper()->interruptIn));
        }
        if (c.out) {
            EXPECT_EQ(e->outPipe.usbdHandle, WdfUsbTargetPipeWdmGetPipeHandle(upper()->interruptOut));
        }
        unplug();
        // The value is deleted after each case so a later case without getUsbPipes sees the
        // product default again.
        machine.kernel().registry().deleteValue(kParametersKey, "GetUsbPipes");
    }
}

// Byte i holds 0x30 + i, then bytes 0 to 3 are overwritten with the header and the two kind bytes.
// A captured serial can therefore be traced back to the byte positions it came from.
std::vector<UCHAR> rimReport(UCHAR kind2, UCHAR kind3, std::size_t length) {
    std::vector<UCHAR> r(length);
    for (std::size_t i = 0; i < length; ++i) r[i] = UCHAR(0x30 + i);
    r[0] = 0x14;
    r[1] = 0x20;
    r[2] = kind2;
    r[3] = kind3;
    return r;
}

// A copy is taken under the test driver's mutex, so the checks work on a snapshot of the completed
// reads.
std::vector<ut::FinishedRead> finishedReads() {
    std::lock_guard lk(ut::driver().mutex);
    return ut::driver().reads;
}

TEST_F(FilterScenario, RimIdentificationReportsCapturedOnTheirWayUp) {
    struct Case {
        const char* name;
        USHORT productId;
        USHORT bcdDevice;
        UCHAR kind2, kind3;
        // The 64-bit serial 0x3C3B3A3938373635 is bytes 5 to 12 taken low byte first, and the
        // 32-bit one 0x37363534 is bytes 4 to 7.
        ULONG64 serial;  // from the report bytes 0x30 + i
        ULONG type;
        ULONG length;
        UCHAR firstData;
    };
    const Case cases[] = {
        {"code 24, 90 03", 0xB69E, 0x0100, 0x90, 0x03, 0x3C3B3A3938373635ull, 1, 8, 0x35},
        {"code 24, 00 20", 0xB69E, 0x0100, 0x00, 0x20, 0x3C3B3A3938373635ull, 1, 8, 0x35},
        {"code 24, 00 07", 0xB69E, 0x0100, 0x00, 0x07, 0x3C3B3A3938373635ull, 1, 8, 0x35},
        {"code 24, 00 21", 0xB69E, 0x0100, 0x00, 0x21, 0x3C3B3A3938373635ull, 1, 8, 0x35},
        {"code 23, 32-bit serial", 0xB684, 0x0100, 0x90, 0x03, 0x0000000037363534ull, 0, 4, 0x34},
        {"code 26 at 0x0200, 64-bit serial", 0xB67F, 0x0200, 0x90, 0x03, 0x3C3B3A3938373635ull, 1, 8, 0x35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver is reset before each case so the single finished read checked below belongs
        // to this case.
        ut::driver().reset();
        ControllerSetup setup;
        setup.productId = c.productId;
        setup.bcdDevice = c.bcdDevice;
        auto model = std::make_shared<HidController>(setup);
        ASSERT_NE(plug(model), nullptr);
        const auto report = rimReport(c.kind2, c.kind3, 64);
        model->queueIn(0x81, report);
        ASSERT_EQ(ut::startRead(upper()->interruptIn, 64), STATUS_SUCCESS);
        machine.settle();
        auto reads = finishedReads();
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].status, STATUS_SUCCESS);
        EXPECT_EQ(reads[0].data, report);  // passed up untouched
        pelhid::PDEVICE_EXTENSION e = extension();
        // The high half of a 32-bit serial stays as it was (0 after all ones
        // of 32 bits).
        EXPECT_EQ(e->currentSerial, c.serial);
        EXPECT_EQ(caps().serialNumber, c.serial);
        EXPECT_EQ(e->deviceId.record.idType, c.type);
        EXPECT_EQ(e->deviceId.record.dataLength, c.length);
        EXPECT_EQ(e->deviceId.record.data[0], c.firstData);
        // For type 1 the record's idBytes start at byte 4 (0x34), one byte before the eight data
        // bytes that begin at byte 5 (0x35).
        if (c.type == 1) {
            EXPECT_EQ(e->deviceId.record.idBytes[0], 0x34);
        }
        unplug();
    }
}

TEST_F(FilterScenario, ShortAndOtherReportsAreNotCaptured) {
    ControllerSetup setup;
    setup.productId = 0xB69E;
    auto model = std::make_shared<HidController>(setup);
    ASSERT_NE(plug(model), nullptr);
    const ULONG64 before = extension()->currentSerial;
    const auto record = extension()->deviceId.record;
    // The first report has the right kind bytes but is only 14 bytes long. The second is full
    // length but has 0x04 as its second kind byte. Neither is captured.
    model->queueIn(0x81, rimReport(0x90, 0x03, 14));
    model->queueIn(0x81, rimReport(0x90, 0x04, 64));
    ASSERT_EQ(ut::startRead(upper()->interruptIn, 64), STATUS_SUCCESS);
    ASSERT_EQ(ut::startRead(upper()->interruptIn, 64), STATUS_SUCCESS);
    machine.settle();
    auto reads = finishedReads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].length, 14u);
    EXPECT_EQ(reads[1].length, 64u);
    EXPECT_EQ(extension()->currentSerial, before);
    // The whole record is compared byte for byte, so a partial overwrite would also be caught.
    EXPECT_EQ(std::memcmp(&extension()->deviceId.record, &record, sizeof record), 0);
}

TEST_F(FilterScenario, FailuresComeBackWithTheirOwnStatus) {
    auto model = std::make_shared<HidController>(ControllerSetup{});
    ASSERT_NE(plug(model), nullptr);
    // A halted endpoint makes the device stall the read, and the stall is expected to reach the
    // stack above with no data.
    model->haltEndpoint(0x81);
    ASSERT_EQ(ut::startRead(upper()->interruptIn, 64), STATUS_SUCCESS);
    machine.settle();
    auto reads = finishedReads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_FALSE(NT_SUCCESS(reads[0].status));
    EXPECT_EQ(reads[0].usbdStatus, USBD_STATUS_STALL_PID);
    EXPECT_EQ(reads[0].length, 0u);
}

}  // namespace
}  // namespace filter_scenario

namespace filter_scenario {
namespace {

// "GetUsbKMDFPipes": the filter selects the configuration through its own
// USB target with the stack's URB and completes the request; the stack
// above gets its pipes as usual.
TEST_F(FilterScenario, ConfigurationSelectedThroughTheFramework) {
    // With GetUsbKMDFPipes set, configuration 1 must still be selected on the device, and both
    // framework pipes must be recorded.
    setParameter("GetUsbKMDFPipes", 1);
    ControllerSetup setup;
    setup.productId = 0xB678;  // code 5
    auto model = std::make_shared<HidController>(setup);
    ASSERT_NE(plug(model), nullptr);
    ASSERT_NE(upperDevice(), nullptr);
    EXPECT_EQ(model->configuration(), 1);
    pelhid::PDEVICE_EXTENSION e = extension();
    EXPECT_EQ(e->configuredPipes, 2u);
    EXPECT_NE(e->inPipe.pipe, nullptr);
    EXPECT_NE(e->outPipe.pipe, nullptr);
    EXPECT_EQ(e->inPipe.usbdHandle, WdfUsbTargetPipeWdmGetPipeHandle(upper()->interruptIn));
    EXPECT_EQ(e->inPipe.usbdInfo.EndpointAddress, 0x81);
    // Data still moves through the pipes the stack above holds.
    model->queueIn(0x81, std::vector<UCHAR>(8, 0x42));
    ASSERT_EQ(ut::startRead(upper()->interruptIn, 64), STATUS_SUCCESS);
    machine.settle();
    // The lock stays held until the test ends, so the read list cannot change while it is being
    // checked.
    std::lock_guard lk(ut::driver().mutex);
    ASSERT_EQ(ut::driver().reads.size(), 1u);
    EXPECT_EQ(ut::driver().reads[0].data, std::vector<UCHAR>(8, 0x42));
}

}  // namespace
}  // namespace filter_scenario
