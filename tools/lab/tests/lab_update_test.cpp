// Firmware updates as a person runs them in the lab: `update` with a file
// on the host, its progress, its events and its final line, the device's
// new memory kept for the next command; and `demo`, the README's main
// command, on a fresh machine of its own.
#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "tools/fwfile/firmware_file_tool.h"
#include "tools/fwfile/module_file.h"
#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

std::vector<unsigned char> image(std::size_t length) {
    std::vector<unsigned char> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
}

// The lines of an update's bar in a log ("[###...]  40%  programming ..."),
// and the final line after them.
struct BarLine {
    int percent;
    std::string phase;
    std::string text;
};

std::vector<BarLine> barLines(const std::string& out) {
    std::vector<BarLine> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t percent = line.find("%  ");
        if (line.empty() || line[0] != '[' || percent == std::string::npos || percent < 3) continue;
        const std::size_t phaseEnd = line.find(' ', percent + 3);
        lines.push_back(BarLine{std::stoi(line.substr(percent - 3, 3)), line.substr(percent + 3, phaseEnd - percent - 3),
                                line});
    }
    return lines;
}

// The bar of the update in `out` shows at least `programmingLines` lines of
// programming, never moves by more than two tenths at once, and has one
// line at 100%, its last, with the numbers of the final line.
void expectBarMovesAndEndsOnce(const std::string& out, std::size_t programmingLines) {
    const std::vector<BarLine> bar = barLines(out);
    ASSERT_FALSE(bar.empty()) << out;
    EXPECT_GE(std::count_if(bar.begin(), bar.end(), [](const BarLine& l) { return l.phase == "programming"; }),
              std::ptrdiff_t(programmingLines))
        << out;
    for (std::size_t i = 1; i < bar.size(); ++i) {
        EXPECT_GE(bar[i].percent, bar[i - 1].percent) << bar[i].text;
        EXPECT_LE(bar[i].percent - bar[i - 1].percent, 20) << bar[i - 1].text << "\n" << bar[i].text;
    }
    EXPECT_EQ(std::count_if(bar.begin(), bar.end(), [](const BarLine& l) { return l.percent == 100; }), 1) << out;
    EXPECT_EQ(bar.back().percent, 100);
    EXPECT_EQ(bar.back().phase, "finishing");
    // "..., 10070 USB transfers, 2.719 s" is what the final line says too.
    const std::string& last = bar.back().text;
    const std::string numbers = last.substr(last.find("bytes programmed, ") + 18);
    const std::size_t final = out.find("update succeeded: ");
    ASSERT_NE(final, std::string::npos) << out;
    EXPECT_NE(out.find(numbers + " of virtual time", final), std::string::npos) << last << "\n" << out;
}

class LabUpdate : public LabCommand {
protected:
    // A firmware file in the test's folder, as the firmware-file tool makes it.
    std::string firmware(const std::string& name, const fwtool::BuildOptions& options, std::size_t imageLength) {
        const auto built = fwtool::build(image(imageLength), options);
        const auto* bytes = std::get_if<fwtool::Bytes>(&built);
        EXPECT_NE(bytes, nullptr);
        std::ofstream out(dir / name, std::ios::binary);
        if (bytes != nullptr) out.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        return name;
    }
    static fwtool::BuildOptions classicFile() {
        fwtool::BuildOptions options;
        options.family = 2;  // the open family: any classic product takes it
        options.variant = 16;
        options.processor = "X";
        return options;
    }
    static fwtool::BuildOptions code6File(const char* tag) {
        fwtool::BuildOptions options;
        options.family = 4;
        options.variant = 2;
        options.processor = tag;
        options.imageVersion = 50;
        options.startAddress = 0x2800;  // the application's start
        return options;
    }
};

TEST_F(LabUpdate, AClassicControllerTakesTheFileAndKeepsItForTheNextCommand) {
    ASSERT_EQ(run("plug 3").status, 0);
    const std::string file = firmware("app.fw", classicFile(), 1024);

    const Outcome updated = run("update 1 " + file);
    ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
    EXPECT_NE(updated.out.find("with app.fw (1152 bytes) as C:\\app.fw"), std::string::npos) << updated.out;
    // The progress, read from the device: a line per tenth, then the end.
    EXPECT_NE(updated.out.find("programming"), std::string::npos) << updated.out;
    EXPECT_NE(updated.out.find("100%  finishing   4096 of 4096 bytes programmed"), std::string::npos) << updated.out;
    EXPECT_NE(updated.out.find("IOCTL Bulk Update succeeded for device \\Device\\"), std::string::npos) << updated.out;
    EXPECT_NE(updated.out.find("Results:Code:0 status:0."), std::string::npos) << updated.out;
    // The final line is the last one.
    const std::string last = updated.out.substr(updated.out.rfind('\n', updated.out.size() - 2) + 1);
    EXPECT_EQ(last.rfind("update succeeded: result 0x0 (success), status STATUS_SUCCESS (0x00000000); 4096 bytes "
                         "programmed, ",
                         0),
              0u)
        << last;

    // The flash the update wrote is the device's in the next run: the same
    // file again programs the same bytes and the device answers as before.
    const json again = runJson("update 1 " + file);
    EXPECT_EQ(again["update"]["resultCode"], 0);
    EXPECT_EQ(again["update"]["succeeded"], true);
    EXPECT_EQ(again["update"]["programmedBytes"], 4096);
    EXPECT_FALSE(again["update"].contains("echoedBytes")) << "a classic controller echoes nothing";
    EXPECT_EQ(again["update"]["payloadBytes"], 1024);
    EXPECT_EQ(again["update"]["status"], 0);
    EXPECT_EQ(again["update"]["events"].size(), 1u);
    EXPECT_EQ(again["update"]["events"][0]["messageId"], 0x40080008u);
    EXPECT_GT(again["update"]["virtualNs"].get<std::int64_t>(), 0);
    EXPECT_EQ(again["update"]["firmwareVersionAfter"], again["device"]["firmwareVersion"]);
}

TEST_F(LabUpdate, ASecondFamilyControllerTakesItsOwnFileAndRefusesAnotherProcessorsFile) {
    ASSERT_EQ(run("plug 6").status, 0);
    const json taken = runJson("update 1 " + firmware("lm4f.fw", code6File("LM4F"), 4096));
    EXPECT_EQ(taken["update"]["resultCode"], 0x400001);
    EXPECT_EQ(taken["update"]["resultMeaning"], "success");
    EXPECT_EQ(taken["update"]["programmedBytes"], 4096);
    EXPECT_EQ(taken["update"]["echoedBytes"], 4096) << "the driver read back every echo";
    // The same file again: the device holds it already, nothing is written.
    const Outcome again = run("update 1 lm4f.fw");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("the device already held the other 4096 bytes of the image"), std::string::npos)
        << again.out;

    // The device refuses the file: the lab says why and exits with 2.
    const Outcome refused = run("update 1 " + firmware("other.fw", code6File("LPCB"), 4096));
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("update failed: result 0x40000D (wrong processor tag), status STATUS_SUCCESS"),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("UpdateDeviceFirmware failure for device \\Device\\"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("Results:Code:40000d status:c000000d."), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("already held"), std::string::npos) << "nothing is claimed of a refused file";
    const Outcome refusedJson = run("update 1 other.fw --json");
    EXPECT_EQ(refusedJson.status, 2);
    const json object = json::parse(refusedJson.out);
    EXPECT_EQ(object["update"]["resultCode"], 0x40000D);
    EXPECT_EQ(object["update"]["succeeded"], false);
    EXPECT_EQ(object["update"]["programmedBytes"], 0);
}

// A module controller's update goes to its display module: the bar follows
// the bytes the module programs, the module's version is the file's.
TEST_F(LabUpdate, AModuleControllerUpdatesItsDisplayModule) {
    ASSERT_EQ(run("plug 18").status, 0);
    auto options = std::get<fwtool::BuildOptions>(fwtool::moduleBuildOptions(18, 16, 0x0105));
    const std::string file = firmware("module.fw", options, 8192);
    const Outcome outcome = run("update 1 " + file);
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("update succeeded: result 0x400001 (success)"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("iter:0, numBytesWr:8192"), std::string::npos) << outcome.out;
    expectBarMovesAndEndsOnce(outcome.out, 4);

    // A file for the other clock is refused before the module hears of it.
    auto other = std::get<fwtool::BuildOptions>(fwtool::moduleBuildOptions(18, 32, 0x0105));
    const Outcome refused = run("update 1 " + firmware("other.fw", other, 8192));
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("result 0x40000D"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("0 bytes programmed"), std::string::npos) << refused.out;
}

TEST_F(LabUpdate, WhatCannotBeUpdatedGetsAMessage) {
    ASSERT_EQ(run("plug 3").status, 0);
    const std::string file = firmware("app.fw", classicFile(), 256);
    { std::ofstream(dir / "empty.fw"); }
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    } cases[] = {
        {"update 1 missing.fw", 1, "missing.fw is not a file that can be read"},
        {"update 1 .", 1, ". is not a file that can be read"},
        {"update 7 " + file, 1, "no device 7 is plugged"},
        {"update 1", 1, "file is required"},
        {"update", 1, "device is required"},
        // A file the driver reads and refuses is the device's answer, not
        // the lab's error.
        {"update 1 empty.fw", 2, "update failed: result 0x6 (file too small"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << c.arguments << "\n" << outcome.out << outcome.err;
        EXPECT_NE((outcome.out + outcome.err).find(c.says), std::string::npos)
            << c.arguments << "\n" << outcome.out << outcome.err;
    }
    // The state is as good as before: the device is still there.
    EXPECT_EQ(runJson("devices")["devices"].size(), 1u);
}

TEST_F(LabUpdate, TheDemoUpdatesAClassicAndASecondFamilyControllerAndADisplayModuleOnAFreshMachine) {
    const Outcome demo = run("demo");
    ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
    // The install road on a bare machine: both devices end with their drivers.
    EXPECT_NE(demo.out.find("its driver now: HidUsb over PelHidUsbDevLowerKVS"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("its driver now: PelSTDFUDev"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("== classic controller: plugged device 1: product code 1"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("== second family controller: plugged device 2: product code 6"), std::string::npos)
        << demo.out;
    EXPECT_NE(demo.out.find("update succeeded: result 0x0 (success)"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("update succeeded: result 0x400001 (success)"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("Results:Code:400001 status:0."), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("== display module: plugged device 3: product code 18"), std::string::npos) << demo.out;
    // The module's image less its fill bytes.
    EXPECT_NE(demo.out.find("Results:Code:400001 status:0, iter:0, numBytesWr:"), std::string::npos) << demo.out;
    // Each bar moves a tenth at a time and ends with one line, the end's.
    const std::size_t secondFamily = demo.out.find("== second family controller");
    ASSERT_NE(secondFamily, std::string::npos);
    const std::size_t module = demo.out.find("== display module");
    ASSERT_NE(module, std::string::npos);
    {
        SCOPED_TRACE("classic");
        expectBarMovesAndEndsOnce(demo.out.substr(0, secondFamily), 4);
    }
    {
        // A second-family device takes the image in over its programming
        // time, the echoes following: the bar shows that, not a jump.
        SCOPED_TRACE("second family");
        expectBarMovesAndEndsOnce(demo.out.substr(secondFamily, module - secondFamily), 8);
    }
    {
        SCOPED_TRACE("display module");
        expectBarMovesAndEndsOnce(demo.out.substr(module), 4);
    }
    EXPECT_NE(demo.out.find("USB records captured to fsim-lab-demo.pcap"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("s of virtual time in all"), std::string::npos) << demo.out;
    EXPECT_TRUE(fs::exists(dir / "fsim-lab-demo.pcap"));
    EXPECT_FALSE(fs::exists(dir / "fsim-lab-state")) << "the person's state is not touched";

    const json object = runJson("demo --capture other.pcap");
    ASSERT_EQ(object["updates"].size(), 3u);
    EXPECT_EQ(object["updates"][0]["resultCode"], 0);
    EXPECT_EQ(object["updates"][1]["resultCode"], 0x400001);
    EXPECT_EQ(object["updates"][2]["resultCode"], 0x400001);
    EXPECT_EQ(object["capture"]["file"], "other.pcap");
    EXPECT_GT(object["capture"]["records"].get<std::size_t>(), 0u);
    EXPECT_GT(object["virtualNs"].get<std::int64_t>(), 0);
    EXPECT_TRUE(fs::exists(dir / "other.pcap"));
}

}  // namespace
