// The package installs itself: on a machine whose drivers are not installed
// yet, a device plugged in runs without its driver until the running
// service notices it, starts the install helper, and the helper's install
// has Plug and Play bind the driver; the device then works under it.
#include <gtest/gtest.h>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "devices/dfuse_bootloader_device.h"
#include "devices/hid_controller.h"
#include "devices/hid_product_catalogue.h"
#include "driverpackages/driver_packages.h"
#include "platform/core/guid.h"
#include "platform/hid/hid_stack.h"
#include "platform/hid/hid_user.h"
#include "platform/kernel/io_manager.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "platform/win32/driver_store.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/shell_api.h"
#include "platform/win32/system.h"
#include "qzhinstall/detection/device_detection.h"
#include "qzhinstall/device_seams.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_identity.h"

namespace {

// Path under which the service's program is registered and the service is created; starting the
// service runs qzHInstallMain with the service's arguments.
constexpr char kServiceImage[] = "C:\\Program Files\\Orvane\\Drivers\\qzHInstall.exe";
// Interface B of product 0x0405, which the HID filter registers.
constexpr GUID kFilterInterface = core::guid("{60857BCB-B6D8-945D-BA0C-621FF6315063}");

// Set up in the constructor in this order: the HID stack and driver packages, then clean device
// seams and detection, then the service created and started. A final settle lets the service run
// before any test plugs a device.
class InstallRoadTest : public ::testing::Test {
protected:
    InstallRoadTest() {
        hid::installHidStack(machine.pnp());
        packages::placeDriverPackages(system);
        // deviceSeams() is process-wide, so it is reset here and again in the destructor; one
        // test's seams never reach the next.
        deviceSeams() = DeviceSeams{};
        InstallDeviceDetection();
        system.services().registerProgram(kServiceImage, [](win32::Process&, const std::vector<std::string>& args) {
            return qzHInstallMain(args);
        });
        win32::ServiceConfig config;
        config.name = kServiceName;
        config.imagePath = kServiceImage;
        system.services().create(config);
        EXPECT_EQ(system.services().start(kServiceName, {}), ERROR_SUCCESS);
        machine.settle();
    }
    // Services stop first; then whatever sits on root-hub ports 1 to 4 is unplugged, which
    // includes the second controller plugged on port 2.
    ~InstallRoadTest() override {
        system.services().stopAll();
        for (std::size_t port = 1; port <= 4; ++port) {
            if (auto device = machine.usb().rootHub().deviceAt(USHORT(port))) machine.usb().unplug(device);
        }
        machine.settle();
        deviceSeams() = DeviceSeams{};
    }

    // Parameters of every shell launch, in launch order; each entry is one helper command line
    // started by the service.
    std::vector<std::string> helperCommands() {
        std::vector<std::string> out;
        for (const win32::LaunchRecord& launch : system.shell().launches()) out.push_back(launch.parameters);
        return out;
    }

    // machine is declared before system because members are built in declaration order and system
    // takes machine in its constructor.
    sim::Machine machine;
    win32::System system{machine};
};

TEST_F(InstallRoadTest, AControllerPluggedIntoABareMachineGetsTheFilterThroughTheHelper) {
    const devices::HidProductFacts& facts = *devices::findHidProduct(0x0405);
    auto controller = std::make_shared<devices::HidController>(facts);
    machine.usb().plug(controller, 1);
    machine.settle();

    // The helper gets the IDSTARTDB verb, the hardware ID without its revision, and the filter's
    // INF name.
    std::vector<std::string> commands = helperCommands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), std::string(packages::kDriverFolder) +
                                    "\\qzInstallHelperKVS.exe IDSTARTDB USB\\VID_3A9C&PID_0405 PelHidUsbLowerDevKVS.inf");
    std::vector<win32::InstallCall> calls = system.driverStore().calls();
    ASSERT_FALSE(calls.empty());
    // The first install call into the driver store must succeed, and the helper must exit with 0.
    EXPECT_EQ(calls.front().result, ERROR_SUCCESS);
    EXPECT_EQ(system.shell().launches().front().exitCode, 0);

    // The filter sits below the HID stack and registered its interface.
    std::shared_ptr<usb::UsbDevice> plugged = machine.usb().rootHub().deviceAt(1);
    // The controller is still on port 1, so the install bound the filter without a replug.
    ASSERT_NE(plugged, nullptr);
    std::vector<pnp::InterfaceInfo> filterInterfaces = machine.pnp().interfaces().list(kFilterInterface);
    ASSERT_EQ(filterInterfaces.size(), 1u);
    std::optional<pnp::NodeInfo> node = machine.pnp().node(filterInterfaces.front().instanceId);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->lowerFilters, std::vector<std::string>{"PelHidUsbDevLowerKVS"});
    // The node is Started with exactly that one lower filter.
    EXPECT_EQ(node->state, pnp::NodeState::Started);

    // And the controller works: its collection answers an application.
    app::Process application(machine.kernel(), "application");
    std::vector<std::string> paths = hid::hidDevicePaths(machine.pnp());
    ASSERT_FALSE(paths.empty());
    app::OpenResult opened = application.createFile(paths.front());
    ASSERT_TRUE(opened.ok());
    HIDD_ATTRIBUTES attributes{};
    // The request passes through the whole stack with the filter in it, and the controller's
    // product ID 0x0405 comes back.
    EXPECT_TRUE(hid::HidD_GetAttributes(application, opened.handle, attributes).ok());
    EXPECT_EQ(attributes.ProductID, 0x0405);
    application.closeHandle(opened.handle);

    // Installed once: the next pass finds the driver and starts nothing.
    const std::size_t before = system.shell().launches().size();
    // The launch count is taken before the replug. A second controller on port 2 must add no
    // launch, because detection now finds the driver installed.
    machine.usb().unplug(plugged);
    machine.settle();
    machine.usb().plug(std::make_shared<devices::HidController>(facts), 2);
    machine.settle();
    EXPECT_EQ(system.shell().launches().size(), before);
}

TEST_F(InstallRoadTest, ADfuBootloaderGetsItsDriverFiveSecondsAfterItArrives) {
    // The time is simulated, so the 5.5 s delay below is checked exactly rather than within a
    // margin.
    sim::Time plugged = machine.now();
    machine.usb().plug(std::make_shared<devices::DfuSeBootloaderDevice>(), 1);
    machine.settle();

    std::vector<win32::LaunchRecord> launches = system.shell().launches();
    ASSERT_EQ(launches.size(), 1u);
    // Unlike the controller, the bootloader gets the IDSTARTDBDB verb and its own hardware ID.
    EXPECT_EQ(launches[0].parameters, std::string(packages::kDriverFolder) +
                                          "\\qzInstallHelperKVS.exe IDSTARTDBDB USB\\VID_0483&PID_DF11 PelSTDFUDev.inf");
    // The scan 500 ms after the node arrived, then the 5 s grace.
    EXPECT_EQ(launches[0].time - plugged, std::chrono::milliseconds(5500));
    std::vector<win32::InstallCall> calls = system.driverStore().calls();
    ASSERT_EQ(calls.size(), 1u);
    // The helper is given only the INF's name, but the store installs it from the DFU folder.
    EXPECT_EQ(calls[0].infPath, std::string(packages::kDfuFolder) + "\\PelSTDFUDev.inf");
    EXPECT_EQ(calls[0].result, ERROR_SUCCESS);

    std::shared_ptr<usb::UsbDevice> chip = machine.usb().rootHub().deviceAt(1);
    ASSERT_NE(chip, nullptr);
    // A device object attached above the bootloader's PDO shows that a driver started on it.
    ASSERT_NE(chip->pdo()->AttachedDevice, nullptr) << "no driver on the bootloader";
    EXPECT_EQ(machine.pnp().interfaces().list(peldfu::kSharedDfuInterfaceGuid).size(), 1u);
    std::vector<win32::InstalledPackage> installed = system.driverStore().installed();
    // The store holds exactly one package, the DFU INF.
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].infName, "PelSTDFUDev.inf");
}

}  // namespace
