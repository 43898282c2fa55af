// The HID stack on an emulated HID device, from plug to removal: the class
// driver configures the device through whatever sits below it, the
// collections appear with their interface, an application reads input
// reports and exchanges feature and output reports, and a surprise removal
// ends the reads in flight.
#include <fmt/format.h>

#include "platform/hid/tests/hid_fixture.h"
#include "platform/usb/urb.h"

using namespace std::chrono_literals;

namespace ht {
namespace {

class HidStack : public HidStackFixture {};

// Nine bytes as the fixture's descriptor lays them out: ID 1, X = x, Y = 0x1000, Z = 0x2000,
// buttons 0x8001, all little-endian.
Bytes inputReport(UCHAR x) { return {0x01, x, 0x00, 0x10, 0x00, 0x20, 0x00, 0x01, 0x80}; }

TEST_F(HidStack, PlugStartsTheClassDriverAndARawCollectionWithItsInterface) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    auto port = plug(device);
    ASSERT_EQ(port->operation()->status(), STATUS_SUCCESS);

    auto node = machine.pnp().node(port->instanceId());
    ASSERT_TRUE(node);
    // The USB node is served by the HID miniport, while its one child, the collection, has no
    // service of its own and still starts.
    EXPECT_EQ(node->service, hid::kUsbMiniportService);
    EXPECT_EQ(node->state, pnp::NodeState::Started);
    ASSERT_EQ(node->childIds.size(), 1u);
    auto child = machine.pnp().node(node->childIds[0]);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->state, pnp::NodeState::Started);
    EXPECT_TRUE(child->service.empty());
    // Hardware IDs go from most to least specific; REV_0123 comes from bcdDevice 0x0123 and
    // UP:0001_U:0004 from the joystick collection's usage page and usage.
    EXPECT_EQ(child->hardwareIds,
              (std::vector<std::string>{"HID\\VID_1209&PID_0042&REV_0123", "HID\\VID_1209&PID_0042",
                                        "HID_DEVICE_SYSTEM_GAME", "HID_DEVICE_UP:0001_U:0004", "HID_DEVICE"}));
    EXPECT_EQ(child->description, "HID-compliant game controller");
    ASSERT_EQ(paths().size(), 1u);
    // The interface path spells the vendor and product IDs in lower case.
    EXPECT_NE(paths()[0].find("hid#vid_1209&pid_0042"), std::string::npos) << paths()[0];

    // The device was configured and asked to report only on change.
    EXPECT_EQ(device->configuration(), 1);
    EXPECT_EQ(device->idleRate(), std::optional<UCHAR>(0));
}

TEST_F(HidStack, ApplicationSeesTheCapabilitiesAttributesAndStrings) {
    plug(std::make_shared<devices::HidDevice>(joystickOptions()));
    HANDLE handle = openOnly();

    HIDD_ATTRIBUTES attributes{};
    ASSERT_TRUE(hid::HidD_GetAttributes(*process, handle, attributes).ok());
    EXPECT_EQ(attributes.VendorID, 0x1209);
    EXPECT_EQ(attributes.ProductID, 0x0042);
    // VersionNumber carries bcdDevice as is, 0x0123.
    EXPECT_EQ(attributes.VersionNumber, 0x0123);

    Bytes preparsed;
    ASSERT_TRUE(hid::HidD_GetPreparsedData(*process, handle, preparsed).ok());
    HIDP_CAPS caps{};
    ASSERT_EQ(hid::HidP_GetCaps(preparsed, caps), HIDP_STATUS_SUCCESS);
    EXPECT_EQ(caps.UsagePage, 0x01);
    EXPECT_EQ(caps.Usage, 0x04);
    // The lengths include the report ID byte: 9 input, 4 output, 64 feature, as the descriptor's
    // sizes give.
    EXPECT_EQ(caps.InputReportByteLength, kInputLength);
    EXPECT_EQ(caps.OutputReportByteLength, kOutputLength);
    EXPECT_EQ(caps.FeatureReportByteLength, kFeatureLength);

    std::u16string text;
    ASSERT_TRUE(hid::HidD_GetProductString(*process, handle, text).ok());
    EXPECT_EQ(text, u"Test Stick");
    ASSERT_TRUE(hid::HidD_GetManufacturerString(*process, handle, text).ok());
    EXPECT_EQ(text, u"Test Maker");
    ASSERT_TRUE(hid::HidD_GetSerialNumberString(*process, handle, text).ok());
    EXPECT_EQ(text, u"SN-0042");
}

TEST_F(HidStack, ReadsTakeInputReportsAsTheDeviceSendsThem) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    plug(device);
    HANDLE handle = openOnly();

    // A read waits on the machine's clock until a report comes.
    auto pending = process->readFileOverlapped(handle, process->allocate(kInputLength).address, kInputLength);
    // With no report sent yet, 50 ms on the machine's clock pass without the read completing.
    EXPECT_FALSE(pending.waitFor(50ms));
    device->sendInput(inputReport(7));
    auto result = pending.wait();
    ASSERT_TRUE(result.ok());
    // information is the byte count the read returned: one 9-byte report.
    EXPECT_EQ(result.information, kInputLength);

    // Reports that arrive with no read waiting stay in the file's ring, in order.
    for (UCHAR x : {1, 2, 3}) device->sendInput(inputReport(x));
    // settle lets all three reports land in the ring before the first read.
    machine.settle();
    for (UCHAR x : {1, 2, 3}) {
        Bytes report;
        ASSERT_TRUE(hid::readInputReports(*process, handle, kInputLength, report).ok());
        EXPECT_EQ(report, inputReport(x));
    }
    // A read too short for one report is refused.
    Bytes report;
    EXPECT_EQ(hid::readInputReports(*process, handle, kInputLength - 1, report).status, STATUS_INVALID_BUFFER_SIZE);
}

TEST_F(HidStack, TheRingKeepsTheNewestReports) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    plug(device);
    HANDLE handle = openOnly();
    // This handle's ring is shrunk to two reports; the count reads back as 2.
    ASSERT_TRUE(hid::HidD_SetNumInputBuffers(*process, handle, 2).ok());
    ULONG count = 0;
    ASSERT_TRUE(hid::HidD_GetNumInputBuffers(*process, handle, count).ok());
    EXPECT_EQ(count, 2u);
    // A ring of one is refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(hid::HidD_SetNumInputBuffers(*process, handle, 1).status, STATUS_INVALID_PARAMETER);

    // Four reports into a ring of two: 1 and 2 are pushed out, 3 and 4 remain, oldest first.
    for (UCHAR x : {1, 2, 3, 4}) device->sendInput(inputReport(x));
    machine.settle();
    // Both kept reports in one read of two reports' length.
    Bytes reports;
    ASSERT_TRUE(hid::readInputReports(*process, handle, 2 * kInputLength, reports).ok());
    Bytes expected = inputReport(3);
    Bytes fourth = inputReport(4);
    expected.insert(expected.end(), fourth.begin(), fourth.end());
    EXPECT_EQ(reports, expected);
}

TEST_F(HidStack, FeatureAndOutputReportsReachTheDevice) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    plug(device);
    HANDLE handle = openOnly();

    Bytes answer(kFeatureLength, 0);
    answer[0] = 0xF2;
    answer[1] = 0x34;
    answer[63] = 0x99;
    // setReport preloads what the device answers to GET_REPORT for feature ID 0xF2; bytes 1 and 63
    // make a partial copy visible.
    device->setReport(devices::HidReportType::Feature, 0xF2, answer);
    Bytes report(kFeatureLength, 0);
    report[0] = 0xF2;
    ASSERT_TRUE(hid::HidD_GetFeature(*process, handle, report).ok());
    // The whole 64-byte answer, report ID included, comes back into the caller's buffer.
    EXPECT_EQ(report, answer);

    Bytes command(kFeatureLength, 0);
    command[0] = 0xF1;
    command[1] = 0x01;
    command[2] = 0x3F;
    ASSERT_TRUE(hid::HidD_SetFeature(*process, handle, command).ok());
    // The device stored the SET_REPORT data under ID 0xF1, byte for byte.
    EXPECT_EQ(device->report(devices::HidReportType::Feature, 0xF1), command);

    // A report ID the collection does not have, or a buffer shorter than
    // the feature report, never reaches the device.
    Bytes wrong(kFeatureLength, 0);
    wrong[0] = 0x07;
    EXPECT_EQ(hid::HidD_GetFeature(*process, handle, wrong).status, STATUS_INVALID_PARAMETER);
    Bytes shortReport(8, 0);
    shortReport[0] = 0xF2;
    EXPECT_EQ(hid::HidD_GetFeature(*process, handle, shortReport).status, STATUS_INVALID_PARAMETER);

    // Output reports go out on the interrupt OUT pipe.
    const Bytes output = {0x02, 0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(hid::writeOutputReport(*process, handle, output).ok());
    ASSERT_TRUE(hid::HidD_SetOutputReport(*process, handle, output).ok());
    // WriteFile and HidD_SetOutputReport each deliver one copy, so the device logs two identical
    // reports.
    EXPECT_EQ(device->outputReports(), (std::vector<Bytes>{output, output}));
}

TEST_F(HidStack, WithoutAnOutPipeOutputReportsGoAsSetReport) {
    auto options = joystickOptions();
    // The model offers no interrupt OUT endpoint.
    options.outputEndpoint = false;
    auto device = std::make_shared<devices::HidDevice>(options);
    plug(device);
    HANDLE handle = openOnly();
    const Bytes output = {0x02, 0x01, 0x02, 0x03};
    ASSERT_TRUE(hid::writeOutputReport(*process, handle, output).ok());
    EXPECT_EQ(device->outputReports(), (std::vector<Bytes>{output}));
    // wValue 0x0202 is report type 2 (output) in the high byte and report ID 2 in the low byte, as
    // HID SET_REPORT lays it out.
    EXPECT_EQ(device->count(devices::Match::classRequest(hid::kSetReport).withValue(0x0202)), 1u);
}

TEST_F(HidStack, SurpriseRemovalEndsPendingReadsOnce) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    auto port = plug(device);
    HANDLE handle = openOnly();
    // Two application reads are left pending on the handle.
    auto first = process->readFileOverlapped(handle, process->allocate(kInputLength).address, kInputLength);
    auto second = process->readFileOverlapped(handle, process->allocate(kInputLength).address, kInputLength);
    machine.settle();
    EXPECT_FALSE(first.done());
    // Separately, the stack keeps kPendingReads interrupt IN reads outstanding at the device,
    // regardless of the two application reads.
    EXPECT_EQ(device->pendingIn(devices::HidDevice::kInterruptIn), size_t(hid::kPendingReads));

    machine.usb().unplug(port);
    machine.settle();
    ASSERT_TRUE(first.done());
    ASSERT_TRUE(second.done());
    EXPECT_EQ(first.result()->status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(second.result()->status, STATUS_DEVICE_NOT_CONNECTED);
    // New reads fail at once while the handle is still open.
    Bytes report;
    EXPECT_EQ(hid::readInputReports(*process, handle, kInputLength, report).status, STATUS_DEVICE_NOT_CONNECTED);
    // The interface disappears at once, while the open handle still keeps the device node until
    // closeHandle.
    EXPECT_TRUE(paths().empty());
    process->closeHandle(handle);
    machine.settle();
    // With the handle closed and the machine settled, the node is removed and no IRP is left.
    EXPECT_FALSE(machine.pnp().node(port->instanceId()));
    EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
}

TEST_F(HidStack, ALowerFilterSeesEveryUrbTheStackSends) {
    // The filter goes under the HID stack of devices whose hardware ID matches the plugged
    // joystick's VID and PID.
    filterUnder("USB\\VID_1209&PID_0042");
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    auto port = plug(device);
    auto node = machine.pnp().node(port->instanceId());
    ASSERT_TRUE(node);
    // The filter's service name appears in the node's lower filters, and deviceAdd ran once for
    // it.
    EXPECT_EQ(node->lowerFilters, std::vector<std::string>{kFilterService});
    EXPECT_EQ(filterRecord().devicesAdded, 1);

    HANDLE handle = openOnly();
    device->sendInput(inputReport(5));
    Bytes report;
    ASSERT_TRUE(hid::readInputReports(*process, handle, kInputLength, report).ok());
    Bytes feature(kFeatureLength, 0);
    feature[0] = 0xF1;
    device->setReport(devices::HidReportType::Feature, 0xF1, feature);
    ASSERT_TRUE(hid::HidD_GetFeature(*process, handle, feature).ok());
    ASSERT_TRUE(hid::HidD_SetFeature(*process, handle, feature).ok());

    auto seen = filterRecord().snapshot();
    // count applies a predicate to the snapshot; descriptor counts GET_DESCRIPTOR URBs of one
    // function and descriptor type.
    auto count = [&](auto predicate) { return std::count_if(seen.begin(), seen.end(), predicate); };
    auto descriptor = [&](USHORT function, UCHAR type) {
        return count([&](const SeenUrb& u) { return u.function == function && u.descriptorType == type; });
    };
    // Device and configuration descriptors may be read more than once, so these are at least one;
    // the HID and report descriptors are fetched exactly once.
    EXPECT_GE(descriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE), 1);
    EXPECT_GE(descriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE), 1);
    EXPECT_EQ(descriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, hid::kHidDescriptorType), 1);
    EXPECT_EQ(descriptor(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, hid::kReportDescriptorType), 1);
    EXPECT_EQ(count([](const SeenUrb& u) { return u.function == URB_FUNCTION_SELECT_CONFIGURATION; }), 1);
    EXPECT_EQ(count([](const SeenUrb& u) {
                  // One SET_IDLE, host to device.
                  return u.function == URB_FUNCTION_CLASS_INTERFACE && u.bRequest == hid::kSetIdle && !u.in;
              }),
              1);
    EXPECT_GE(count([](const SeenUrb& u) {
                  // At least one interrupt IN transfer finished successfully with a full 9-byte
                  // report.
                  return u.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && u.in && u.completed &&
                         NT_SUCCESS(u.status) && u.transferred == kInputLength;
              }),
              1);
    EXPECT_EQ(count([](const SeenUrb& u) {
                  // GET_REPORT for the feature: wValue 0x03F1 is type 3 (feature) in the high byte
                  // and ID 0xF1 in the low byte, with length 64.
                  return u.function == URB_FUNCTION_CLASS_INTERFACE && u.bRequest == hid::kGetReport && u.in &&
                         u.wValue == 0x03F1 && u.length == kFeatureLength;
              }),
              1);
    EXPECT_EQ(count([](const SeenUrb& u) {
                  // SET_REPORT for the same feature, host to device, with the same wValue and
                  // length.
                  return u.function == URB_FUNCTION_CLASS_INTERFACE && u.bRequest == hid::kSetReport && !u.in &&
                         u.wValue == 0x03F1 && u.length == kFeatureLength;
              }),
              1);
    // Every URB that went down came back through the filter, except the
    // reads the stack keeps waiting.
    EXPECT_EQ(count([](const SeenUrb& u) { return !u.completed; }), hid::kPendingReads);

    // Removal: the waiting reads come back through the filter, and nothing
    // of the filter's is left.
    machine.usb().unplug(port);
    // Unplug and close, then settle, so the waiting reads and the handle are both finished before
    // the snapshot is taken again.
    process->closeHandle(handle);
    machine.settle();
    seen = filterRecord().snapshot();
    // Every recorded URB has now come back through returned.
    EXPECT_EQ(count([](const SeenUrb& u) { return !u.completed; }), 0);
    EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
}

}  // namespace
}  // namespace ht
