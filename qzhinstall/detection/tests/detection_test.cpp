// The service's device detection on a machine whose devices are plain
// device nodes (a test gives a node the interface its driver would
// register): the install checks, the DFU check and its timers, the version
// checks, the helper's command lines, and the interface classes against the
// drivers' own tables.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelHidUsbDeviceLower/identity/identification_table.h"
#include "PelHidUsbDeviceLower/identity/product_table.h"
#include "PelHidUsbDeviceLower/raw/raw_child_table.h"
#include "platform/kernel/registry.h"
#include "platform/machine/machine.h"
#include "platform/win32/files_api.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/shell_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"
#include "platform/win32/timer_queue_api.h"
#include "platform/win32/version_api.h"
#include "qzHidFsimBus/identity/products.h"
#include "qzhinstall/detection/detection_tables.h"
#include "qzhinstall/detection/device_detection.h"
#include "qzhinstall/service_identity.h"
#include "qzhinstall/service_state.h"

namespace {

using Strings = std::vector<std::string>;

// The default folder is used throughout, because only the DriverPath test writes that value.
const std::string kFolder = kDefaultDriverFolder;
// Installed files are written under this folder, where the code under test looks them up.
const std::string kSystem = "C:\\Windows\\System32";
// The packaged DFU files sit under this folder.
const std::string kProgramFiles = "C:\\Program Files (x86)";

class DetectionTest : public ::testing::Test {
protected:
    // Each test starts from cleared service state. The helper is registered as a program that
    // exits with 0, so starts are recorded rather than failing, and a fresh timer queue serves the
    // code's timers.
    DetectionTest() {
        resetServiceState();
        system.services().registerProgram(kFolder + kHelperFileName, [](win32::Process&, const Strings&) { return 0; });
        serviceState().timerQueue = CreateTimerQueue();
    }
    ~DetectionTest() override {
        // INVALID_HANDLE_VALUE makes the deletion wait for running callbacks, so no work item
        // outlives the fixture.
        DeleteTimerQueueEx(serviceState().timerQueue, INVALID_HANDLE_VALUE);
        // The started helpers then finish before devices are removed.
        system.shell().waitForPrograms();
        for (const std::string& id : machine.pnp().instanceIds()) {
            auto node = machine.pnp().node(id);
            // Only nodes under the root are unplugged directly.
            if (node && node->parentId == pnp::Manager::kRootInstanceId) machine.pnp().unplug(id);
        }
        machine.settle();
        // State is cleared again so that no cached folder or armed flag reaches the next test.
        resetServiceState();
    }

    // A device node with the hardware ID (and its ID with a revision first).
    std::string plugNode(const std::string& hardwareId) {
        pnp::DeviceDescription description;
        // The serial keeps instance IDs unique when one hardware ID is plugged more than once.
        description.instanceId = fmt::format("{}\\{}", hardwareId, ++serial);
        // The revision ID comes first and the bare ID second, so detection by the bare ID still
        // matches.
        description.hardwareIds = {hardwareId + "&REV_0100", hardwareId};
        machine.pnp().plug(description);
        machine.settle();
        return description.instanceId;
    }
    // The interface its driver would register, enabled.
    void addInterface(const std::string& instanceId, const GUID& interfaceClass) {
        auto node = machine.pnp().node(instanceId);
        ASSERT_TRUE(node);
        // The interface is registered on the node's PDO and then enabled; that is what the
        // detection counts as an installed driver.
        std::string link =
            machine.pnp().interfaces().registerInterface(node->pdo, instanceId, interfaceClass, u"");
        ASSERT_TRUE(NT_SUCCESS(machine.pnp().interfaces().setState(core::toUtf16(link), true)));
        machine.settle();
    }
    void writeVersion(const std::string& path, win32::FileVersion version) {
        // Writes a file with a version resource that GetFileVersion can read.
        machine.kernel().files().writeFile(win32::kernelFileName(path), win32::makeVersionedFile(version));
    }
    // The lower filter's files, packaged and installed.
    void filterFiles(win32::FileVersion packaged, win32::FileVersion installed) {
        // Packaged files go into the driver folder's amd64 subfolder and installed ones under the
        // system folder, matching the pairs the filter check compares.
        writeVersion(kFolder + "\\amd64\\PelHidUsbDevLowerKVS.sys", packaged);
        writeVersion(kFolder + "\\amd64\\PelSTDFUDevUpdate64.dll", packaged);
        writeVersion(kSystem + "\\drivers\\PelHidUsbDevLowerKVS.sys", installed);
        writeVersion(kSystem + "\\PelSTDFUDevUpdate.dll", installed);
    }
    void dfuFiles(win32::FileVersion packaged, win32::FileVersion installed) {
        // The DFU check's packaged files live under Program Files (x86), not in the driver folder.
        writeVersion(kProgramFiles + "\\Pellmar\\DFU_ST\\amd64\\PelSTDFUDev.sys", packaged);
        writeVersion(kProgramFiles + "\\Pellmar\\DFU_ST\\amd64\\PelSTDFUDevUpdate64.dll", packaged);
        writeVersion(kSystem + "\\drivers\\PelSTDFUDev.sys", installed);
        writeVersion(kSystem + "\\PelSTDFUDevUpdate.dll", installed);
    }
    // Every helper start recorded by the simulated shell, in order.
    std::vector<win32::LaunchRecord> launches() { return system.shell().launches(); }
    Strings launchedParameters() {
        Strings out;
        for (const auto& launch : launches()) out.push_back(launch.parameters);
        return out;
    }

    sim::Machine machine;
    win32::System system{machine};
    win32::Process service{system, "qzHInstall", win32::ProcessOptions{"C:\\qzHInstall.exe", 0, "\\REGISTRY\\USER\\.DEFAULT", {}}};
    win32::Process::Scope scope{service};
    int serial = 0;
};

// The command line the helper should get for an ID is the folder followed by the row's tail; an ID
// without a row gets an empty string.
std::string commandFor(const std::string& hardwareId) {
    for (const HelperCommandRow& row : helperCommandTable()) {
        if (row.hardwareId == hardwareId) return kFolder + row.tail;
    }
    return {};
}

TEST_F(DetectionTest, EachCommandRowStartsTheHelperWithItsExactCommandLine) {
    // Each row should start the helper exactly once.
    for (const HelperCommandRow& row : helperCommandTable()) UpdateDriverForPlugAndPlayDevicesWorker(row.hardwareId);
    // Not in the table (case and length count): nothing.
    for (const char* id : {"usb\\vid_3a9c&pid_0405", "USB\\VID_3A9C&PID_0405&REV_0100", "USB\\VID_046D&PID_C216"}) {
        UpdateDriverForPlugAndPlayDevicesWorker(id);
    }
    std::vector<win32::LaunchRecord> all = launches();
    // The count shows that the three misses started nothing.
    ASSERT_EQ(all.size(), helperCommandTable().size());
    for (const win32::LaunchRecord& launch : all) {
        EXPECT_EQ(launch.api, "ShellExecuteA");
        EXPECT_EQ(launch.verb, "runas");
        EXPECT_EQ(launch.file, kFolder + "\\qzInstallHelperKVS.exe");
        EXPECT_EQ(launch.show, SW_HIDE);
    }
    // The command line repeats the helper path before the tag, the hardware ID and the INF name.
    EXPECT_EQ(all.front().parameters, "C:\\Program Files\\Orvane\\DI Rezovi Zareve\\drivers\\qzInstallHelperKVS.exe "
                                      "IDSTARTDBDB USB\\VID_0483&PID_DF11 PelSTDFUDev.inf");
    // all[7] is the start for the eighth row, an ID with an interface number.
    EXPECT_EQ(all[7].parameters, "C:\\Program Files\\Orvane\\DI Rezovi Zareve\\drivers\\qzInstallHelperKVS.exe "
                                 "IDSTARTDB USB\\VID_3A9C&PID_0409&MI_00 qzHidFsimBus.inf");
    EXPECT_EQ(all.back().parameters, "C:\\Program Files\\Orvane\\DI Rezovi Zareve\\drivers\\qzInstallHelperKVS.exe "
                                     "IDSTARTDB USB\\VID_3A9C&PID_0418&REV_0100 PelHidUsbLowerDevKVS.inf");

    // The older systems: the console user's process, detached.
    machine.kernel().setOsVersion({5, 2, 3790});
    UpdateDriverForPlugAndPlayDevicesWorker("USB\\VID_3A9C&PID_0405");
    // Without a console user the token query fails, so the second call starts nothing and the
    // total grows by only one.
    system.shell().setConsoleUser(false);
    UpdateDriverForPlugAndPlayDevicesWorker("USB\\VID_3A9C&PID_0406");
    all = launches();
    ASSERT_EQ(all.size(), helperCommandTable().size() + 1);
    EXPECT_EQ(all.back().api, "CreateProcessAsUserA");
    // 0x28 is DETACHED_PROCESS (0x08) combined with NORMAL_PRIORITY_CLASS (0x20).
    EXPECT_EQ(all.back().creationFlags, 0x28u);
    EXPECT_EQ(all.back().parameters, commandFor("USB\\VID_3A9C&PID_0405"));
}

TEST_F(DetectionTest, DriverPathNamesTheFolderAndIsKeptOnceRead) {
    // With no DriverPath yet, the default is returned.
    EXPECT_EQ(GetDriverFolder(), kFolder);
    km::Registry& registry = machine.kernel().registry();
    registry.createKey("\\REGISTRY\\MACHINE\\SOFTWARE\\Orvane\\QarrowHotas");
    registry.setDword("\\REGISTRY\\MACHINE\\SOFTWARE\\Orvane\\QarrowHotas", "DriverPath", 7);
    EXPECT_EQ(GetDriverFolder(), kFolder);  // not a string: the default, tried again next time
    registry.setString("\\REGISTRY\\MACHINE\\SOFTWARE\\Orvane\\QarrowHotas", "DriverPath", "D:\\Kit\\Drivers");
    // The first readable string is returned and cached.
    EXPECT_EQ(GetDriverFolder(), "D:\\Kit\\Drivers");
    registry.setString("\\REGISTRY\\MACHINE\\SOFTWARE\\Orvane\\QarrowHotas", "DriverPath", "E:\\Other");
    // Because the path is cached, the later value is ignored while the service state lives.
    EXPECT_EQ(GetDriverFolder(), "D:\\Kit\\Drivers");
}

TEST_F(DetectionTest, VersionsPackOneBytePerPartAndForceOnlyForAMissingOrOlderInstalledFile) {
    writeVersion("C:\\v\\a.sys", {1, 2, 300, 4});
    EXPECT_EQ(GetFileVersion("C:\\v\\a.sys"), 0x01022C04u);  // 300 keeps its low byte, 44
    // A missing file reads as 0.
    EXPECT_EQ(GetFileVersion("C:\\v\\missing.sys"), 0u);

    struct Case {
        const char* what;
        // An empty optional means that file stays the unversioned "none" file.
        std::optional<win32::FileVersion> packaged1, installed1, packaged2, installed2;
        BOOL force;
    } cases[] = {
        {"all equal", {{1, 2, 3, 4}}, {{1, 2, 3, 4}}, {{1, 0, 0, 0}}, {{1, 0, 0, 0}}, FALSE},
        {"installed older", {{1, 2, 3, 5}}, {{1, 2, 3, 4}}, {{1, 0, 0, 0}}, {{1, 0, 0, 0}}, TRUE},
        {"installed newer", {{1, 2, 3, 4}}, {{1, 2, 3, 5}}, {{1, 0, 0, 0}}, {{1, 0, 0, 0}}, FALSE},
        {"installed missing", {{1, 2, 3, 4}}, std::nullopt, {{1, 0, 0, 0}}, {{1, 0, 0, 0}}, TRUE},
        {"packaged missing", std::nullopt, {{1, 2, 3, 4}}, {{1, 0, 0, 0}}, {{1, 0, 0, 0}}, FALSE},
        {"second pair older", {{1, 2, 3, 4}}, {{1, 2, 3, 4}}, {{2, 0, 0, 0}}, {{1, 9, 9, 9}}, TRUE},
        {"parts past 255 compare truncated", {{1, 2, 300, 4}}, {{1, 2, 45, 0}}, {{1, 0, 0, 0}}, {{1, 0, 0, 0}}, FALSE},
    };
    // Each case first overwrites the three files it may leave unversioned with "none", so no
    // version carries over from the previous case.
    for (const Case& c : cases) {
        for (const char* name : {"\\amd64\\PelHidUsbDevLowerKVS.sys", "\\amd64\\PelSTDFUDevUpdate64.dll"}) {
            machine.kernel().files().writeFile(win32::kernelFileName(kFolder + name), std::string_view("none"));
        }
        machine.kernel().files().writeFile(win32::kernelFileName(kSystem + "\\drivers\\PelHidUsbDevLowerKVS.sys"),
                                           std::string_view("none"));
        if (c.packaged1) writeVersion(kFolder + "\\amd64\\PelHidUsbDevLowerKVS.sys", *c.packaged1);
        if (c.installed1) writeVersion(kSystem + "\\drivers\\PelHidUsbDevLowerKVS.sys", *c.installed1);
        writeVersion(kFolder + "\\amd64\\PelSTDFUDevUpdate64.dll", *c.packaged2);
        writeVersion(kSystem + "\\PelSTDFUDevUpdate.dll", *c.installed2);
        // All four files take part, and the result comes from the first pair that forces.
        EXPECT_EQ(ShouldForceInstallPelHidUsbLowerFilter(), c.force) << c.what;
    }
    // A DFU packaged file one revision newer forces; equal versions do not.
    dfuFiles({1, 2, 3, 5}, {1, 2, 3, 4});
    EXPECT_TRUE(ShouldForceInstallStmDfu());
    dfuFiles({1, 2, 3, 4}, {1, 2, 3, 4});
    EXPECT_FALSE(ShouldForceInstallStmDfu());
}

// For every row of the install checks: with its driver (not installed
// again), without (installed after the 5 s grace), and with the filter's
// installed files older (forced) or newer (not forced).
TEST_F(DetectionTest, TheInstallChecksOfEveryProduct) {
    // The setup index appears in the trace as 0 to 3, in this order.
    enum class Setup { WithDriver, WithoutDriver, OlderFilter, NewerFilter };
    for (const InstallCheckRow& row : installCheckTable()) {
        for (Setup setup : {Setup::WithDriver, Setup::WithoutDriver, Setup::OlderFilter, Setup::NewerFilter}) {
            SCOPED_TRACE(fmt::format("{} setup {}", row.hardwareId, int(setup)));
            filterFiles({2, 0, 0, 0}, setup == Setup::OlderFilter ? win32::FileVersion{1, 9, 0, 0}
                                      : setup == Setup::NewerFilter ? win32::FileVersion{2, 1, 0, 0}
                                                                     : win32::FileVersion{2, 0, 0, 0});
            std::string node = plugNode(row.hardwareId);
            // With the interface, a = 1 and b = 1, so only a forced filter check schedules;
            // without it, a = 0 < b = 1 schedules.
            if (setup != Setup::WithoutDriver) addInterface(node, row.interfaceClass);
            const std::size_t before = launches().size();
            DetectAndInstallHIDClassDevices();
            // 4.9 s and then 0.2 s more straddle the 5 s work-item delay, so the first check shows
            // nothing starts early.
            Sleep(4900);
            EXPECT_EQ(launches().size(), before) << "nothing before the grace period ends";
            Sleep(200);
            // OlderFilter starts the helper only for rows with the filter check; for the others a
            // = b and nothing is forced.
            const bool expected = setup == Setup::WithoutDriver || (setup == Setup::OlderFilter && row.filterCheck);
            Strings started = launchedParameters();
            // Only the starts of this row and setup are compared.
            started.erase(started.begin(), started.begin() + std::ptrdiff_t(before));
            EXPECT_EQ(started, expected ? Strings{commandFor(row.hardwareId)} : Strings{});
            // Each setup unplugs its node, so the next setup counts a single device again.
            machine.pnp().unplug(node);
            machine.settle();
        }
    }
}

TEST_F(DetectionTest, TwoDevicesWithOneInterfaceGetTheHelperFiveSecondsLater) {
    // Equal filter versions keep forcing out of this test.
    filterFiles({1, 0, 0, 0}, {1, 0, 0, 0});
    // Two devices share one ID and only the first gets its interface, so a = 1 and b = 2, which
    // gives one work item.
    std::string first = plugNode("USB\\VID_3A9C&PID_0405");
    plugNode("USB\\VID_3A9C&PID_0405");
    // The interface comes from the table's first row.
    addInterface(first, installCheckTable()[0].interfaceClass);
    sim::Time start = machine.now();
    DetectAndInstallHIDClassDevices();
    Sleep(6000);
    std::vector<win32::LaunchRecord> all = launches();
    ASSERT_EQ(all.size(), 1u);
    // The start comes exactly at the work item's 5000 ms delay, measured in simulated time.
    EXPECT_EQ(all[0].time - start, std::chrono::milliseconds(5000));
    EXPECT_EQ(all[0].parameters, commandFor("USB\\VID_3A9C&PID_0405"));
}

TEST_F(DetectionTest, ADfuChipWithoutItsDriverIsInstalledWhileAControllerIsPresent) {
    dfuFiles({1, 2, 3, 4}, {1, 2, 3, 4});
    // A controller whose raw channel registers the shared class too.
    std::string controller = plugNode("USB\\VID_3A9C&PID_0405");
    // The controller supplies the shared class.
    addInterface(controller, kDriversInterfaceGuid);
    std::string chip = plugNode(kDfuHardwareId);
    // The chip has no interface, so the check arms the 5 s class install instead of starting the
    // helper.
    InstallDevNodeDevices();
    EXPECT_TRUE(launches().empty()) << "the system's own installation goes first";
    Sleep(2000);
    // A joystick arriving within the 5 s does not cancel the install.
    std::string joystick = plugNode("USB\\VID_3A9C&PID_0406");
    addInterface(joystick, kDriversInterfaceGuid);
    // Cancel counts again and returns without disarming while a counted chip lacks its interface.
    CancelDelayedDfuInstall();
    // 2 s plus 3.1 s passes the 5 s delay, so the timer's recheck starts the helper once.
    Sleep(3100);
    EXPECT_EQ(launchedParameters(), Strings{commandFor(kDfuHardwareId)});

    // The DFU driver arriving within the 5 s does.
    InstallDevNodeDevices();
    Sleep(1000);
    addInterface(chip, kDriversInterfaceGuid);
    // Now every chip counted has its interface, so the pending install is disarmed and its timer
    // deleted; 5 s later nothing more has started.
    CancelDelayedDfuInstall();
    Sleep(5000);
    EXPECT_EQ(launches().size(), 1u);

    // Its interface present and its installed driver older: at once.
    dfuFiles({1, 2, 3, 5}, {1, 2, 3, 4});
    // The count rises to two during the call itself, with no wait.
    InstallDevNodeDevices();
    EXPECT_EQ(launches().size(), 2u);
}

TEST_F(DetectionTest, ABurstOfNodeChangesGivesOneCheckFiveHundredMillisecondsAfterTheLast) {
    // Every DFU check installs at once here, so the starts count the checks.
    dfuFiles({1, 2, 3, 5}, {1, 2, 3, 4});
    addInterface(plugNode(kDfuHardwareId), kDriversInterfaceGuid);
    sim::Time last{0};
    for (int i = 0; i < 10; ++i) {
        last = machine.now();
        // Each arm within 100 ms of the last finds the scan pending, deletes its timer and creates
        // a new 500 ms one, which pushes the check back.
        ArmDevNodeScanTimer(500);
        Sleep(100);
    }
    // The last arm's timer fires 500 ms after it; the longer wait shows that no second check
    // follows.
    Sleep(1000);
    std::vector<win32::LaunchRecord> all = launches();
    ASSERT_EQ(all.size(), 1u);
    // The time is measured from the last arm, not the first; without the push-back, a check would
    // come 500 ms after the first arm, while the burst is still running.
    EXPECT_EQ(all[0].time - last, std::chrono::milliseconds(500));
}

TEST_F(DetectionTest, ARearmAtTheMomentTheTimerFiresNeverLosesTheScan) {
    dfuFiles({1, 2, 3, 5}, {1, 2, 3, 4});
    addInterface(plugNode(kDfuHardwareId), kDriversInterfaceGuid);
    // Twenty rounds repeat the race between a firing timer and a rearm.
    for (int round = 0; round < 20; ++round) {
        ArmDevNodeScanTimer(500);
        Sleep(500);  // the timer fires now, on its own thread, as the next arm runs
        sim::Time rearm = machine.now();
        const std::size_t before = launches().size();
        ArmDevNodeScanTimer(500);
        Sleep(600);
        std::vector<win32::LaunchRecord> all = launches();
        // A scan must follow the rearm, whether the old timer's callback or the new timer ran it.
        ASSERT_GT(all.size(), before) << "round " << round;
        // The latest start comes no earlier than the rearm, so the rearm was not swallowed.
        EXPECT_GE(all.back().time, rearm);
        // Nothing is left armed after a round, so the next round's first arm starts from idle.
        EXPECT_EQ(serviceState().detection.scanArmed.load(), 0);
    }
}

TEST_F(DetectionTest, ATimerThatCannotBeCreatedLeavesNothingArmedAndInstallsAtOnce) {
    std::string chip = plugNode(kDfuHardwareId);
    // Only the next CreateTimerQueueTimer fails, as the later successful arm shows; here that is
    // the class install's timer.
    system.injectFailure("CreateTimerQueueTimer", ERROR_NOT_ENOUGH_MEMORY);
    InstallDevNodeDevices();
    // With no timer, the flag is cleared and the helper starts during the call.
    EXPECT_EQ(launchedParameters(), Strings{commandFor(kDfuHardwareId)});
    EXPECT_EQ(serviceState().detection.classInstallArmed.load(), 0);
    // The next check arms again.
    InstallDevNodeDevices();
    // The cleared flag lets the next check arm normally, this time with a working timer.
    EXPECT_EQ(serviceState().detection.classInstallArmed.load(), 1);
    Sleep(5100);
    // That timer's recheck gives the second start.
    EXPECT_EQ(launches().size(), 2u);

    // The scan timer: the check runs at once, and the next change arms again.
    system.injectFailure("CreateTimerQueueTimer", ERROR_NOT_ENOUGH_MEMORY);
    // The scan's timer fails, so the scan flag is cleared and the DFU check runs during the call;
    // the class install it arms gets a working timer.
    ArmDevNodeScanTimer(500);
    EXPECT_EQ(serviceState().detection.scanArmed.load(), 0);
    EXPECT_EQ(serviceState().detection.classInstallArmed.load(), 1) << "the scan's check ran and armed the install";
    Sleep(5100);
    // The armed class install starts the helper 5 s later, which is the third start.
    EXPECT_EQ(launches().size(), 3u);

    // A HID work item: installed at once.
    plugNode("USB\\VID_3A9C&PID_0409&MI_00");
    system.injectFailure("CreateTimerQueueTimer", ERROR_NOT_ENOUGH_MEMORY);
    DetectAndInstallHIDClassDevices();
    // The helper starts during the call.
    EXPECT_EQ(launchedParameters().back(), commandFor("USB\\VID_3A9C&PID_0409&MI_00"));
    machine.pnp().unplug(chip);
}

TEST_F(DetectionTest, PowerValuesGoToEveryInstanceAndOneFailingInstanceStopsNoOther) {
    km::Registry& registry = machine.kernel().registry();
    const std::string enumUsb = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\";
    Strings written;
    for (const char* model : {"USB\\VID_3A9C&PID_B10A", "USB\\VID_3A9C&PID_B687"}) {
        for (int i = 0; i < 3; ++i) {
            // Three instances of each model; the detection writes power values when the model is
            // present.
            std::string instance = plugNode(model);
            // The second instance has no "Device Parameters" key to write to.
            if (i != 1) {
                // Only the first and third instances get the key, so the third must still be
                // written after the second fails.
                registry.createKey(enumUsb + instance + "\\Device Parameters");
                written.push_back(instance);
            }
        }
    }
    DetectAndInstallHIDClassDevices();
    for (const std::string& instance : written) {
        for (const char* value : {"EnhancedPowerManagementEnabled", "AllowIdleIrpInD3"}) {
            // Both values are written as 0 to every instance that has the key.
            EXPECT_EQ(registry.getDword(enumUsb + instance + "\\Device Parameters", value), 0u) << instance << value;
        }
    }
    // The install checks' work items run (and free themselves) before the test ends.
    Sleep(6000);
}

// Compares each install-check row with the drivers' own tables, so a change of interface class on
// either side shows up here.
TEST(DetectionTables, TheClassesCountedAreTheOnesTheDriversRegister) {
    for (const InstallCheckRow& row : installCheckTable()) {
        SCOPED_TRACE(row.hardwareId);
        std::string id = row.hardwareId;
        // The four hex digits after "PID_" give the product ID; for example, "...&PID_0409&MI_00"
        // yields 0x0409.
        USHORT productId = USHORT(std::stoul(id.substr(id.find("PID_") + 4, 4), nullptr, 16));
        // IDs with an interface number are the bus driver's parent products and are not
        // filter-checked.
        if (id.find("&MI_00") != std::string::npos) {
            const fsimbus::ParentProduct* parent = fsimbus::FindParentProduct(0x3A9C, productId);
            ASSERT_NE(parent, nullptr);
            EXPECT_EQ(parent->interfaceGuid, row.interfaceClass);
            EXPECT_FALSE(row.filterCheck);
            continue;
        }
        // Every other row belongs to the lower filter and must be filter-checked.
        EXPECT_TRUE(row.filterCheck);
        std::optional<GUID> registered;
        for (const pelhid::ProductRow& product : pelhid::productTable()) {
            if (product.productId != productId) continue;
            // The last matching product row that has identification decides the interface
            // compared.
            if (const pelhid::IdentificationRow* ids = pelhid::IdentificationFor(product.productCode, productId)) {
                registered = ids->interfaceB;
            }
        }
        ASSERT_TRUE(registered);
        EXPECT_EQ(*registered, row.interfaceClass);
    }
    // The three drivers all register the same shared class as kDriversInterfaceGuid.
    EXPECT_EQ(peldfu::kSharedDfuInterfaceGuid, kDriversInterfaceGuid);
    EXPECT_EQ(pelhid::kRawSharedInterface, kDriversInterfaceGuid);
    EXPECT_EQ(fsimbus::kSharedInterfaceGuid, kDriversInterfaceGuid);
}

}  // namespace
