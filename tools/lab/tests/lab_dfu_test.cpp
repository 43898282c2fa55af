// The lab with ST bootloader chips: a DFU product plugged by name and kept
// across runs, shown as the DFU driver worked it out, driven with "dfu",
// and kept apart from the controllers' commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/core/ntstatus.h"
#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

TEST_F(LabCommand, ADfuChipIsPluggedShownAndDrivenAcrossRuns) {
    json plugged = runJson("plug throttle-quadrant-1");
    EXPECT_EQ(plugged["device"]["id"], 1);
    EXPECT_EQ(plugged["device"]["dfuProduct"], "throttle-quadrant-1");
    EXPECT_EQ(plugged["device"]["driver"], "PelSTDFUDev");
    ASSERT_EQ(run("plug 3").status, 0);

    json shown = runJson("show 1");
    EXPECT_EQ(shown["identity"]["product"], "throttle quadrant 1");
    EXPECT_EQ(shown["identity"]["appProductId"], 0x0407);
    EXPECT_EQ(shown["identity"]["appRevision"], 1);
    EXPECT_EQ(shown["capabilityRecord"]["productCode"], 42);
    EXPECT_EQ(shown["capabilityRecord"]["firmwareVersion"], 0x0210);
    EXPECT_EQ(shown["deviceIdRecord"]["manufacturingSerial"], 0xA1B2C3D4u);
    EXPECT_EQ(shown["segmentStrings"][1], "@OTP Memory /0x1FFF7800/01*512 e");

    const Outcome version = run("dfu 1 0x80882004 --out 24 --json");
    EXPECT_EQ(version.status, 0) << version.out << version.err;
    EXPECT_EQ(json::parse(version.out)["reply"]["output"], "050000000900000005000000090000000100000000000000");
    const Outcome refused = run("dfu 1 0x80882534 --json");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(json::parse(refused.out)["reply"]["status"], ULONG(STATUS_INVALID_DEVICE_REQUEST));

    // Each command its own kind of device.
    const Outcome wrongWay = run("ioctl 1 0x222004 --out 4");
    EXPECT_EQ(wrongWay.status, 1);
    EXPECT_NE(wrongWay.err.find("fsim-lab dfu"), std::string::npos) << wrongWay.err;
    EXPECT_EQ(run("dfu 2 0x80882004").status, 1);

    ASSERT_EQ(run("unplug 1").status, 0);
    EXPECT_EQ(runJson("devices")["devices"].size(), 1u);
}

}  // namespace
