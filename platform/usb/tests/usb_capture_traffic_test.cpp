// A device's start as the bus captures it: tshark decodes the descriptor
// reads, the configuration and the bulk data without a malformed packet.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/usb/tests/usb_fixture.h"

namespace ut {
namespace {

TEST_F(UsbTest, CapturedStartDecodesWithTshark) {
    const auto file = machine.sandbox() / "start.pcap";
    // Opened before the device is plugged, so the capture is live for every request sent below.
    ASSERT_TRUE(bus().capture().open(file));
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    UCHAR buffer[64];
    URB urb{};
    buildDescriptorRequest(urb, USB_DEVICE_DESCRIPTOR_TYPE, buffer, 18);
    ASSERT_EQ(send(device->pdo(), urb), STATUS_SUCCESS);
    buildDescriptorRequest(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, buffer, sizeof buffer);
    ASSERT_EQ(send(device->pdo(), urb), STATUS_SUCCESS);
    auto [in, out] = configure(*device, *model);
    UCHAR data[4] = {0x38, 1, 2, 3};
    buildBulk(urb, out, false, data, sizeof data);
    ASSERT_EQ(send(device->pdo(), urb), STATUS_SUCCESS);
    // The answer is queued before the read is sent, so the bulk IN finds data waiting instead of
    // pending.
    model->queueIn({0x38, 0, 0, 0, 0, 0, 0, 0});
    buildBulk(urb, in, true, buffer, sizeof buffer);
    ASSERT_EQ(send(device->pdo(), urb), STATUS_SUCCESS);
    // A stalled request fails its IRP but is still recorded as a submission and a completion.
    buildVendorRequest(urb, kStallRequest, true, buffer, 4);
    ASSERT_EQ(send(device->pdo(), urb), STATUS_UNSUCCESSFUL);
    buildVendorRequest(urb, 0x10, false, data, sizeof data);
    ASSERT_EQ(send(device->pdo(), urb), STATUS_SUCCESS);
    bus().capture().close();
    // Submission and completion of each of the seven requests, and the OUT
    // control data stage.
    EXPECT_EQ(bus().capture().recorded(), 15u);

    // The record count is checked first, so it is verified even on a machine without tshark.
    if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    const auto decodedFile = machine.sandbox() / "decoded.txt";
    std::string command = "tshark -r '" + file.string() + "' -V > '" + decodedFile.string() + "' 2> /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream decodedStream(decodedFile);
    std::stringstream text;
    text << decodedStream.rdbuf();
    const std::string decoded = text.str();
    EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("GET DESCRIPTOR"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("idVendor"), std::string::npos) << decoded;
    // The configure call above sends the SELECT_CONFIGURATION, which should appear in the output
    // as this request.
    EXPECT_NE(decoded.find("SET CONFIGURATION"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("URB_BULK"), std::string::npos) << decoded;
}

}  // namespace
}  // namespace ut
