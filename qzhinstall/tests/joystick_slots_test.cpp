// The joystick slots as the service runs them: a plugged device gets the
// saved mode (exact report bytes) before it is polled, a change made on the
// device is saved and published within a poll, a second device of the model
// only gets the mode, a removal empties the slot, and devices whose feature
// reports cannot carry the mode are refused.
#include <gtest/gtest.h>

#include "driverutils/axis_mode.h"
#include "qzhinstall/service_state.h"
#include "qzhinstall/tests/axis_mode_fixture.h"

namespace qzt {
namespace {

using Bytes = std::vector<UCHAR>;

Bytes modeSet(UCHAR value, size_t length = 64) {
    Bytes report(length, 0);
    report[0] = 0xF1;
    report[1] = 0x01;
    report[3] = value;
    return report;
}

using JoystickSlotTest = AxisModeFixture;

TEST_F(JoystickSlotTest, TheSavedModeIsPushedAChangeOnTheDeviceFollowedAndASecondDeviceOnlyTold) {
    saveMode("AxisMode_0", 1);
    auto first = plug(0xB67C, 1);
    startService();
    EXPECT_EQ(first->axisModeSets(), std::vector<Bytes>{modeSet(0xFF)}) << "pushed at plug-in";
    EXPECT_EQ(first->axisMode(), 1);
    EXPECT_NE(serviceState().slots[0].deviceHandle.load(), INVALID_HANDLE_VALUE);

    // The user moves the switch: within a poll it is saved and published.
    first->switchAxisMode(0);
    pass(260);
    EXPECT_EQ(savedMode("AxisMode_0"), 0u);
    EXPECT_EQ(blockValue(0), std::make_pair(ULONG(0), ULONG(1)));
    EXPECT_EQ(first->axisModeSets().size(), 1u) << "a change on the device is not sent back";

    // A value that is no mode changes nothing.
    first->switchAxisMode(2);
    pass(600);
    EXPECT_EQ(savedMode("AxisMode_0"), 0u);
    first->switchAxisMode(0);

    // A second device of the model gets the mode but is not polled.
    auto second = plug(0xB67C, 2);
    EXPECT_EQ(second->axisModeSets(), std::vector<Bytes>{modeSet(0x00)});
    second->switchAxisMode(1);
    pass(600);
    EXPECT_EQ(savedMode("AxisMode_0"), 0u) << "the second device is not polled";
    EXPECT_EQ(serviceState().slots[0].openCount.load(), 1);

    // The first leaves: the slot empties; the next arrival is attached (the
    // second one would be, at the next detection pass, were it still there).
    unplug(1);
    EXPECT_EQ(serviceState().slots[0].deviceHandle.load(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(serviceState().slots[0].openCount.load(), 0);
    unplug(2);
    auto third = plug(0xB67C, 3);
    EXPECT_NE(serviceState().slots[0].deviceHandle.load(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(third->axisModeSets(), std::vector<Bytes>{modeSet(0x00)});
    third->switchAxisMode(1);
    pass(260);
    EXPECT_EQ(savedMode("AxisMode_0"), 1u);
    stopService();
}

// The mode chosen on the device, the mode saved and pushed at the next
// plug-in and the byte read back agree, for both modes.
TEST_F(JoystickSlotTest, TheModeChosenOnTheDeviceIsSavedPushedAndReadBackTheSame) {
    for (UCHAR mode : {UCHAR(0), UCHAR(1)}) {
        SCOPED_TRACE(int(mode));
        devices::HidControllerOptions options;
        options.state.axisMode = UCHAR(1 - mode);
        auto device = plug(0xB683, 1, options);
        startService();
        device->switchAxisMode(mode);
        pass(260);
        EXPECT_EQ(savedMode("AxisMode_1"), DWORD(mode));
        EXPECT_EQ(blockValue(36), std::make_pair(ULONG(mode), ULONG(2)));
        stopService();
        unplug(1);

        auto next = plug(0xB683, 1, options);
        startService();
        EXPECT_EQ(next->axisModeSets(), std::vector<Bytes>{modeSet(axis_mode::valueForMode(mode))});
        EXPECT_EQ(next->axisMode(), mode) << "byte 4 read back";
        stopService();
        unplug(1);
    }
}

TEST_F(JoystickSlotTest, ShutdownWithoutADeviceKeepsTheSavedModeAndARestartPushesIt) {
    saveMode("AxisMode_0", 1);
    startService();
    control(SERVICE_CONTROL_SHUTDOWN);
    EXPECT_EQ(savedMode("AxisMode_0"), 1u) << "a block value nobody published is not saved";
    stopService();
    EXPECT_EQ(savedMode("AxisMode_0"), 1u);
    auto device = plug(0xB67C, 1);
    startService();
    EXPECT_EQ(device->axisModeSets(), std::vector<Bytes>{modeSet(0xFF)});
    stopService();
}

// Feature reports too short for the mode, or longer than the poll's
// buffer, refuse the device; none at all attaches it without an exchange.
TEST_F(JoystickSlotTest, FeatureLengthsThePollCannotUseRefuseTheDevice) {
    struct Case {
        UCHAR dataBytes;
        bool kept;
    };
    saveMode("AxisMode_0", 1);
    startService();
    USHORT port = 1;
    for (Case c : {Case{3, false}, Case{127, false}, Case{0, true}, Case{4, true}}) {
        SCOPED_TRACE(int(c.dataBytes));
        devices::HidControllerOptions options;
        options.featureDataBytes = c.dataBytes;
        auto device = plug(0xB67C, port);
        unplug(port);
        device = plug(0xB67C, port, options);
        EXPECT_EQ(serviceState().slots[0].deviceHandle.load() != INVALID_HANDLE_VALUE, c.kept);
        EXPECT_EQ(device->axisModeSets().empty(), c.dataBytes == 0 || !c.kept);
        unplug(port);
        EXPECT_EQ(serviceState().slots[0].deviceHandle.load(), INVALID_HANDLE_VALUE);
        ++port;
    }
    stopService();
}

}  // namespace
}  // namespace qzt
