// The HID stack when the device misbehaves: reads that fail are recovered by
// resetting the pipe (and given up when they keep failing), a request the
// device never answers times out, reports of the wrong length, a report
// descriptor the class cannot use, reads cancelled by the application, and
// a device with two top-level collections.
#include <fmt/format.h>

#include "platform/hid/tests/hid_fixture.h"
#include "platform/usb/urb.h"

using namespace std::chrono_literals;

namespace ht {
namespace {

class HidStackFaults : public HidStackFixture {};

// A nine-byte input report as the fixture's descriptor lays it out: ID 1, X = x, Y = 0x1000, Z =
// 0x2000 (all little-endian), then buttons 0x8001.
Bytes inputReport(UCHAR x) { return {0x01, x, 0x00, 0x10, 0x00, 0x20, 0x00, 0x01, 0x80}; }

const devices::Match kInterruptIn = devices::Match::endpointAddress(devices::HidDevice::kInterruptIn);
// Standard request 0x01 is USB CLEAR_FEATURE, sent to the endpoint recipient with the interrupt IN
// address as its index, which is how a halt is cleared.
const devices::Match kClearHalt =
    devices::Match::standard(0x01).withRecipient(devices::Recipient::Endpoint).withIndex(devices::HidDevice::kInterruptIn);

TEST_F(HidStackFaults, AStalledReadResetsThePipeAndReadingGoesOn) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    auto port = plug(device);
    HANDLE handle = openOnly();
    // Halting the endpoint makes the stack's outstanding reads fail; settle lets the recovery run
    // before anything is checked.
    device->haltEndpoint(devices::HidDevice::kInterruptIn);
    machine.settle();
    // The pipe was aborted and reset (the halt cleared on the device), and
    // the reads are waiting again.
    EXPECT_EQ(port->pipeAbortTimes().size(), 1u);
    EXPECT_FALSE(device->isHalted(devices::HidDevice::kInterruptIn));
    EXPECT_EQ(device->count(kClearHalt), 1u);
    // Back to kPendingReads outstanding reads means the stack resubmitted its full set after the
    // reset.
    EXPECT_EQ(device->pendingIn(devices::HidDevice::kInterruptIn), size_t(hid::kPendingReads));

    device->sendInput(inputReport(9));
    Bytes report;
    ASSERT_TRUE(hid::readInputReports(*process, handle, kInputLength, report).ok());
    EXPECT_EQ(report, inputReport(9));
}

TEST_F(HidStackFaults, ReadsThatKeepFailingAreGivenUp) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    // The fault is added before the plug, so every interrupt IN read fails from the very first
    // one.
    device->addFault(kInterruptIn, devices::Fault::withStatus(USBD_STATUS_DEV_NOT_RESPONDING));
    auto port = plug(device);
    // The start still succeeds: reads that fail do not fail the device.
    ASSERT_EQ(port->operation()->status(), STATUS_SUCCESS);
    // A bounded number of recoveries, then no read is outstanding.
    EXPECT_EQ(port->pipeAbortTimes().size(), size_t(hid::kMaxReadRecoveries));
    EXPECT_EQ(device->pendingIn(devices::HidDevice::kInterruptIn), 0u);
    // Each round submits kPendingReads reads: the first round plus one per recovery; with 2
    // pending reads and 3 recoveries that would be 8 reads.
    EXPECT_EQ(device->count(kInterruptIn), size_t(hid::kPendingReads * (hid::kMaxReadRecoveries + 1)));
}

TEST_F(HidStackFaults, AFeatureRequestTheDeviceNeverAnswersTimesOut) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    plug(device);
    HANDLE handle = openOnly();
    // GET_REPORT gets no answer at all, so only the stack's control timeout can end the request.
    device->addFault(devices::Match::classRequest(hid::kGetReport), devices::Fault::neverAnswer());
    Bytes report(kFeatureLength, 0);
    report[0] = 0xF2;
    const sim::Time before = machine.now();
    EXPECT_EQ(hid::HidD_GetFeature(*process, handle, report).status, STATUS_IO_TIMEOUT);
    // The elapsed time is measured on the machine's clock and equals kControlTimeoutMs exactly, so
    // the timeout runs on that clock.
    EXPECT_EQ(machine.now() - before, std::chrono::milliseconds(hid::kControlTimeoutMs));
    // A stalled one fails at once.
    device->clearFaults();
    // clearFaults drops the GET_REPORT fault before the SET_REPORT stall is added.
    device->addFault(devices::Match::classRequest(hid::kSetReport), devices::Fault::stall());
    EXPECT_FALSE(hid::HidD_SetFeature(*process, handle, report).ok());
}

TEST_F(HidStackFaults, ReportsOfTheWrongLengthOrIdAreShapedOrDropped) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    plug(device);
    HANDLE handle = openOnly();
    Bytes padded = inputReport(1);
    padded.resize(64, 0xEE);                     // padded to the packet: cut
    device->sendInput(padded);
    device->sendInput({0x01, 0x02, 0x03});       // short: dropped
    device->sendInput({0x07, 1, 2, 3, 4, 5, 6, 7, 8});  // no collection has ID 7: dropped
    device->sendInput(inputReport(2));
    machine.settle();
    Bytes reports;
    // The buffer has room for four reports (36 bytes) yet exactly two come back, 18 bytes: the
    // padded one cut to 9, the other two never in the ring.
    ASSERT_TRUE(hid::readInputReports(*process, handle, 4 * kInputLength, reports).ok());
    Bytes expected = inputReport(1);
    Bytes second = inputReport(2);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(reports, expected);
}

TEST_F(HidStackFaults, TheDeviceLeavingDuringARequestEndsEverythingInFlight) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    auto port = plug(device);
    HANDLE handle = openOnly();
    // An overlapped read is left pending so the disconnect has something in flight to end.
    auto read = process->readFileOverlapped(handle, process->allocate(kInputLength).address, kInputLength);
    // The device disconnects when it sees the GET_REPORT, so it leaves in the middle of that
    // request.
    device->addFault(devices::Match::classRequest(hid::kGetReport), devices::Fault::disconnect());
    Bytes report(kFeatureLength, 0);
    report[0] = 0xF2;
    EXPECT_FALSE(hid::HidD_GetFeature(*process, handle, report).ok());
    machine.settle();
    ASSERT_TRUE(read.done());
    EXPECT_EQ(read.result()->status, STATUS_DEVICE_NOT_CONNECTED);
    // After the removal, requests on the still-open handle fail with STATUS_DEVICE_NOT_CONNECTED
    // instead of reaching a device.
    EXPECT_EQ(hid::HidD_GetFeature(*process, handle, report).status, STATUS_DEVICE_NOT_CONNECTED);
    process->closeHandle(handle);
    machine.settle();
    // With the handle closed and the machine settled, the device node is gone.
    EXPECT_FALSE(machine.pnp().node(port->instanceId()));
}

TEST_F(HidStackFaults, AReportDescriptorTheClassCannotUseFailsTheStart) {
    auto options = joystickOptions();
    options.reportDescriptor = {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x75, 0x08};  // never closed
    auto port = plug(std::make_shared<devices::HidDevice>(options));
    EXPECT_FALSE(NT_SUCCESS(port->operation()->status()));
    auto node = machine.pnp().node(port->instanceId());
    ASSERT_TRUE(node);
    // The USB node stays, in the Failed state, and no collection child or interface path is made
    // for it.
    EXPECT_EQ(node->state, pnp::NodeState::Failed);
    EXPECT_TRUE(node->childIds.empty());
    EXPECT_TRUE(paths().empty());
}

TEST_F(HidStackFaults, CancelledAndClosedReadsEndOnce) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    plug(device);
    HANDLE handle = openOnly();
    auto cancelled = process->readFileOverlapped(handle, process->allocate(kInputLength).address, kInputLength);
    machine.settle();
    // cancel returns true because the read was still pending; the read then ends with
    // STATUS_CANCELLED.
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_EQ(cancelled.wait().status, STATUS_CANCELLED);
    // A report after the cancel waits in the ring for the next read.
    device->sendInput(inputReport(3));
    machine.settle();
    Bytes report;
    ASSERT_TRUE(hid::readInputReports(*process, handle, kInputLength, report).ok());
    EXPECT_EQ(report, inputReport(3));

    auto open = process->readFileOverlapped(handle, process->allocate(kInputLength).address, kInputLength);
    machine.settle();
    // Closing the handle ends the read still waiting on it.
    process->closeHandle(handle);
    machine.settle();
    ASSERT_TRUE(open.done());
    EXPECT_EQ(open.result()->status, STATUS_CANCELLED);
}

TEST_F(HidStackFaults, EveryOpenFileGetsEveryReport) {
    auto device = std::make_shared<devices::HidDevice>(joystickOptions());
    plug(device);
    HANDLE first = openOnly();
    HANDLE second = openOnly();
    device->sendInput(inputReport(4));
    machine.settle();
    // Each handle has its own ring, so both read the same report.
    for (HANDLE handle : {first, second}) {
        Bytes report;
        ASSERT_TRUE(hid::readInputReports(*process, handle, kInputLength, report).ok());
        EXPECT_EQ(report, inputReport(4));
    }
}

// Two top-level collections: a joystick (input ID 1) and a vendor
// collection (input ID 3, feature ID 4).
const Bytes kTwoCollections = {
    0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x30, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02, 0xC0,
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x09, 0x02, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,
    0x85, 0x04, 0x09, 0x03, 0x95, 0x07, 0xB1, 0x02, 0xC0};

TEST_F(HidStackFaults, EachTopLevelCollectionIsADeviceOfItsOwn) {
    auto options = joystickOptions();
    options.reportDescriptor = kTwoCollections;
    auto device = std::make_shared<devices::HidDevice>(options);
    auto port = plug(device);
    auto node = machine.pnp().node(port->instanceId());
    ASSERT_TRUE(node);
    ASSERT_EQ(node->childIds.size(), 2u);
    auto first = machine.pnp().node(node->childIds[0]);
    auto second = machine.pnp().node(node->childIds[1]);
    ASSERT_TRUE(first && second);
    // Each collection's second hardware ID carries a Col01 or Col02 suffix in descriptor order.
    EXPECT_EQ(first->hardwareIds[1], "HID\\VID_1209&PID_0042&Col01");
    EXPECT_EQ(second->hardwareIds[1], "HID\\VID_1209&PID_0042&Col02");
    // The third ID names the vendor collection by usage page FF00 and usage 0001.
    EXPECT_EQ(second->hardwareIds[2], "HID_DEVICE_UP:FF00_U:0001");
    EXPECT_EQ(second->description, "HID-compliant vendor-defined device");
    ASSERT_EQ(paths().size(), 2u);

    // The vendor collection: its caps, its reports only.
    HANDLE vendor = nullptr;
    // Path order is not assumed; each handle's caps tell which collection it is.
    for (const std::string& path : paths()) {
        HANDLE handle = open(path);
        Bytes preparsed;
        HIDP_CAPS caps{};
        ASSERT_TRUE(hid::HidD_GetPreparsedData(*process, handle, preparsed).ok());
        ASSERT_EQ(hid::HidP_GetCaps(preparsed, caps), HIDP_STATUS_SUCCESS);
        if (caps.UsagePage == 0xFF00) {
            // Vendor input: ID 3 plus four bytes is 5; feature: ID 4 plus seven bytes is 8. The
            // joystick side is ID 1 plus one 16-bit axis, 3 bytes, with no feature report.
            EXPECT_EQ(caps.InputReportByteLength, 5);
            EXPECT_EQ(caps.FeatureReportByteLength, 8);
            vendor = handle;
        } else {
            EXPECT_EQ(caps.InputReportByteLength, 3);
            EXPECT_EQ(caps.FeatureReportByteLength, 0);
        }
    }
    ASSERT_NE(vendor, nullptr);
    device->sendInput({0x01, 0xAA, 0xBB});
    device->sendInput({0x03, 1, 2, 3, 4});
    machine.settle();
    Bytes reports;
    // Ten bytes is room for two vendor reports, but only the ID 3 report comes back; the ID 1
    // report belongs to the joystick collection.
    ASSERT_TRUE(hid::readInputReports(*process, vendor, 10, reports).ok());
    EXPECT_EQ(reports, (Bytes{0x03, 1, 2, 3, 4}));
    // The joystick's feature ID is not the vendor collection's.
    Bytes feature(8, 0);
    feature[0] = 0x01;
    // The request fails with STATUS_INVALID_PARAMETER because ID 1 is not among the vendor
    // collection's feature IDs.
    EXPECT_EQ(hid::HidD_GetFeature(*process, vendor, feature).status, STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace ht
