// An independent decoder's reading of each child's descriptors: a
// capture of every unit's start (its device, configuration and report
// descriptors as the unit's HID stack asks for them, sent to the child as
// URBs) decoded by tshark. The children's URBs never reach the physical
// bus, so each answer is written as a capture record of the child's
// emulated interface (bus 9, one device number a child) through the
// machine's one capture writer, beside the parent's own traffic on bus 1.
// Each report descriptor must decode, and its declared input report and
// vendor features must have the lengths the routing cuts.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "platform/usb/bus_capture.h"
#include "qzHidFsimBus/children/child_descriptors.h"
#include "qzHidFsimBus/tests/children_fixture.h"

namespace bus_scenario {
namespace {

using devices::FsimProduct;

constexpr USHORT kChildrenBus = 9;
constexpr std::size_t kConnector1 = 16;
constexpr std::size_t kConnector2 = 32;
constexpr std::size_t kSidestickStatus = 13;

URB descriptorUrb(USHORT function, UCHAR type, Bytes& buffer) {
    URB urb{};
    auto& r = urb.UrbControlDescriptorRequest;
    r.Hdr.Length = sizeof(r);
    r.Hdr.Function = function;
    r.DescriptorType = type;
    r.TransferBuffer = buffer.data();
    r.TransferBufferLength = ULONG(buffer.size());
    return urb;
}

// Report lengths by (kind, report ID) as tshark's decoding of one frame
// declares them: the report size and count in force at each main item.
using Lengths = std::map<std::pair<char, unsigned>, unsigned>;
Lengths lengthsOf(const std::string& frame) {
    static const std::regex item(R"(^\s+(Report ID \(0x([0-9a-f]+)\)|Report Size \((\d+)\)|Report Count \((\d+)\)|Input \(|Feature \())");
    std::map<std::pair<char, unsigned>, unsigned> bits;
    unsigned id = 0, size = 0, count = 0;
    std::istringstream lines(frame);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, item)) continue;
        if (match[2].matched) id = unsigned(std::stoul(match[2], nullptr, 16));
        else if (match[3].matched) size = unsigned(std::stoul(match[3]));
        else if (match[4].matched) count = unsigned(std::stoul(match[4]));
        else bits[{line.find("Input (") != std::string::npos ? 'I' : 'F', id}] += size * count;
    }
    Lengths lengths;
    for (const auto& [key, value] : bits) lengths[key] = value / 8 + 1;  // with the ID byte
    return lengths;
}

class ChildCapture : public ChildScenario {
protected:
    // One control transfer of a child's emulated interface as a capture
    // records a device's: the setup stage, then the completion with the data.
    void recordAnswer(USHORT device, USHORT function, const Bytes& setup, ULONG status, const Bytes& data) {
        usb::CapturedTransfer transfer;
        transfer.time = machine.now();
        transfer.irpId = ++irpIds_;
        transfer.function = function;
        transfer.bus = kChildrenBus;
        transfer.device = device;
        transfer.endpoint = 0x80;
        transfer.transfer = usb::TransferType::Control;
        transfer.stage = usb::ControlStage::Setup;
        transfer.data = setup;
        machine.usb().capture().record(transfer);
        transfer.toHost = true;
        transfer.usbdStatus = status;
        transfer.stage = usb::ControlStage::Complete;
        transfer.data = data;
        machine.usb().capture().record(transfer);
    }

    // The unit's start as its HID stack asks for it, recorded.
    void captureStart(WDFDEVICE child, USHORT device) {
        struct Request {
            USHORT function;
            UCHAR type;
            UCHAR requestType;  // of the control transfer it stands for
        };
        for (const Request& request :
             {Request{URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0x80},
              Request{URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0x80},
              Request{URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 0x22, 0x81}}) {
            Bytes buffer(512, 0);
            URB urb = descriptorUrb(request.function, request.type, buffer);
            ASSERT_EQ(submit(child, urb), STATUS_SUCCESS);
            buffer.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
            // The setup packet of the GET_DESCRIPTOR the URB stands for.
            const Bytes setup = {request.requestType, 0x06, 0x00, request.type, 0x00, 0x00, 0x00, 0x02};
            recordAnswer(device, request.function, setup, ULONG(urb.UrbHeader.Status), buffer);
        }
    }

    ULONG64 irpIds_ = 0x100000;
};

TEST_F(ChildCapture, TsharkDecodesEveryChildsReportDescriptorWithTheRoutedLengths) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    const auto file = machine.sandbox() / "children.pcap";
    ASSERT_TRUE(machine.usb().capture().open(file));
    std::map<USHORT, ULONG> typeOfDevice;  // capture device number -> child type
    for (FsimProduct product : {FsimProduct::Yoke, FsimProduct::PilotSidestick, FsimProduct::CopilotSidestick}) {
        ASSERT_NE(plug(controller(product), 1), nullptr);
        for (int i = 0; i < 3; ++i) {
            if (product == FsimProduct::Yoke) {
                sendWith(1, {{kConnector1, 0x01}, {kConnector2, 0x03}});
            } else {
                sendWith(1, {{kSidestickStatus, 0x06}});
            }
        }
        forEachChild(1, [&](WDFDEVICE child) {
            const USHORT device = USHORT(typeOfDevice.size() + 1);
            typeOfDevice[device] = fsimbus::PdoGetData(child)->childType;
            captureStart(child, device);
        });
        unplug(1);
    }
    ASSERT_EQ(typeOfDevice.size(), 7u);  // every child type
    ASSERT_TRUE(machine.usb().capture().close()) << machine.usb().capture().failure();

    const auto text = machine.sandbox() / "children.txt";
    const std::string command = fmt::format("tshark -r '{}' -V > '{}' 2>&1", file.string(), text.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(text);
    std::stringstream decoded;
    decoded << in.rdbuf();
    const std::string all = decoded.str();
    EXPECT_EQ(all.find("Malformed"), std::string::npos);

    // Frame by frame: the report descriptor answers of bus 9.
    std::map<USHORT, Lengths> found;
    std::size_t at = all.find("Frame ");
    while (at != std::string::npos) {
        const std::size_t next = all.find("\nFrame ", at + 1);
        const std::string frame = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? next : next + 1;
        if (frame.find("HID Report") == std::string::npos || frame.find("URB bus id: 9") == std::string::npos) continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(frame, match, std::regex(R"(Device address: (\d+))")));
        found[USHORT(std::stoul(match[1]))] = lengthsOf(frame);
    }
    for (const auto& [device, type] : typeOfDevice) {
        SCOPED_TRACE(fmt::format("child type {}", type));
        const fsimbus::ChildUnitLayout* layout = fsimbus::FindChildUnitLayout(type);
        ASSERT_NE(layout, nullptr);
        ASSERT_EQ(found.count(device), 1u) << "no report descriptor decoded";
        const Lengths& lengths = found[device];
        EXPECT_EQ(lengths.size(), 3u);
        EXPECT_EQ((lengths.at({'I', 0x01})), layout->reportLength);
        EXPECT_EQ((lengths.at({'F', 0xF2})), 64u);
        EXPECT_EQ((lengths.at({'F', 0xF3})), 64u);
        // The slice the report is cut from lies inside the bytes the routing
        // waits for.
        EXPECT_LE(layout->packetOffset + layout->reportLength - 1, layout->minimumPacketLength);
    }
}

}  // namespace
}  // namespace bus_scenario
