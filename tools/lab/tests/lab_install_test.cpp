// A bare machine in the lab: a controller plugged runs without the HID
// filter until the service, once started, has the install helper install
// the package; `drivers` lists what is installed, across runs.
#include <gtest/gtest.h>

#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

using LabInstall = LabCommand;

TEST_F(LabInstall, ABareMachineGetsTheFilterOnceTheServiceRuns) {
    json none = runJson("--bare drivers");
    EXPECT_EQ(none["bare"], true);
    EXPECT_TRUE(none["packages"].empty());
    runJson("service install");
    const Outcome plugged = run("plug hid:0x0405");
    ASSERT_EQ(plugged.status, 0) << plugged.out << plugged.err;
    EXPECT_EQ(plugged.out.find("PelHidUsbDevLowerKVS"), std::string::npos) << "no filter yet: " << plugged.out;

    runJson("service start");
    json installed = runJson("drivers");
    ASSERT_EQ(installed["packages"].size(), 1u) << installed.dump();
    EXPECT_EQ(installed["packages"][0]["inf"], "PelHidUsbLowerDevKVS.inf");
    EXPECT_EQ(installed["packages"][0]["version"], "3.1.2.7");
    // Bound again at the next boot: the controller runs with the filter.
    const Outcome devices = run("devices");
    EXPECT_NE(devices.out.find("filter PelHidUsbDevLowerKVS"), std::string::npos) << devices.out;
    // --bare only makes a new machine bare.
    EXPECT_EQ(runJson("--bare drivers")["packages"].size(), 1u);
}

TEST_F(LabInstall, AMachineThatIsNotBareHasEveryPackageInstalled) {
    json drivers = runJson("drivers");
    EXPECT_EQ(drivers["bare"], false);
    EXPECT_EQ(drivers["packages"].size(), 3u) << drivers.dump();
}

}  // namespace
