// The lab as its users run it: the built program in a fresh folder, one
// command after the other on the state it keeps there, its exit status,
// its lines for a person and its --json object for a script.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/core/ntstatus.h"
#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

// Runs the built lab one command per call through the LabCommand fixture's run and runJson, on the
// state saved under dir, and checks the exit status, the lines for a person and the --json object.
// The statuses seen here are 0 for success, 1 for the lab's own errors (bad input, a damaged
// state, a folder in use) and 2 when the driver answered with a failing status. Within a test,
// each command depends on what the earlier ones saved. Device numbers, ports and default serials
// all come from previous runs, so the order of commands matters.
TEST_F(LabCommand, PlugShowAndUnplugAcrossRuns) {
    Outcome plugged = run("plug 3");
    ASSERT_EQ(plugged.status, 0) << plugged.out << plugged.err;
    // The first device gets number 1 and root port 1. Its default serial is the product ID shifted
    // up 16 bits plus the device number, 0xB3630001.
    EXPECT_NE(plugged.out.find("plugged device 1: product code 3 (PID 0xB363, classic), serial 0xB3630001, root port 1"),
              std::string::npos)
        << plugged.out;
    // Without --state, the state lives in fsim-lab-state under the working folder.
    EXPECT_TRUE(fs::exists(dir / "fsim-lab-state" / "state.json"));  // the default state folder

    // A hex product ID is resolved to code 6, and the given serial replaces the default one.
    json second = runJson("plug 0xB663 --serial 0x11223344");
    EXPECT_EQ(second["device"]["id"], 2);
    EXPECT_EQ(second["device"]["productCode"], 6);
    EXPECT_EQ(second["device"]["productId"], 0xB663);
    EXPECT_EQ(second["device"]["serial"], 0x11223344);
    EXPECT_EQ(second["device"]["port"], 2);
    EXPECT_EQ(second["device"]["family"], "second family");

    json listed = runJson("devices");
    ASSERT_EQ(listed["devices"].size(), 2u);
    EXPECT_EQ(listed["devices"][0]["serial"], 0xB3630001u);
    EXPECT_EQ(listed["devices"][0]["firmwareVersion"], 0x0100);
    EXPECT_EQ(listed["devices"][1]["instanceId"], second["device"]["instanceId"]);

    // By serial number; the records decoded field by field.
    json shown = runJson("show 0x11223344");
    // show also finds a device by its serial number.
    EXPECT_EQ(shown["device"]["id"], 2);
    EXPECT_EQ(shown["serialString"], "11223344");
    // The hardware ID carries the vendor ID, the product ID and the firmware version 0x0100 as
    // REV_0100.
    EXPECT_EQ(shown["pnp"]["hardwareIds"][0], "USB\\VID_3A9C&PID_B663&REV_0100");
    EXPECT_EQ(shown["deviceDescriptor"]["idProduct"], 0xB663);
    ASSERT_EQ(shown["interfaces"].size(), 1u);
    EXPECT_EQ(shown["interfaces"][0]["endpoints"][0]["type"], "bulk");
    const json& caps = shown["capabilityRecords"];
    EXPECT_EQ(caps["source"], "driver");  // the started driver's own records
    // The basic record is 848 bytes, as the driver's read of it reports below.
    EXPECT_EQ(caps["basic"]["size"], 848);
    EXPECT_EQ(caps["basic"]["productCode"], 6);
    EXPECT_EQ(caps["basic"]["appStartAddress"], 0x2800);
    EXPECT_EQ(caps["basic"]["answerLength"], 64);  // the bulk IN pipe's packet size, for this family
    EXPECT_EQ(caps["basic"]["interfaceGuid"], "{E16C6003-9217-0626-43B0-757C9EA47E53}");
    EXPECT_FALSE(caps["basic"].contains("extendedCaps"));  // kernel pointers are not shown
    EXPECT_EQ(caps["extended"]["firmwareVersionAddress64"], 0x1FBF8);
    EXPECT_EQ(caps["extended"]["unlockHandshake"], 8);
    // Code 6 has no extra MCU entries, so the list is empty.
    EXPECT_TRUE(caps["mcu"].empty());
    EXPECT_EQ(caps["module"]["moduleServiceEnabled"], 0);
    // Only codes 24, 25 and 31 have a caps2 record, as the products test checks.
    EXPECT_FALSE(caps.contains("caps2"));

    Outcome human = run("show 1");
    EXPECT_EQ(human.status, 0) << human.err;
    // Device 1 is the classic code 3. Its appStartAddress of 0x1000 and answerLength of 12 differ
    // from code 6's 0x2800 and 64. Each line shows the offset, the name, then the value in hex
    // with the decimal in parentheses.
    for (const char* line : {"BASIC_DEVICE_CAPS (848 bytes)", "   576  appStartAddress              0x1000 (4096)",
                             "   568  flashMaxTransfer             8", "   712  answerLength                 0xC (12)",
                             "EXTENDED_DEVICE_CAPS (2504 bytes)", "BT_MODULE_CAPS (80 bytes)",
                             "endpoint 0x81 bulk      IN    64 bytes", "bootloader 0x0105  firmware 0x0100"}) {
        EXPECT_NE(human.out.find(line), std::string::npos) << line << "\n" << human.out;
    }

    json unplugged = runJson("unplug 1");
    EXPECT_EQ(unplugged["device"]["id"], 1);
    listed = runJson("devices");
    ASSERT_EQ(listed["devices"].size(), 1u);
    EXPECT_EQ(listed["devices"][0]["id"], 2);
    // A new device takes the free port and the next number.
    json third = runJson("plug 24");
    EXPECT_EQ(third["device"]["id"], 3);
    EXPECT_EQ(third["device"]["port"], 1);
    // Code 24 is a caps2 product, so show adds that record. Its flash starts at 0x14000000.
    json caps2 = runJson("show 3")["capabilityRecords"];
    ASSERT_TRUE(caps2.contains("caps2"));
    EXPECT_EQ(caps2["caps2"]["version"], 2);
    EXPECT_EQ(caps2["caps2"]["idProduct"], 0xDFFF);
    EXPECT_EQ(caps2["basic"]["flashStartAddress"], 0x14000000);
}

// One raw control code each, on a classic and a second-family device: the
// status, the information count and the bytes the driver returned.
TEST_F(LabCommand, IoctlSendsOneCodeAndShowsTheDriversAnswer) {
    // Device 1 is classic with a known serial, and device 2 is code 6.
    ASSERT_EQ(run("plug 3 --serial 0x11223344").status, 0);
    ASSERT_EQ(run("plug 6").status, 0);
    struct Case {
        const char* arguments;
        int exitStatus;
        NTSTATUS status;
        const char* statusName;
        unsigned information;
        const char* output;
    };
    // Outputs are the reply's bytes in hex. 0x222004 returns the product code as a 4-byte
    // little-endian value (3 gives 03000000). 0x222020 returns serial 0x11223344 as 44332211.
    // 0x22200C takes a 4-byte processor index.
    const Case cases[] = {
        {"ioctl 1 0x222004 --out 4", 0, STATUS_SUCCESS, "STATUS_SUCCESS", 4, "03000000"},
        {"ioctl 2 2236420 --out 4", 0, STATUS_SUCCESS, "STATUS_SUCCESS", 4, "06000000"},  // the code in decimal
        // A short output: refused, and nothing comes back.
        {"ioctl 1 0x222004 --out 2", 2, STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL", 0, ""},
        {"ioctl 1 0x222020 --out 4", 0, STATUS_SUCCESS, "STATUS_SUCCESS", 4, "44332211"},  // the serial number
        // The input: processor 0's bootloader version, and processor 1, which
        // only the two-processor product has.
        {"ioctl 1 0x22200C --in 00000000 --out 4", 0, STATUS_SUCCESS, "STATUS_SUCCESS", 4, "05010000"},
        {"ioctl 1 0x22200C --in '01 00 00 00' --out 4", 2, STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER", 0, ""},
        {"ioctl 2 0x123456", 2, STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST", 0, ""},
        // A request the driver keeps until a packet comes: cancelled.
        {"ioctl 2 0x222050 --out 64", 2, STATUS_CANCELLED, "STATUS_CANCELLED", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // With --json, even a failing driver status yields a parseable object on standard output.
        const Outcome outcome = run(std::string(c.arguments) + " --json");
        EXPECT_EQ(outcome.status, c.exitStatus) << outcome.out << outcome.err;
        const json object = json::parse(outcome.out);
        EXPECT_EQ(object["command"], "ioctl");
        EXPECT_EQ(object["status"], c.exitStatus);
        // The NTSTATUS is reported as an unsigned number, so it is compared as ULONG.
        EXPECT_EQ(object["reply"]["status"], ULONG(c.status));
        EXPECT_EQ(object["reply"]["statusName"], c.statusName);
        EXPECT_EQ(object["reply"]["information"], c.information);
        EXPECT_EQ(object["reply"]["output"], c.output);
        // A failing driver status is a reply, not a lab error, so the object has no "error".
        EXPECT_FALSE(object.contains("error"));
    }
    // outputLength echoes the 8 bytes requested, while the reply's output holds only the
    // information count of bytes.
    const json named = runJson("ioctl 1 0x222004 --out 8");
    EXPECT_EQ(named["code"], 0x222004);
    EXPECT_EQ(named["codeName"], "product code");
    EXPECT_EQ(named["outputLength"], 8);
    EXPECT_EQ(named["reply"]["output"], "03000000");  // what the driver reported, not the whole buffer

    const Outcome human = run("ioctl 1 0x222004 --out 4");
    EXPECT_EQ(human.status, 0);
    for (const char* line : {"code         0x222004 (product code)", "status       0x00000000 STATUS_SUCCESS",
                             "information  4", "output       4 of 4 bytes", "  0000  03 00 00 00 "}) {
        EXPECT_NE(human.out.find(line), std::string::npos) << line << "\n" << human.out;
    }
    const Outcome refused = run("ioctl 1 0x222004 --out 2");
    EXPECT_EQ(refused.status, 2);
    // A failed call still prints the status in hex with its name and reports zero bytes out of the
    // 2 requested.
    EXPECT_NE(refused.out.find("status       0xC0000023 STATUS_BUFFER_TOO_SMALL"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("output       0 of 2 bytes"), std::string::npos) << refused.out;
    EXPECT_TRUE(refused.err.empty()) << refused.err;  // the driver's answer, not a lab error
}

// Bad input is the lab's error (status 1, "error" in the JSON), told apart
// from a failing status the driver answers with (status 2).
TEST_F(LabCommand, IoctlBadInputIsTheLabsError) {
    ASSERT_EQ(run("plug 3").status, 0);
    // These four inputs are bad: a non-hex digit, an odd number of input digits, an output one
    // byte above the 1048576-byte limit, and device 2, which is not plugged in this test.
    for (const char* arguments : {"ioctl 1 0x22200G", "ioctl 1 0x222004 --in 123", "ioctl 1 0x222004 --out 1048577",
                                  "ioctl 2 0x222004 --out 4"}) {
        SCOPED_TRACE(arguments);
        const Outcome outcome = run(std::string(arguments) + " --json");
        EXPECT_EQ(outcome.status, 1);
        const json object = json::parse(outcome.out);
        EXPECT_EQ(object["status"], 1);
        // A lab error carries its message in "error" and has no reply object.
        EXPECT_TRUE(object["error"].is_string());
        EXPECT_FALSE(object.contains("reply"));
    }
}

// show reads the records from the running driver: what only its start
// fills (versions, instance name, the serial number it read) is there, and
// the records a product has are read where the driver serves them.
TEST_F(LabCommand, ShowReadsTheRecordsFromTheRunningDriver) {
    struct Case {
        const char* plug;
        json driverSerial;
        bool caps2;
        bool versionRecord;
        json moduleFromDriver;
    };
    // driverSerial is a number when the driver reads a 32-bit serial and a hex byte string when it
    // reads bytes. For 0x55667788, the bytes are 88 77 66 55 followed by four zero bytes.
    const Case cases[] = {
        {"plug 3 --serial 0x11223344", 0x11223344, false, false, {"moduleConnected"}},
        // A serial number read as a byte string.
        {"plug 17 --serial 0x55667788", "8877665500000000", false, false, {"moduleConnected"}},
        {"plug 18", "0000000000000000", false, false, {"moduleConnected", "clockSelector", "moduleHardwareRevision"}},
        {"plug 24", 0, true, true, {"moduleConnected"}},
    };
    // Each case plugs one more device, so the device numbers follow the case order, starting at 1.
    unsigned id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plug);
        ASSERT_EQ(run(c.plug).status, 0);
        const json shown = runJson(fmt::format("show {}", ++id));
        const json& caps = shown["capabilityRecords"];
        EXPECT_EQ(caps["source"], "driver");
        EXPECT_FALSE(caps.contains("reason"));
        EXPECT_EQ(caps["productCode"], shown["device"]["productCode"]);
        EXPECT_EQ(caps["basic"]["bootloaderVersion"], shown["versions"]["bootloader"]);
        EXPECT_NE(caps["basic"]["bootloaderVersion"], 0);  // the profile has none: the driver reads it at start
        EXPECT_EQ(shown["versions"]["source"], "driver");
        // The driver's instance string: a part of the node's instance ID.
        const std::string instanceName = caps["basic"]["instanceName"];
        EXPECT_FALSE(instanceName.empty());
        // The instance name the driver fills at start must be a part of the node's instance ID.
        EXPECT_NE(shown["device"]["instanceId"].get<std::string>().find(instanceName), std::string::npos);
        EXPECT_EQ(shown["driverSerial"], c.driverSerial);
        EXPECT_EQ(caps.contains("caps2"), c.caps2);
        EXPECT_EQ(caps.contains("versionRecord"), c.versionRecord);
        EXPECT_EQ(caps["moduleFromDriver"], c.moduleFromDriver);
        // The first control-code read is the basic record, 848 bytes, the size show reports for
        // it.
        ASSERT_GE(caps["reads"].size(), 2u);
        EXPECT_EQ(caps["reads"][0]["codeName"], "basic capability record");
        EXPECT_EQ(caps["reads"][0]["information"], 848);
    }
    // Device 4 is the code 24 plugged last, the only one here with caps2 and a version record.
    const json companion = runJson("show 4")["capabilityRecords"];
    EXPECT_EQ(companion["caps2"]["productCode"], 24);
    EXPECT_EQ(companion["versionRecord"],
              (json{{"first", 5}, {"second", 6}, {"third", 5}, {"fourth", 6}, {"zero", 0}}));

    const Outcome human = run("show 1");
    EXPECT_EQ(human.status, 0);
    // The human form names the source of each part: the driver's serial, the versions it read at
    // start and each control-code read with its status and length.
    for (const char* line : {"  read by the driver: 0x11223344", "Versions (read by the driver at start)",
                             "Capability records (read from the running driver through its control codes)",
                             "  0x222004 (product code)                  STATUS_SUCCESS, 4 bytes"}) {
        EXPECT_NE(human.out.find(line), std::string::npos) << line << "\n" << human.out;
    }
}

TEST_F(LabCommand, ProductsListEveryCodeWithItsProfile) {
    json products = runJson("products")["products"];
    // One entry per product code, 1 to 31.
    ASSERT_EQ(products.size(), 31u);
    for (const json& product : products) {
        SCOPED_TRACE(product.dump());
        const int code = product["productCode"];
        // Codes 13 and 26 have no product ID, so they cannot be plugged.
        EXPECT_EQ(product["pluggable"], code != 13 && code != 26);
        EXPECT_EQ(product["caps2"], code == 24 || code == 25 || code == 31);
    }
    // The array is in code order, so the entry at index n is code n+1.
    EXPECT_EQ(products[10]["productIds"], json::array({0xB67A, 0xB682}));  // code 11
    EXPECT_EQ(products[2]["family"], "classic");
    EXPECT_EQ(products[17]["family"], "display module");  // code 18
    EXPECT_EQ(products[22]["extraMcuCount"], 1);          // code 23

    Outcome human = run("products");
    EXPECT_EQ(human.status, 0);
    // Code 24's row shows its product ID, its family and its flash range.
    EXPECT_NE(human.out.find("  24  0xDFFF          second family   0x14000000-0x140FFFFF  0x14000000"),
              std::string::npos)
        << human.out;
}

TEST_F(LabCommand, WrongInputGetsAMessageAndAFailingStatusAndLosesNothing) {
    ASSERT_EQ(run("plug 3").status, 0);
    // The state file's bytes are saved here to prove at the end that no failing command wrote to
    // it.
    const std::string state = read(dir / "fsim-lab-state" / "state.json");
    struct Case {
        const char* arguments;
        const char* message;
    };
    // Only device 1 is plugged, so device 2 is unknown here. The --state case points at the state
    // file rather than a folder.
    const Case cases[] = {
        {"plug 13", "product code 13 has no product ID"},
        {"plug 0x1234", "no product has product ID 0x1234"},
        {"plug 3 --serial 0xB3630001", "device 1 has serial number 0xB3630001 already"},
        {"plug 3 --serial 12x", "--serial 12x is not a 32-bit number"},
        {"plug 3 --serial 0x100000000", "is not a 32-bit number"},
        {"show 4", "no device 4 is plugged"},
        {"unplug nobody", "\"nobody\" names no device"},
        {"show", "device is required"},
        {"frobnicate", "A subcommand is required"},
        {"--state fsim-lab-state/state.json devices", "is not a folder"},
        {"ioctl 1 0x22200G --out 4", "control code 0x22200G is not a 32-bit number"},
        {"ioctl 1 product-code", "control code product-code is not a 32-bit number"},
        {"ioctl 1 0x100000000", "control code 0x100000000 is not a 32-bit number"},
        {"ioctl 1 0x222004 --in 123", "--in \"123\" is not bytes in hexadecimal"},
        {"ioctl 1 0x222004 --in '0 1'", "--in \"0 1\" is not bytes in hexadecimal"},
        {"ioctl 1 0x222004 --in 0x01", "--in \"0x01\" is not bytes in hexadecimal"},
        {"ioctl 1 0x222004 --out 1048577", "--out 1048577 is above the largest output the lab gives, 1048576 bytes"},
        {"ioctl 1 0x222004 --out four", "--out four is not a number of bytes"},
        {"ioctl 2 0x222004 --out 4", "no device 2 is plugged"},
        {"ioctl 0x12345678 0x222004 --out 4", "no device 0x12345678 is plugged"},
        {"ioctl 1", "code is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome outcome = run(c.arguments);
        EXPECT_NE(outcome.status, 0);
        // A message may go to either stream, so both are searched.
        EXPECT_NE((outcome.out + outcome.err).find(c.message), std::string::npos) << outcome.out << outcome.err;
    }
    // With --json the error is in the object, with the status.
    const Outcome scripted = run("show 4 --json");
    EXPECT_EQ(scripted.status, 1);
    const json object = json::parse(scripted.out);
    EXPECT_EQ(object["status"], 1);
    EXPECT_EQ(object["command"], "show");
    EXPECT_NE(object["error"].get<std::string>().find("no device 4"), std::string::npos);
    // Even when argument parsing fails, --json still prints an object with the error.
    const Outcome unreadable = run("show --json");
    EXPECT_NE(unreadable.status, 0);
    EXPECT_NE(json::parse(unreadable.out)["error"].get<std::string>().find("device is required"), std::string::npos)
        << unreadable.out;

    // A command that failed saved nothing.
    EXPECT_EQ(read(dir / "fsim-lab-state" / "state.json"), state);
    EXPECT_EQ(runJson("devices")["devices"].size(), 1u);
}

TEST_F(LabCommand, ADamagedStateIsReportedAndKept) {
    ASSERT_EQ(run("plug 3").status, 0);
    const fs::path file = dir / "fsim-lab-state" / "state.json";
    std::string text = read(file);
    // Cutting the file in half makes it invalid JSON.
    text.resize(text.size() / 2);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    // Every command refuses a damaged state, including capture, which does not change devices.
    for (const char* command : {"devices", "plug 5", "show 1", "events", "capture x.pcap"}) {
        SCOPED_TRACE(command);
        const Outcome outcome = run(command);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("the saved state cannot be used, and is left as it is"), std::string::npos)
            << outcome.err;
        // The damaged file is left exactly as it was, byte for byte.
        EXPECT_EQ(read(file), text);
    }
    const json object = json::parse(run("devices --json").out);
    EXPECT_EQ(object["status"], 1);
    EXPECT_NE(object["error"].get<std::string>().find("not JSON"), std::string::npos);
}

TEST_F(LabCommand, AStateFolderInUseIsRefused) {
    ASSERT_EQ(run("plug 3").status, 0);
    // Holding an exclusive lock on the folder's lock file makes the folder look busy to the next
    // command.
    const int fd = ::open((dir / "fsim-lab-state" / "lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const Outcome outcome = run("plug 5");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("is in use by another lab command"), std::string::npos) << outcome.err;
    ::close(fd);
    EXPECT_EQ(runJson("devices")["devices"].size(), 1u);
}

TEST_F(LabCommand, CaptureEventsAndTheSelfCheck) {
    // --state lab keeps this test's state in the folder lab under dir.
    ASSERT_EQ(run("--state lab plug 3").status, 0);
    json captured = runJson("--state lab capture start.pcap");
    EXPECT_EQ(captured["capture"], "start.pcap");
    EXPECT_EQ(captured["devices"], 1);
    // 24 bytes is the pcap global file header, so the file holds at least that.
    EXPECT_GE(fs::file_size(dir / "start.pcap"), 24u);  // at least the pcap file header
    json listed = runJson("--state lab devices --capture devices.pcap");
    EXPECT_EQ(listed["capture"]["file"], "devices.pcap");
    EXPECT_TRUE(fs::exists(dir / "devices.pcap"));

    json events = runJson("--state lab events");
    EXPECT_TRUE(events["events"].is_array());
    EXPECT_EQ(run("--state lab events --clear").status, 0);

    // --state and --capture are accepted after the subcommand too.
    json check = runJson("selfcheck --state lab --capture check.pcap");
    EXPECT_EQ(check["passed"], true);
    // More than the header means the self-check wrote packets.
    EXPECT_GT(fs::file_size(dir / "check.pcap"), 24u);
    EXPECT_TRUE(fs::exists(dir / "lab" / "selfcheck-registry.json"));
    // The check keeps its own registry file: the lab's state is untouched.
    EXPECT_EQ(runJson("--state lab devices")["devices"].size(), 1u);

    Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    // The help text must name every subcommand.
    for (const char* command :
         {"products", "plug", "unplug", "devices", "show", "events", "capture", "selfcheck", "ioctl"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
}

}  // namespace
