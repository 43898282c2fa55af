// The lab's device tree as a person uses it: hubs plugged like devices,
// devices on a second host controller, the tree `devices` prints, and the
// mistakes refused with a clear message.
#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

TEST_F(LabCommand, HubsAndASecondControllerMakeTheTreeDevicesShows) {
    const json hub = runJson("plug hub:4");
    EXPECT_EQ(hub["hub"]["id"], 1);
    EXPECT_EQ(hub["hub"]["placement"]["ports"], json::array({1}));
    EXPECT_EQ(hub["hub"]["placement"]["address"], 1);
    runJson("plug 3");
    const json second = runJson("plug 3 --controller 2");
    EXPECT_EQ(second["device"]["placement"]["controller"], 2);
    EXPECT_EQ(second["device"]["placement"]["address"], 1);

    const Outcome tree = run("devices");
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_NE(tree.out.find("host controller 1 (PCI 0:20.0), 2 of 127 addresses in use\n"
                            "  hub 1: 4 ports, root port 1, address 1\n"
                            "  device 2: product code 3"),
              std::string::npos)
        << tree.out;
    EXPECT_NE(tree.out.find("root port 2, started"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("host controller 2 (PCI 0:26.0), 1 of 127 addresses in use\n"
                            "  device 3: product code 3"),
              std::string::npos)
        << tree.out;
    EXPECT_NE(tree.out.find("root port 1 of controller 2, started"), std::string::npos) << tree.out;
    const json listed = runJson("devices");
    EXPECT_EQ(listed["devices"].size(), 2u);
    EXPECT_EQ(listed["hubs"].size(), 1u);
    EXPECT_EQ(listed["controllers"].size(), 2u);

    // A hub with something plugged into it stays; an empty one goes.
    runJson("unplug 3");
    runJson("plug hub");
    for (int i = 0; i < 5; ++i) runJson("plug 3");  // root ports 4 to 8
    const json behind = runJson("plug 3");
    EXPECT_EQ(behind["device"]["placement"]["ports"], json::array({1, 1})) << behind.dump();
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case refused[] = {
        {"plug hub:0", "a hub has 1 to 15 ports"},
        {"plug hub:16", "a hub has 1 to 15 ports"},
        {"plug hub:x", "a hub has 1 to 15 ports"},
        {"unplug 1", "hub 1 still has devices plugged into it"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.arguments);
        const Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, 1) << outcome.out;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
}

}  // namespace
