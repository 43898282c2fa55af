// The bus capture's records, byte for byte, and a capture that tshark
// decodes as USB without complaint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/usb/bus_capture.h"

using namespace std::chrono_literals;

namespace {

// Eight bytes, so a setup record built from it is the 28-byte header plus exactly these, and its
// tail is compared back against them.
const std::vector<UCHAR> kGetDeviceDescriptor = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
// Eighteen bytes, carried by the completion of IRP 1 in the tshark test, where the decoded output
// must show a device descriptor field.
const std::vector<UCHAR> kDeviceDescriptor = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x9C,
                                              0x3A, 0x63, 0xB3, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

// Only the IRP id, direction, stage, data and time vary; device 3 and endpoint 0x80 are fixed.
// Submission and completion of one request therefore differ only in toHost, stage, data and time
// when they share an IRP id.
usb::CapturedTransfer control(ULONG64 irp, bool toHost, usb::ControlStage stage, std::vector<UCHAR> data,
                              sim::Time time) {
    usb::CapturedTransfer t;
    t.time = time;
    t.irpId = irp;
    t.function = 0x000B;  // get descriptor from device
    t.toHost = toHost;
    t.device = 3;
    t.endpoint = 0x80;
    t.transfer = usb::TransferType::Control;
    t.stage = stage;
    t.data = std::move(data);
    return t;
}

// No stage is set, so encode writes a 27-byte header with no stage byte. The type defaults to
// Bulk; the interrupt record passes Interrupt explicitly.
usb::CapturedTransfer bulk(ULONG64 irp, bool toHost, UCHAR endpoint, std::vector<UCHAR> data, sim::Time time,
                           usb::TransferType type = usb::TransferType::Bulk) {
    usb::CapturedTransfer t;
    t.time = time;
    t.irpId = irp;
    t.function = 0x0009;  // bulk or interrupt transfer
    t.toHost = toHost;
    t.device = 3;
    t.endpoint = endpoint;
    t.transfer = type;
    t.data = std::move(data);
    return t;
}

}  // namespace

TEST(BusCapture, RecordsCarryTheUsbPcapHeader) {
    auto bytes = usb::BusCapture::encode(control(0x1122334455667788ull, false, usb::ControlStage::Setup,
                                                 kGetDeviceDescriptor, 0ms));
    // A control record's header is 28 bytes: 27 plus the stage byte.
    ASSERT_EQ(bytes.size(), 28u + 8u);
    EXPECT_EQ(bytes[0], 28);                               // header length
    // The header length takes offsets 0 and 1, so the 64-bit IRP id starts at offset 2 with its
    // lowest byte, 0x88, first.
    EXPECT_EQ(bytes[2], 0x88);                             // IRP id, little-endian
    EXPECT_EQ(bytes[14], 0x0B);                            // URB function
    // toHost false encodes as 0 here; the bulk record below, with toHost true, puts 1 in the same
    // byte.
    EXPECT_EQ(bytes[16], 0);                               // submission
    EXPECT_EQ(bytes[19], 3);                               // device address
    EXPECT_EQ(bytes[21], 0x80);                            // endpoint 0, IN
    EXPECT_EQ(bytes[22], UCHAR(usb::TransferType::Control));
    EXPECT_EQ(bytes[23], 8);                               // data length
    EXPECT_EQ(bytes[27], UCHAR(usb::ControlStage::Setup));
    EXPECT_EQ(std::vector<UCHAR>(bytes.begin() + 28, bytes.end()), kGetDeviceDescriptor);

    auto in = usb::BusCapture::encode(bulk(1, true, 0x81, {1, 2, 3}, 0ms));
    EXPECT_EQ(in.size(), 27u + 3u);  // no stage byte outside control transfers
    EXPECT_EQ(in[16], 1);            // completion

    // The file header is fixed at 24 bytes, with the link type byte at offset 20.
    auto header = usb::BusCapture::fileHeader();
    EXPECT_EQ(header.size(), 24u);
    EXPECT_EQ(header[20], 249);  // link type
}

// Skips rather than fails when the shell cannot find tshark on the PATH.
TEST(BusCapture, TsharkDecodesACaptureAsUsb) {
    if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    auto dir = std::filesystem::temp_directory_path() / "fsim-capture-test";
    std::filesystem::create_directories(dir);
    auto file = dir / "start.pcap";
    {
        usb::BusCapture capture;
        ASSERT_TRUE(capture.open(file));
        // Both records of this request share IRP id 1: one submission with the setup bytes, one
        // completion with the answer.
        capture.record(control(1, false, usb::ControlStage::Setup, kGetDeviceDescriptor, 1ms));
        capture.record(control(1, true, usb::ControlStage::Complete, kDeviceDescriptor, 2ms));
        capture.record(bulk(2, false, 0x02, {0x38, 0x01, 0x02, 0x03}, 3ms));
        // A completion with no data, acknowledging the four bytes sent OUT under IRP 2.
        capture.record(bulk(2, true, 0x02, {}, 4ms));
        capture.record(bulk(3, false, 0x81, {}, 5ms));
        capture.record(bulk(3, true, 0x81, {0x38, 0, 0, 0, 0, 0, 0, 0}, 6ms));
        capture.record(bulk(4, true, 0x83, {1, 2}, 7ms, usb::TransferType::Interrupt));
        // One record for each record call.
        EXPECT_EQ(capture.recorded(), 7u);
    }
    auto out = dir / "decoded.txt";
    // -V prints every dissected field. stderr is discarded, so only the packet text reaches the
    // file that is searched.
    std::string command = "tshark -r '" + file.string() + "' -V > '" + out.string() + "' 2> /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::string decoded = text.str();
    // tshark marks a packet it cannot dissect as malformed, so the word must not appear anywhere
    // in the output.
    EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("USBPcap"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("GET DESCRIPTOR"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("idVendor"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("URB_BULK"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("URB_INTERRUPT"), std::string::npos) << decoded;
    // Removes the capture and the decoded text together.
    std::filesystem::remove_all(dir);
}
