// The lab's HID controllers as a person runs them: plugged by the HID
// filter's product code or by product ID under the HID stack with the
// filter, shown with their collections and the filter's record, read and
// written through their collection, kept across runs with what a person
// changed, and captured so that tshark decodes their report descriptor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "platform/core/ntstatus.h"
#include "tools/lab/state_file.h"
#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(LabCommand, HidControllerPlugsUnderTheHidStackWithTheFilterAndShowsItsCollections) {
    json plugged = runJson("plug hid:24");
    EXPECT_EQ(plugged["device"]["kind"], "hid");
    EXPECT_EQ(plugged["device"]["productCode"], 24);
    EXPECT_EQ(plugged["device"]["productId"], 0xB69E);
    EXPECT_EQ(plugged["device"]["state"], "started");
    EXPECT_EQ(plugged["device"]["driver"], "HidUsb");
    EXPECT_EQ(plugged["device"]["lowerFilters"], json::array({"PelHidUsbDevLowerKVS"}));
    // A bulk product beside it keeps the bulk driver.
    json bulk = runJson("plug 3");
    EXPECT_EQ(bulk["device"]["kind"], "bulk");
    EXPECT_EQ(bulk["device"]["driver"], "qzhbulk");
    // By product ID; a rim by its own code (the rims share a product ID).
    EXPECT_EQ(runJson("plug 0x0418")["device"]["productCode"], 38);
    json rim = runJson("plug hid:34");
    EXPECT_EQ(rim["device"]["productId"], 0xB6FF);
    EXPECT_EQ(rim["device"]["revision"], 0x2001);

    json shown = runJson("show 1");
    ASSERT_EQ(shown["collections"].size(), 1u);
    const json& collection = shown["collections"][0];
    EXPECT_EQ(collection["usagePage"], 1);
    EXPECT_EQ(collection["usage"], 4);
    EXPECT_EQ(collection["inputReportByteLength"], 64);  // the rim report 0x14 is the longest
    EXPECT_EQ(collection["outputReportByteLength"], 4);
    EXPECT_EQ(collection["featureReportByteLength"], 64);
    EXPECT_EQ(collection["product"], "QZ Wheel Base Pro");
    EXPECT_EQ(collection["serialNumber"], "B69E0001");
    EXPECT_EQ(shown["hidDescriptor"]["reportDescriptorLength"], shown["reportDescriptor"]["length"]);
    const json& filter = shown["filter"];
    EXPECT_EQ(filter["present"], true);
    EXPECT_EQ(filter["caps2Source"], "filter device context");
    EXPECT_EQ(filter["capsValid"], true);
    EXPECT_EQ(filter["productCode"], 24);
    EXPECT_EQ(filter["caps2"]["productCode"], 24);
    EXPECT_EQ(filter["caps2"]["productIndex"], 2);  // code 24 writes 2
    EXPECT_EQ(filter["caps2"]["idProduct"], 0xB69E);
    EXPECT_EQ(filter["caps2"]["firmwareVersion"], 0x02070105);  // the wheel base's 0x56 answer
    EXPECT_EQ(filter["caps2"]["featureReportSize"], 64);
    EXPECT_FALSE(shown.contains("capabilityRecords"));  // the bulk driver's records are not a HID device's

    Outcome human = run("show 1");
    ASSERT_EQ(human.status, 0) << human.err;
    for (const char* line :
         {"device 1: HID product code 24 (PID 0xB69E rev 0x0200, QZ Wheel Base Pro), serial 0xB69E0001, root port 1, "
          "started (HidUsb, filter PelHidUsbDevLowerKVS)",
          "    usage page 0x0001  usage 0x0004", "    report lengths: input 64  output 4  feature 64 bytes",
          "    input reports    0x01 (9 bytes), 0x14 (64 bytes)",
          "DEVICE_CAPS2 (3592 bytes), read from the filter's device context",
          "  3336  productIndex                 2"}) {
        EXPECT_TRUE(contains(human.out, line)) << line << "\n" << human.out;
    }

    json listed = runJson("products");
    bool pluggable = false, refused = false;
    for (const json& product : listed["hidProducts"]) {
        if (product["productCode"] == 24) pluggable = product["pluggable"];
        if (product["productIds"][0] == 0xB371) refused = !product["pluggable"];
    }
    EXPECT_TRUE(pluggable);
    EXPECT_TRUE(refused);  // its product ID is the bulk driver's on the lab's machine
}

TEST_F(LabCommand, HidReadPrintsInputReportsOnTheMachinesClock) {
    ASSERT_EQ(run("plug hid:16").status, 0);
    json read = runJson("hid 1 read --count 3 --period 5");
    ASSERT_EQ(read["reports"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const json& report = read["reports"][i];
        EXPECT_EQ(report["timeNs"], (i + 1) * 5000000);  // one every period of virtual time
        const std::string bytes = report["bytes"];
        EXPECT_EQ(bytes.substr(0, 2), "01");  // input report 1: axes and buttons
        EXPECT_EQ(bytes.size(), 2u * 9);
    }
    // The axes move from one report to the next.
    EXPECT_NE(read["reports"][0]["bytes"], read["reports"][1]["bytes"]);
    EXPECT_EQ(read["timedOut"], false);

    // A controller nobody moves sends nothing: the read ends at its limit.
    Outcome still = run("hid 1 read --still --count 2 --timeout 50 --json");
    EXPECT_EQ(still.status, 2) << still.out << still.err;
    json stillJson = json::parse(still.out);
    EXPECT_EQ(stillJson["timedOut"], true);
    EXPECT_TRUE(stillJson["reports"].empty());
    Outcome human = run("hid 1 read --still --count 1 --timeout 20");
    EXPECT_TRUE(contains(human.out, "no input report within 20 ms")) << human.out;
    // The machine is left clean for the next run.
    EXPECT_EQ(runJson("hid 1 read --count 1")["reports"].size(), 1u);
}

TEST_F(LabCommand, HidFeatureReportsAndTheSerialWriteLastAcrossRuns) {
    ASSERT_EQ(run("plug hid:16 --serial 0x11223344").status, 0);
    json before = runJson("hid 1 feature get 0xF2");
    EXPECT_EQ(before["feature"]["length"], 64);
    const std::string bytes = before["feature"]["bytes"];
    EXPECT_EQ(bytes.substr(0, 2), "f2");
    EXPECT_EQ(bytes.substr(18, 16), "4433221100000000");  // the serial from byte 9, little-endian

    // The controller's serial-number write: F2 9C 3A FF, the ID byte, 8 bytes.
    json set = runJson("hid 1 feature set 0xF2 \"9C 3A FF 42 88 77 66 55 44 33 22 11\"");
    EXPECT_EQ(set["feature"]["length"], 64);
    json after = runJson("hid 1 feature get 0xF2");  // a new run, a new machine
    EXPECT_EQ(std::string(after["feature"]["bytes"]).substr(16, 18), "428877665544332211");
    json shown = runJson("show 1");
    EXPECT_EQ(shown["identification"]["serial"], 0x1122334455667788ull);
    EXPECT_EQ(shown["identification"]["idByte"], 0x42);
    EXPECT_EQ(shown["device"]["serial"], 0x11223344);  // the USB serial string stays

    // A report the device does not answer is the device's answer: status 2.
    Outcome stalled = run("hid 1 feature get 0xF4");
    EXPECT_EQ(stalled.status, 2) << stalled.out << stalled.err;
    EXPECT_TRUE(contains(stalled.out, "STATUS_")) << stalled.out;
}

TEST_F(LabCommand, HidCommandsRefuseWhatTheyCannotDoAndLoseNothing) {
    ASSERT_EQ(run("plug hid:16").status, 0);
    ASSERT_EQ(run("plug 3").status, 0);
    const std::string state = read(dir / "fsim-lab-state" / "state.json");
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case cases[] = {
        {"hid 2 read", "device 2 is not a HID controller"},
        {"hid 9 read", "no device 9 is plugged"},
        {"hid 1 read --count 0", "--count 0 is outside 1 to"},
        {"hid 1 read --timeout soon", "--timeout \"soon\" is not a number"},
        {"hid 1 feature get 256", "ID 256 is outside 0 to 255"},
        {"hid 1 feature get 0xF2 --len 0", "--len 0 is outside 1 to"},
        {"hid 1 feature set 0xF2 9G", "is not bytes in hexadecimal"},
        {"hid 1 feature set 0xF2 \"\"", "is not bytes in hexadecimal"},
        {"ioctl 1 0x222004 --out 4", "device 1 is a HID controller: \"ioctl\" works on the bulk driver's devices"},
        {"sector read 1 0 16", "device 1 is a HID controller: \"sector\""},
        {"module 1", "device 1 is a HID controller: \"module\""},
        {"plug hid:4", "cannot be plugged: product ID 0xB371 is the bulk driver's"},
        {"plug hid:99", "no HID controller has the HID product code 99"},
        {"plug hid:0x1234", "no HID controller has that product ID"},
        {"plug hid:x", "is neither a HID product code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
        EXPECT_TRUE(contains(outcome.err, c.message)) << outcome.err;
        EXPECT_EQ(read(dir / "fsim-lab-state" / "state.json"), state);
    }
    // 64 bytes after the ID do not fit a 64-byte report.
    std::string tooLong;
    for (int i = 0; i < 64; ++i) tooLong += "00";
    const Outcome outcome = run("hid 1 feature set 0xF3 " + tooLong);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(contains(outcome.err, "64 bytes do not fit the device's feature reports: at most 63")) << outcome.err;
}

TEST_F(LabCommand, CaptureOfAHidControllersStartDecodesItsReportDescriptor) {
    json plugged = runJson("plug hid:16 --capture start.pcap");
    EXPECT_GT(plugged["capture"]["records"], 0);
    json reading = runJson("hid 1 read --count 2 --capture read.pcap");
    EXPECT_GT(reading["capture"]["records"], 0);
    json feature = runJson("hid 1 feature get 0xF2 --capture feature.pcap");
    if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    auto decode = [&](const std::string& file) {
        const std::string command = fmt::format("cd '{}' && tshark -r '{}' -V > decoded.txt 2> /dev/null", dir.string(), file);
        EXPECT_EQ(std::system(command.c_str()), 0) << file;
        return read(dir / "decoded.txt");
    };
    const std::string start = decode("start.pcap");
    EXPECT_FALSE(contains(start, "Malformed")) << start;
    // The report descriptor, item by item.
    EXPECT_TRUE(contains(start, "HID Report")) << start;
    EXPECT_TRUE(contains(start, "Usage Page: Generic Desktop Controls (0x01)")) << start;
    EXPECT_TRUE(contains(start, "Report ID: 0xf2")) << start;
    const std::string reads = decode("read.pcap");
    EXPECT_TRUE(contains(reads, "URB transfer type: URB_INTERRUPT (0x01)")) << reads;
    const std::string features = decode("feature.pcap");
    EXPECT_TRUE(contains(features, "GET_REPORT")) << features;
}

// A HID controller's record comes back as written; a damaged one is refused
// with the field named.
TEST_F(LabCommand, HidRecordsInTheStateFileRoundTripAndDamagedOnesAreRefused) {
    lab::LabState state;
    state.nextDeviceId = 3;
    lab::DeviceRecord wheel;
    wheel.id = 1;
    wheel.kind = lab::DeviceKind::Hid;
    wheel.productCode = 24;
    wheel.productId = 0xB69E;
    wheel.revision = 0x0200;
    wheel.serial = 0xB69E0001;
    wheel.placement.port = 1;
    wheel.hid = lab::SavedHidState{0xFFEEDDCCBBAA9988ull, 0x42, 0x01, 1, 2, 3, 4, 5, UCHAR(13), std::nullopt};
    lab::DeviceRecord stick = wheel;
    stick.id = 2;
    stick.placement.port = 2;
    stick.serial = 0xB69E0002;  // no two controllers share a serial number
    stick.hid->wheelType.reset();
    state.devices = {wheel, stick};
    const fs::path folder = dir / "state";
    lab::writeState(folder, state);
    EXPECT_EQ(lab::readState(folder), state);

    const json saved = json::parse(read(folder / lab::kStateFileName));
    struct Case {
        const char* change;
        std::function<void(json&)> edit;
        const char* message;
    };
    const Case cases[] = {
        {"unknown kind", [](json& d) { d["kind"] = "joystick"; }, "devices[0].kind: \"joystick\" is not a device kind"},
        {"no answers", [](json& d) { d.erase("hid"); }, "devices[0]: \"hid\" is missing"},
        {"ID byte too large", [](json& d) { d["hid"]["idByte"] = 300; }, "devices[0].hid.idByte: 300 is above"},
        {"serial not a number", [](json& d) { d["hid"]["serial"] = "x"; }, "devices[0].hid.serial: expected a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        json damaged = saved;
        c.edit(damaged["devices"][0]);
        std::ofstream(folder / lab::kStateFileName) << damaged.dump();
        try {
            (void)lab::readState(folder);
            ADD_FAILURE() << "read";
        } catch (const lab::StateFileError& error) {
            EXPECT_TRUE(contains(error.what(), c.message)) << error.what();
        }
    }
    // A state whose HID record names no controller the lab knows is refused
    // by the lab, and left as it is.
    json unknown = saved;
    unknown["devices"][0]["productCode"] = 25;
    const std::string text = unknown.dump();
    fs::create_directories(dir / "fsim-lab-state");
    std::ofstream(dir / "fsim-lab-state" / lab::kStateFileName) << text;
    const Outcome outcome = run("devices");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(contains(outcome.err, "is no HID controller the lab knows")) << outcome.err;
    EXPECT_EQ(read(dir / "fsim-lab-state" / lab::kStateFileName), text);
}

TEST_F(LabCommand, TheRawChannelAnswersAnApplicationsControlCodes) {
    json plugged = runJson("plug 0x0405");
    ASSERT_EQ(plugged["device"]["kind"], "hid");
    const ULONG code = plugged["device"]["productCode"];
    ASSERT_EQ(run("plug 3").status, 0);

    // The product code, as the raw child's channel gives it.
    const Outcome product = run("raw 1 0x00222000 --out 4 --json");
    ASSERT_EQ(product.status, 0) << product.out << product.err;
    const json reply = json::parse(product.out)["reply"];
    EXPECT_EQ(reply["information"], 4);
    EXPECT_EQ(reply["output"], fmt::format("{:02X}{:02X}{:02X}{:02X}", code & 0xFF, (code >> 8) & 0xFF,
                                           (code >> 16) & 0xFF, code >> 24));
    // A code the channel does not serve is the driver's answer (exit 2).
    const Outcome unserved = run("raw 1 0x00222004 --json");
    EXPECT_EQ(unserved.status, 2) << unserved.out << unserved.err;
    EXPECT_EQ(json::parse(unserved.out)["reply"]["status"], ULONG(STATUS_NOT_IMPLEMENTED));
    // A short output buffer: refused by the driver, nothing returned.
    const Outcome shortOut = run("raw 1 0x00222000 --out 3 --json");
    EXPECT_EQ(shortOut.status, 2);
    EXPECT_EQ(json::parse(shortOut.out)["reply"]["status"], ULONG(STATUS_BUFFER_TOO_SMALL));

    // Each command its own kind of device.
    const Outcome bulk = run("raw 2 0x00222000 --out 4");
    EXPECT_EQ(bulk.status, 1);
    EXPECT_TRUE(contains(bulk.err, "not a HID controller")) << bulk.err;
}

}  // namespace
