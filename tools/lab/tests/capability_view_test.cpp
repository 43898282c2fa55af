// What show and ioctl see of a device's driver: the records the running
// driver gives through its control codes, and, once the driver has stopped
// on the device (the node disabled), the profile's records with the reason,
// and a handle that cannot be had.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/kernel/user_memory.h"
#include "tools/lab/capability_view.h"
#include "tools/lab/device_control.h"
#include "tools/lab/lab_error.h"

namespace {

namespace fs = std::filesystem;

class LabCapabilityView : public ::testing::Test {
protected:
    void SetUp() override {
        options.stateFolder =
            fs::temp_directory_path() /
            fmt::format("lab-view-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
        fs::remove_all(options.stateFolder);
        options.seed = 7;
    }
    void TearDown() override { fs::remove_all(options.stateFolder); }

    static lab::CapabilityView view(lab::LabSession& session, const lab::PluggedDevice& device) {
        return lab::readCapabilityView(session, device, device.model->deviceDescriptor(), 64, 64);
    }
    static void setEnabled(lab::LabSession& session, const lab::PluggedDevice& device, bool enabled) {
        const std::string instance = device.port->instanceId();
        auto operation = enabled ? session.machine().pnp().enable(instance) : session.machine().pnp().disable(instance);
        session.machine().settle();
        ASSERT_TRUE(operation->finished());
        ASSERT_EQ(operation->status(), STATUS_SUCCESS);
    }

    lab::LabOptions options;
};

TEST_F(LabCapabilityView, TheRunningDriversRecordsThenTheProfileOnceItStops) {
    lab::LabSession session(options, "show");
    const lab::PluggedDevice& device = session.plug(lab::resolveProduct("3"), 0x11223344);

    // What only the driver's start fills: the versions it read, the
    // instance name, the serial number from the device's EEPROM.
    const lab::CapabilityView running = view(session, device);
    ASSERT_TRUE(running.fromDriver) << running.profileReason;
    EXPECT_EQ(running.basic.bootloaderVersion, 0x0105u);
    EXPECT_EQ(running.basic.firmwareVersion, 0x0100u);
    EXPECT_NE(running.basic.instanceName[0], 0);
    EXPECT_EQ(running.productCode, 3u);
    ASSERT_TRUE(running.serialNumber.has_value());
    EXPECT_EQ(*running.serialNumber, (std::vector<UCHAR>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_FALSE(running.caps2.has_value());  // refused for this product: none shown
    EXPECT_FALSE(running.versionRecord.has_value());
    EXPECT_EQ(running.moduleFieldsFromDriver, std::vector<std::string>{"moduleConnected"});
    EXPECT_EQ(running.reads.front().code, kx7bulk::control::kIoctlBasicCaps);

    setEnabled(session, device, false);
    const lab::CapabilityView stopped = view(session, device);
    EXPECT_FALSE(stopped.fromDriver);
    EXPECT_EQ(stopped.profileReason, "the bulk driver is not started on the device");
    EXPECT_TRUE(stopped.reads.empty());
    EXPECT_EQ(stopped.basic.productCode, 3u);
    EXPECT_EQ(stopped.basic.appStartAddress, running.basic.appStartAddress);
    EXPECT_EQ(stopped.basic.bootloaderVersion, 0u);  // filled at start only
    EXPECT_EQ(stopped.basic.instanceName[0], 0);
    EXPECT_FALSE(stopped.productCode.has_value());
    EXPECT_FALSE(stopped.serialNumber.has_value());
    try {
        lab::DeviceControl control(session, device);
        ADD_FAILURE() << "a handle on a device without its driver";
    } catch (const lab::LabError& error) {
        EXPECT_NE(std::string(error.what()).find("device 1 has no bulk driver started on it"), std::string::npos)
            << error.what();
    }

    // Started again, the driver answers again.
    setEnabled(session, device, true);
    EXPECT_TRUE(view(session, device).fromDriver);
    session.save();
}

TEST_F(LabCapabilityView, ARequestTheDriverKeepsIsCancelledAtTheLimit) {
    lab::LabSession session(options, "ioctl");
    const lab::PluggedDevice& device = session.plug(lab::resolveProduct("6"), std::nullopt);
    lab::DeviceControl control(session, device);
    // A bulk packet read waits for a packet the device never sends.
    bool cancelled = false;
    const lab::ControlReply read =
        control.callWithin(kx7bulk::control::kIoctlReadBulkPacket, {}, 64, std::chrono::seconds(5), cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_TRUE(read.returned().empty());
    // The handle still serves the next request.
    const lab::ControlReply code =
        control.callWithin(kx7bulk::control::kIoctlProductCode, {}, 4, std::chrono::seconds(5), cancelled);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(code.status, STATUS_SUCCESS);
    EXPECT_EQ(code.output, (std::vector<UCHAR>{6, 0, 0, 0}));
}

TEST_F(LabCapabilityView, ACallWithoutMemoryForItsOutputGivesItsInputBack) {
    lab::LabSession session(options, "ioctl");
    const lab::PluggedDevice& device = session.plug(lab::resolveProduct("3"), std::nullopt);
    lab::DeviceControl control(session, device);
    const std::vector<UCHAR> input(4, 0);
    // More than the process can map: the input is mapped, the output is not.
    const ULONG tooLarge = ULONG(km::UserAddressSpace::kLargestMapping + 1);
    EXPECT_THROW(control.call(kx7bulk::control::kIoctlBootloaderVersion, input, tooLarge), lab::LabError);
    EXPECT_EQ(control.buffersMapped(), 0u);
    EXPECT_EQ(control.call(kx7bulk::control::kIoctlBootloaderVersion, input, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(control.buffersMapped(), 0u);
}

}  // namespace
