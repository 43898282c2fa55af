// Bus addresses: each host controller hands out the lowest free one to hubs
// and devices, never one a connected device holds, and refuses the 128th.
#include <set>

#include "platform/usb/tests/usb_fixture.h"

namespace ut {
namespace {

TEST_F(UsbTest, EachControllerGivesTheLowestFreeAddressToHubsAndDevices) {
    auto first = plug(std::make_shared<TestDevice>(), 1);
    usb::Hub& hub = bus().rootHub().addHub(2, 4);
    auto behindHub = bus().plug(std::make_shared<TestDevice>(), hub, 1);
    machine.settle();
    extra = {behindHub};
    EXPECT_EQ(first->address(), 1);
    EXPECT_EQ(hub.address(), 2);
    EXPECT_EQ(behindHub->address(), 3);
    EXPECT_EQ(bus().defaultController().addressesInUse(), 3u);
    // The Plug and Play address is the port, as the platform's USB stack
    // reports it; the bus address is the controller's.
    EXPECT_EQ(behindHub->description().address, 1u);

    // A freed address is the lowest free one again; the live ones are skipped.
    bus().unplug(first);
    machine.settle();
    auto next = plug(std::make_shared<TestDevice>(), 3);
    EXPECT_EQ(next->address(), 1);
    auto after = plug(std::make_shared<TestDevice>(), 4);
    EXPECT_EQ(after->address(), 4);

    // Another controller numbers its own devices from 1; their pipes are
    // told apart by the bus.
    usb::HostController& second = bus().addHostController(0, 26, 0, 2);
    auto other = bus().plug(std::make_shared<TestDevice>(), second.rootHub(), 1);
    machine.settle();
    extra.push_back(other);
    EXPECT_EQ(other->address(), 1);
    EXPECT_NE(other->pipe(kBulkIn), next->pipe(kBulkIn));
    EXPECT_EQ(second.addressesInUse(), 1u);

    // An empty hub can be taken off; its address is free again.
    bus().unplug(behindHub);
    machine.settle();
    EXPECT_THROW(bus().rootHub().removeHub(1), std::invalid_argument);  // no hub there
    bus().rootHub().removeHub(2);
    EXPECT_EQ(bus().rootHub().hubAt(2), nullptr);
    auto onFreedPort = plug(std::make_shared<TestDevice>(), 2);
    EXPECT_EQ(onFreedPort->address(), 2);
}

TEST_F(UsbTest, TheHundredTwentyEighthDeviceOnAControllerFailsEnumeration) {
    // Eight hubs of sixteen ports on the root ports, then devices to 127.
    std::vector<usb::Hub*> hubs;
    for (USHORT port = 1; port <= bus().rootHub().ports(); ++port) hubs.push_back(&bus().rootHub().addHub(port, 16));
    std::vector<std::shared_ptr<usb::UsbDevice>> devices;
    while (bus().defaultController().addressesInUse() < usb::HostController::kMaxAddress) {
        usb::Hub& hub = *hubs[devices.size() / 16];
        devices.push_back(bus().plug(std::make_shared<TestDevice>(), hub, USHORT(devices.size() % 16 + 1)));
    }
    machine.settle();
    extra = devices;
    EXPECT_EQ(devices.size(), 119u);
    std::set<USHORT> addresses;
    for (const auto& device : devices) addresses.insert(device->address());
    for (const usb::Hub* hub : hubs) addresses.insert(hub->address());
    EXPECT_EQ(addresses.size(), 127u);
    EXPECT_EQ(*addresses.begin(), 1);
    EXPECT_EQ(*addresses.rbegin(), 127);

    // The next device stays off Plug and Play, its port free and marked;
    // the next hub too.
    const std::size_t nodes = machine.pnp().instanceIds().size();
    usb::Hub& last = *hubs.back();
    auto refused = std::make_shared<TestDevice>();
    EXPECT_THROW(bus().plug(refused, last, 16), usb::EnumerationFailed);
    machine.settle();
    EXPECT_EQ(machine.pnp().instanceIds().size(), nodes);
    EXPECT_EQ(last.deviceAt(16), nullptr);
    EXPECT_TRUE(last.enumerationFailed(16));
    EXPECT_EQ(refused->attaches, 0);
    EXPECT_THROW(last.addHub(16, 4), usb::EnumerationFailed);
    EXPECT_EQ(last.hubAt(16), nullptr);

    // Once a device leaves, the next one takes its address, and the port
    // forgets the failure.
    const USHORT freed = devices[40]->address();
    bus().unplug(devices[40]);
    machine.settle();
    auto taken = bus().plug(std::make_shared<TestDevice>(), last, 16);
    machine.settle();
    extra.push_back(taken);
    EXPECT_EQ(taken->address(), freed);
    EXPECT_FALSE(last.enumerationFailed(16));
    EXPECT_TRUE(machine.pnp().node(taken->instanceId()).has_value());
}

TEST_F(UsbTest, PlugCyclesNeverGiveALiveAddress) {
    std::vector<std::shared_ptr<usb::UsbDevice>> kept;
    for (USHORT port = 1; port <= 3; ++port) kept.push_back(plug(std::make_shared<TestDevice>(), port));
    for (int cycle = 0; cycle < 200; ++cycle) {
        auto device = bus().plug(std::make_shared<TestDevice>(), USHORT(4 + cycle % 4));
        for (const auto& live : kept) ASSERT_NE(device->address(), live->address()) << "cycle " << cycle;
        EXPECT_EQ(device->address(), 4);
        bus().unplug(device);
        if (cycle % 50 == 0) machine.settle();
    }
    machine.settle();
    EXPECT_EQ(bus().defaultController().addressesInUse(), 3u);
}

TEST_F(UsbTest, AReenumeratedDeviceTakesTheLowestFreeAddress) {
    auto app = std::make_shared<TestDevice>(0xB363);
    app->replacement = std::make_shared<TestDevice>(0xB3FF);
    auto device = plug(app, 2);
    auto other = plug(std::make_shared<TestDevice>(), 3);
    EXPECT_EQ(device->address(), 1);
    URB reboot{};
    buildVendorRequest(reboot, kReboot, false, nullptr, 0);
    send(device->pdo(), reboot);
    machine.settle();
    auto next = bus().rootHub().deviceAt(2);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, device);
    // The old device gave its address back as it left.
    EXPECT_EQ(next->address(), 1);
    EXPECT_NE(next->address(), other->address());
    EXPECT_EQ(bus().defaultController().addressesInUse(), 2u);
}

}  // namespace
}  // namespace ut
