// Devices as Plug and Play nodes: their IDs and place on the bus, removal
// with transfers in flight, and re-enumeration as another device.
#include "platform/usb/tests/usb_fixture.h"

using namespace std::chrono_literals;

namespace ut {
namespace {

// The instance ID starts with the VID and PID from TestDevice's descriptor and ends in &0&2, the
// port number; the part in between is not checked. Hardware IDs add REV_0100 from bcdDevice.
// Compatible IDs come from the interface's class 03, subclass 00 and protocol 00.
TEST_F(UsbTest, APluggedDeviceIsANodeWithTheStacksIds) {
    auto device = plug(std::make_shared<TestDevice>(), 2);
    auto node = machine.pnp().node(device->instanceId());
    ASSERT_TRUE(node);
    EXPECT_EQ(node->parentId, pnp::Manager::kRootInstanceId);
    // rfind from position 0 returns 0 only when the string starts with the prefix, so this is a
    // prefix test.
    EXPECT_EQ(device->instanceId().rfind("USB\\VID_3A9C&PID_B363\\5&", 0), 0u) << device->instanceId();
    EXPECT_EQ(device->instanceId().substr(device->instanceId().size() - 4), "&0&2");
    EXPECT_EQ(node->hardwareIds, (std::vector<std::string>{"USB\\VID_3A9C&PID_B363&REV_0100", "USB\\VID_3A9C&PID_B363"}));
    EXPECT_EQ(node->compatibleIds, (std::vector<std::string>{"USB\\Class_03&SubClass_00&Prot_00",
                                                             "USB\\Class_03&SubClass_00", "USB\\Class_03"}));
    // Port and hub numbers are written with four digits: port 2 on hub 1 gives
    // Port_#0002.Hub_#0001.
    EXPECT_EQ(node->location, "Port_#0002.Hub_#0001");
    EXPECT_EQ(node->pdo, device->pdo());

    // The caller may name the device itself.
    usb::PlugOptions options;
    // A caller's instance ID and hardware IDs replace the generated ones. settle runs the
    // enumeration before the node is looked up.
    options.instanceId = "USB\\VID_3A9C&PID_B363\\SERIAL01";
    options.hardwareIds = std::vector<std::string>{"USB\\VID_3A9C&PID_B363"};
    auto named = bus().plug(std::make_shared<TestDevice>(), 3, options);
    machine.settle();
    ASSERT_TRUE(machine.pnp().node("USB\\VID_3A9C&PID_B363\\SERIAL01"));
    EXPECT_EQ(machine.pnp().node(named->instanceId())->hardwareIds, *options.hardwareIds);
}

TEST_F(UsbTest, ACompositeDevicesInterfaceIsANodeWithTheFunctionsIds) {
    usb::PlugOptions options;
    // Naming interface 0 makes the node a function of a composite device. MI_00 is added to the
    // device part of each hardware ID and to the instance ID, whose tail becomes the interface
    // number in four digits rather than the port.
    options.compositeInterface = 0;
    auto device = bus().plug(std::make_shared<TestDevice>(), 4, options);
    machine.settle();
    auto node = machine.pnp().node(device->instanceId());
    ASSERT_TRUE(node);
    EXPECT_EQ(device->instanceId().rfind("USB\\VID_3A9C&PID_B363&MI_00\\6&", 0), 0u) << device->instanceId();
    EXPECT_EQ(device->instanceId().substr(device->instanceId().size() - 7), "&0&0000");
    EXPECT_EQ(node->hardwareIds,
              (std::vector<std::string>{"USB\\VID_3A9C&PID_B363&REV_0100&MI_00", "USB\\VID_3A9C&PID_B363&MI_00"}));
    EXPECT_EQ(node->compatibleIds, (std::vector<std::string>{"USB\\Class_03&SubClass_00&Prot_00",
                                                             "USB\\Class_03&SubClass_00", "USB\\Class_03"}));
    EXPECT_EQ(node->location, "Port_#0004.Hub_#0001");
    // The same device on another port is another function.
    auto other = bus().plug(std::make_shared<TestDevice>(), 5, options);
    machine.settle();
    EXPECT_NE(other->instanceId(), device->instanceId());
    EXPECT_TRUE(machine.pnp().node(other->instanceId()));
}

TEST_F(UsbTest, TopologyAddressesThroughTwoHubLevels) {
    // The new controller sits at PCI bus 0, device 26, function 7, as the topology address below
    // shows. The default controller stays the first root hub's.
    usb::HostController& second = bus().addHostController(0, 26, 7, 4);
    EXPECT_EQ(&bus().defaultController(), &bus().rootHub().controller());
    // The outer hub hangs on the second root hub's port 2 and the inner one on the outer hub's
    // port 4, which puts the inner hub at tier 2.
    usb::Hub& outer = second.rootHub().addHub(2, 4);
    usb::Hub& inner = outer.addHub(4, 4);
    EXPECT_EQ(inner.tier(), 2);
    auto deep = bus().plug(std::make_shared<TestDevice>(), inner, 3);
    auto shallow = bus().plug(std::make_shared<TestDevice>(), outer, 3);
    extra = {deep, shallow};
    machine.settle();
    // The deep device's path reads root port 2, then hub ports 4 and 3, and a zero ends the list.
    // The shallow one has only hub port 3.
    const USB_TOPOLOGY_ADDRESS& a = deep->topologyAddress();
    EXPECT_EQ(a.PciBusNumber, 0u);
    EXPECT_EQ(a.PciDeviceNumber, 26u);
    EXPECT_EQ(a.PciFunctionNumber, 7u);
    EXPECT_EQ(a.RootHubPortNumber, 2);
    EXPECT_EQ(a.HubPortNumber[0], 4);
    EXPECT_EQ(a.HubPortNumber[1], 3);
    EXPECT_EQ(a.HubPortNumber[2], 0);
    EXPECT_EQ(shallow->topologyAddress().HubPortNumber[0], 3);
    EXPECT_EQ(shallow->topologyAddress().HubPortNumber[1], 0);
    // Same model, same last port, other paths: other instance IDs.
    EXPECT_NE(deep->instanceId(), shallow->instanceId());
    // On the second controller the instance ID starts 7&, where the first test's device got 5&.
    EXPECT_EQ(deep->instanceId().rfind("USB\\VID_3A9C&PID_B363\\7&", 0), 0u) << deep->instanceId();
    EXPECT_EQ(machine.pnp().node(deep->instanceId())->location, fmt::format("Port_#0003.Hub_#{:04}", inner.number()));

    // What the device reports matches.
    USB_TOPOLOGY_ADDRESS asked{};
    AsyncUrb request;
    // The address returned through the IOCTL must match the one the bus holds, byte for byte.
    request.send(deep->pdo(), IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, &asked);
    EXPECT_EQ(request.wait(), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&asked, &a, sizeof a), 0);

    // Five hubs in a row at most; taken ports are refused.
    usb::Hub* hub = &inner;
    // Hubs are added from tier 3 up to kMaxExternalTiers, and one more is refused. The inner hub's
    // port 3, already taken by deep, is refused too, and so is its port 9.
    for (int tier = 3; tier <= usb::Hub::kMaxExternalTiers; ++tier) hub = &hub->addHub(1, 2);
    EXPECT_THROW(hub->addHub(1, 2), std::invalid_argument);
    EXPECT_THROW(bus().plug(std::make_shared<TestDevice>(), inner, 3), std::invalid_argument);
    EXPECT_THROW(bus().plug(std::make_shared<TestDevice>(), inner, 9), std::invalid_argument);
}

TEST_F(UsbTest, UnplugFailsWhatIsInFlightAndWhatComesAfter) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    auto [in, out] = configure(*device, *model);
    // Nothing is queued for bulk IN, so the read parks in the model, and the silent vendor request
    // is never answered. Both are therefore in flight when the port disconnects.
    UCHAR buffer[8];
    AsyncUrb read;
    buildBulk(read.urb, in, true, buffer, sizeof buffer);
    AsyncUrb control;
    buildVendorRequest(control.urb, kSilentRequest, true, buffer, 4);
    read.send(device->pdo());
    control.send(device->pdo());
    machine.settle();
    // The disconnect starts on the model's side, through the port it was given in attached.
    model->port()->disconnect();
    EXPECT_FALSE(device->connected());  // new requests fail from now on
    EXPECT_EQ(read.wait(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(read.urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(control.wait(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(control.urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    machine.settle();
    EXPECT_FALSE(machine.pnp().node(device->instanceId()));
    EXPECT_EQ(bus().rootHub().deviceAt(1), nullptr);
    EXPECT_EQ(model->detaches, 1);
    EXPECT_EQ(model->port(), nullptr);
    EXPECT_EQ(device->pendingTransfers(), 0u);
}

TEST_F(UsbTest, SurpriseRemovalFromPlugAndPlayEndsTransfersInFlight) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    auto [in, out] = configure(*device, *model);
    UCHAR buffer[8];
    AsyncUrb read;
    buildBulk(read.urb, in, true, buffer, sizeof buffer);
    read.send(device->pdo());
    machine.settle();
    // This time removal starts from Plug and Play. The parked read is cancelled in the model,
    // which records the one ID.
    machine.pnp().unplug(device->instanceId());
    EXPECT_EQ(read.wait(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(read.urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    machine.settle();
    EXPECT_FALSE(device->connected());
    EXPECT_EQ(model->detaches, 1);
    EXPECT_EQ(model->cancelledIds.size(), 1u);
    EXPECT_EQ(bus().rootHub().deviceAt(1), nullptr);
    // An answer from the model after it left changes nothing.
    model->queueIn({1});
    machine.settle();
}

TEST_F(UsbTest, ReenumeratingAsAnotherDeviceKeepsThePort) {
    auto app = std::make_shared<TestDevice>(0xB363);
    auto loader = std::make_shared<TestDevice>(0xB3FF);
    // A vendor kReboot request makes the app model ask its port to re-enumerate as the loader,
    // whose product ID is B3FF.
    app->replacement = loader;
    usb::Hub& hub = bus().rootHub().addHub(4, 4);
    auto device = bus().plug(app, hub, 2);
    machine.settle();
    const std::string oldId = device->instanceId();
    URB reboot{};
    buildVendorRequest(reboot, kReboot, false, nullptr, 0);
    AsyncUrb request;
    std::memcpy(&request.urb, &reboot, sizeof reboot);
    request.send(device->pdo());
    EXPECT_EQ(request.wait(), STATUS_NO_SUCH_DEVICE);  // the device left before it answered
    machine.settle();

    // The loader takes the same hub port, and so the same topology address, under a new instance
    // ID built from its own product ID.
    auto next = hub.deviceAt(2);
    ASSERT_NE(next, nullptr);
    extra = {next};
    EXPECT_EQ(next->model(), loader);
    EXPECT_FALSE(machine.pnp().node(oldId));
    EXPECT_TRUE(machine.pnp().node(next->instanceId()));
    EXPECT_EQ(next->instanceId().rfind("USB\\VID_3A9C&PID_B3FF\\6&", 0), 0u) << next->instanceId();
    EXPECT_EQ(std::memcmp(&next->topologyAddress(), &device->topologyAddress(), sizeof(USB_TOPOLOGY_ADDRESS)), 0);
    EXPECT_EQ(app->detaches, 1);
    EXPECT_EQ(loader->attaches, 1);
}

}  // namespace
}  // namespace ut
