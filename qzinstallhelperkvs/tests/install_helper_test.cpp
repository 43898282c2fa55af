// The helper's command line and its "DriverPath": what it installs (the INF
// path handed to the package installer) and how it exits.
#include <gtest/gtest.h>

#include "platform/kernel/registry.h"
#include "platform/machine/machine.h"
#include "platform/win32/driver_store.h"
#include "platform/win32/system.h"
#include "qzinstallhelperkvs/install_helper.h"

namespace {

using Strings = std::vector<std::string>;

// The registry paths behind HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE for the helper's key, as the
// emulated kernel names them.
constexpr char kUserKey[] = "\\REGISTRY\\USER\\S-1-5-21-1001\\SOFTWARE\\Orvane\\QarrowHotas";
constexpr char kMachineKey[] = "\\REGISTRY\\MACHINE\\SOFTWARE\\Orvane\\QarrowHotas";
const std::string kDefault = "C:\\Program Files\\Orvane\\DI Rezovi Zareve\\drivers";
const std::string kHelper = kDefault + "\\qzInstallHelperKVS.exe";
// The DFU_ST folder under the 32-bit Program Files folder, as the emulated system reports it.
const std::string kDfuSt = "C:\\Program Files (x86)\\Pellmar\\DFU_ST";

class InstallHelperTest : public ::testing::Test {
protected:
    // The exit code, and the INF path installed (empty: none).
    std::pair<int, std::string> run(const Strings& arguments) {
        // Installer calls made before this run are counted out, so each run sees only its own
        // call.
        std::size_t before = system.driverStore().calls().size();
        int exit = qzInstallHelperMain(arguments);
        std::vector<win32::InstallCall> calls = system.driverStore().calls();
        if (calls.size() == before) return {exit, ""};
        // Any install the helper makes must be forced.
        EXPECT_EQ(calls.back().flags, DRIVER_PACKAGE_FORCE);
        return {exit, calls.back().infPath};
    }
    km::Registry& registry() { return machine.kernel().registry(); }

    // Members are built in declaration order: the system needs the machine, the process needs the
    // system, and the scope needs the process.
    sim::Machine machine;
    win32::System system{machine};
    win32::Process process{system, "helper"};
    win32::Process::Scope scope{process};
};

// The service's command line as the platform splits it: the folder (with
// spaces, unquoted) and the helper's name, then keyword, ID and INF.
Strings split(const std::string& keyword, const std::string& id, const std::string& inf) {
    // Seven arguments: four pieces of the folder and helper path, then the keyword, the ID and the
    // INF.
    return {"C:\\Program", "Files\\Orvane\\DI", "Rezovi", "Zareve\\drivers\\qzInstallHelperKVS.exe", keyword, id, inf};
}

TEST_F(InstallHelperTest, TheArgumentTable) {
    const std::string id = "USB\\VID_3A9C&PID_0405";
    const std::string inf = "PelHidUsbLowerDevKVS.inf";
    Strings serviceForm = {kHelper};  // ShellExecute: the program path, then the parameters split
    for (const std::string& each : split("IDSTARTDB", id, inf)) serviceForm.push_back(each);
    struct Case {
        const char* what;
        Strings arguments;
        int exit;
        std::string installed;
    } cases[] = {
        {"four arguments", {kHelper, "IDSTARTDB", id, inf}, -1, ""},
        {"the program path twice", {kHelper, kHelper, "IDSTARTDB", id, inf}, 0, kDefault + "\\" + inf},
        {"the service's launch", serviceForm, 0, kDefault + "\\" + inf},
        {"the command line alone", split("IDSTARTDB", id, inf), 0, kDefault + "\\" + inf},
        {"the DFU keyword", {kHelper, kHelper, "IDSTARTDBDB", "USB\\VID_0483&PID_DF11", "PelSTDFUDev.inf"}, 0,
         kDfuSt + "\\PelSTDFUDev.inf"},
        {"a keyword in lower case", {kHelper, kHelper, "idstartdb", id, inf}, -1, ""},
        {"the keyword next to last", {kHelper, kHelper, "x", "IDSTARTDB", id}, -1, ""},
        {"the keyword last", {kHelper, kHelper, "x", id, "IDSTARTDB"}, -1, ""},
        {"a later keyword replaces the triple", {kHelper, "IDSTARTDB", "A", "a.inf", "IDSTARTDB", "B", "b.inf"}, 0,
         kDefault + "\\b.inf"},
        {"DC seen, then a triple", {kHelper, "IDSTARTDBDC", "IDSTARTDB", id, inf}, 0,
         "C:\\Program Files (x86)\\Pellmar\\DFU_NXP\\" + inf},
        {"DB and DC: DFU_ST wins", {kHelper, "IDSTARTDBDC", "IDSTARTDBDB", "IDSTARTDB", id, inf}, 0,
         kDfuSt + "\\" + inf},
        {"a path too long", {kHelper, kHelper, "IDSTARTDB", id, std::string(300, 'x') + ".inf"}, -1, ""},
    };
    // Below five arguments the helper fails before it looks for the keyword, while with the
    // program path twice five are enough. The keyword must match exactly and have two arguments
    // after it, and a later complete triple replaces an earlier one. A DFU keyword seen anywhere
    // keeps its folder for a later plain triple, and a 300-character INF name passes MAX_PATH and
    // installs nothing.
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.arguments), std::make_pair(c.exit, c.installed)) << c.what;
    }
}

// The value is looked up in the user's key first, then in the machine's. Only a missing value
// falls through, and a non-string in the user's key ends the look-up with the default.
TEST_F(InstallHelperTest, DriverPathFromTheUserThenTheMachineWithItsLastComponentReplaced) {
    struct Case {
        const char* what;
        std::optional<std::string> user;
        bool userNotAString;
        std::optional<std::string> machine;
        std::string folder;
    } cases[] = {
        {"absent", std::nullopt, false, std::nullopt, kDefault},
        {"in the machine only", std::nullopt, false, "D:\\Kit\\drv", "D:\\Kit\\Drivers"},
        {"with a final backslash", std::nullopt, false, "D:\\Kit\\drv\\", "D:\\Kit\\Drivers"},
        {"the user's first", "E:\\Mine\\x", false, "D:\\Kit\\drv", "E:\\Mine\\Drivers"},
        {"the user's not a string ends the look-up", std::nullopt, true, "D:\\Kit\\drv", kDefault},
        {"no backslash", std::nullopt, false, "drivers", kDefault},
        {"empty", std::nullopt, false, "", kDefault},
        {"the default folder itself", std::nullopt, false, kDefault, "C:\\Program Files\\Orvane\\DI Rezovi Zareve\\Drivers"},
    };
    for (const Case& c : cases) {
        // Both keys are created and both values removed before each case, so no case sees a value
        // left from another.
        registry().createKey(kUserKey);
        registry().createKey(kMachineKey);
        registry().deleteValue(kUserKey, "DriverPath");
        registry().deleteValue(kMachineKey, "DriverPath");
        if (c.user) registry().setString(kUserKey, "DriverPath", *c.user);
        if (c.userNotAString) registry().setDword(kUserKey, "DriverPath", 1);
        if (c.machine) registry().setString(kMachineKey, "DriverPath", *c.machine);
        EXPECT_EQ(GetDriverPath(), c.folder) << c.what;
    }
    // The helper installs from that folder: the same one the service names
    // when "DriverPath" is the drivers folder itself (compared without
    // regard to case, as the file system does).
    registry().setString(kMachineKey, "DriverPath", kDefault);
    // The folder is kDefault with its last component replaced by Drivers, which differs from
    // kDefault only in the case of one letter.
    EXPECT_EQ(run({kHelper, kHelper, "IDSTARTDB", "USB\\VID_3A9C&PID_0405", "X.inf"}).second,
              "C:\\Program Files\\Orvane\\DI Rezovi Zareve\\Drivers\\X.inf");
}

}  // namespace
