// The Hotas service and its shared block as a person uses them in the lab:
// install, start, status, stop and remove through the service's own
// command line; the service running on across lab commands; its event-log
// entries; the block's fields.
#include <gtest/gtest.h>

#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

using LabService = LabCommand;

TEST_F(LabService, InstallStartStopAndRemoveAcrossRuns) {
    json shown = runJson("service status");
    EXPECT_EQ(shown["installed"], false);

    json installed = runJson("service install");
    EXPECT_EQ(installed["installed"], true);
    EXPECT_EQ(installed["state"], "stopped");
    EXPECT_EQ(installed["imagePath"], "\"C:\\Program Files\\Orvane\\Drivers\\qzHInstall.exe\"");
    EXPECT_EQ(installed["startType"], "automatic");

    json started = runJson("service start");
    EXPECT_EQ(started["state"], "running");
    // Booted again by the next command: the service runs on.
    EXPECT_EQ(runJson("service status")["state"], "running");
    json block = runJson("block");
    EXPECT_EQ(block["attachCount"], 1) << "the service is attached";
    EXPECT_EQ(block["names"], "global");
    EXPECT_EQ(block["slot0AxisMode"], 0);

    const Outcome human = run("service status");
    EXPECT_EQ(human.status, 0);
    EXPECT_NE(human.out.find("qzHInstall: running (check point 0, wait hint 0 ms, exit code 0)"), std::string::npos)
        << human.out;

    EXPECT_EQ(runJson("service stop")["state"], "stopped");
    EXPECT_EQ(runJson("service status")["state"], "stopped");
    EXPECT_EQ(runJson("block")["attachCount"], 0);
    EXPECT_EQ(runJson("service remove")["installed"], false);
}

TEST_F(LabService, TheServicesOwnFailuresAreShownWithStatusTwo) {
    const Outcome start = run("service start");
    EXPECT_EQ(start.status, 2);
    EXPECT_NE(start.out.find("OpenService failed (0x424)"), std::string::npos) << start.out;
    EXPECT_NE(start.out.find("qzHInstall is not installed"), std::string::npos) << start.out;
    runJson("service install");
    const Outcome again = run("service install");
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.out.find("CreateService failed (0x431)"), std::string::npos) << again.out;
    EXPECT_EQ(run("service pause").status, 1) << "not an action";
}

TEST_F(LabService, EventsShowTheServicesEntries) {
    EXPECT_EQ(runJson("service events")["events"].size(), 0u);
    // Run without a switch, the program is no service: the dispatcher refuses it.
    const Outcome human = run("service events");
    EXPECT_NE(human.out.find("no entries from qzHInstall"), std::string::npos) << human.out;
}

}  // namespace
