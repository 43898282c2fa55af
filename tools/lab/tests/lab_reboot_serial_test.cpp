// A HID controller's serial number in the lab (shown with its validity, and
// replaced by a fresh one the HID filter writes), and its reboot into the
// DFU bootloader: the controller leaves, the chip arrives on its port under
// the DFU driver, identified as the controller's product, and the next run
// finds the chip there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

TEST_F(LabCommand, SerialShownThenResetToAFreshOneTheDeviceHolds) {
    ASSERT_EQ(runJson("plug hid:8")["device"]["id"], 1);
    json shown = runJson("serial 1");
    EXPECT_EQ(shown["serial"]["valid"], true);
    const std::uint64_t serial = shown["serial"]["serial"].get<std::uint64_t>();
    EXPECT_EQ(shown["serial"]["deviceIdRecord"]["idType"], 1);

    json reset = runJson("serial 1 --reset");
    EXPECT_EQ(reset["before"]["serial"].get<std::uint64_t>(), serial);
    const std::uint64_t fresh = reset["after"]["serial"].get<std::uint64_t>();
    EXPECT_EQ(reset["after"]["valid"], true);
    EXPECT_NE(fresh, serial);
    EXPECT_EQ(reset["deviceHolds"].get<std::uint64_t>(), fresh);
    // Kept by the device, so the next run reads it back; the reset was for
    // that one start only.
    EXPECT_EQ(runJson("serial 1")["serial"]["serial"].get<std::uint64_t>(), fresh);

    // A product the filter writes no serial into, and a bulk controller.
    ASSERT_EQ(runJson("plug hid:38")["device"]["id"], 2);
    const Outcome refused = run("serial 2 --reset");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("product code 38"), std::string::npos) << refused.err;
    ASSERT_EQ(run("plug 3").status, 0);
    EXPECT_EQ(run("serial 3").status, 1);
}

TEST_F(LabCommand, RebootToDfuSwapsTheControllerForItsBootloaderAcrossRuns) {
    ASSERT_EQ(runJson("plug hid:9")["device"]["id"], 1);  // product ID 0x0407
    json rebooted = runJson("reboot-dfu 1");
    EXPECT_EQ(rebooted["rebooted"], true);
    EXPECT_EQ(rebooted["before"]["kind"], "hid");
    EXPECT_EQ(rebooted["device"]["kind"], "dfu");
    EXPECT_EQ(rebooted["device"]["driver"], "PelSTDFUDev");
    EXPECT_EQ(rebooted["identity"]["appProductId"], 0x0407);

    json listed = runJson("devices");
    ASSERT_EQ(listed["devices"].size(), 1u);
    EXPECT_EQ(listed["devices"][0]["kind"], "dfu");
    EXPECT_EQ(listed["devices"][0]["port"], rebooted["before"]["port"]);
    EXPECT_EQ(runJson("show 1")["identity"]["appProductId"], 0x0407);

    // Not twice, and not a bulk controller; a code without a reboot stays.
    EXPECT_EQ(run("reboot-dfu 1").status, 1);
    ASSERT_EQ(run("plug 3").status, 0);
    EXPECT_EQ(run("reboot-dfu 2").status, 1);
    ASSERT_EQ(runJson("plug hid:23")["device"]["id"], 3);
    const Outcome stayed = run("reboot-dfu 3 --json");
    EXPECT_EQ(stayed.status, 2) << stayed.out << stayed.err;
    EXPECT_EQ(json::parse(stayed.out)["rebooted"], false);
}

}  // namespace
