// The update devices as the service runs them: several at once in the map,
// each with its saved mode pushed and published; a second device with a
// watched identifier refused; the block's update-device value taken by the
// devices of type 1, index 0 without anything sent to them; a device
// unplugged while its reads are out; lengths the reports cannot use refused.
#include <gtest/gtest.h>

#include "driverutils/axis_mode.h"
#include "platform/win32/synch_api.h"
#include "qzhinstall/axis_modes/hid_device_rim_update.h"
#include "qzhinstall/hotas_share_mem.h"
#include "qzhinstall/service_state.h"
#include "qzhinstall/tests/axis_mode_fixture.h"

namespace qzt {
namespace {

using Bytes = std::vector<UCHAR>;

Bytes stateSet(UCHAR mode) {
    Bytes report(64, 0);
    const UCHAR head[] = {0xF2, 0x4F, 0x04, 0x02};
    std::copy(std::begin(head), std::end(head), report.begin());
    report[4] = mode;
    return report;
}

devices::HidControllerOptions updateDevice(ULONG id, UCHAR mode, USHORT type = 1) {
    devices::HidControllerOptions options;
    options.state.deviceId = id;
    options.state.deviceSubId = 1;
    options.state.deviceType = type;
    options.state.axisMode = mode;
    return options;
}

class UpdateDeviceTest : public AxisModeFixture {
protected:
    size_t mapSize() {
        ServiceState& state = serviceState();
        EnterCriticalSectionScope scope(tool);
        return state.updateDevices.size();
    }
    // Reads the map's size on the tool's side of the lock.
    struct EnterCriticalSectionScope {
        explicit EnterCriticalSectionScope(win32::Process& process) : scope(process) {
            EnterCriticalSection(&serviceState().mapLock);
        }
        ~EnterCriticalSectionScope() { LeaveCriticalSection(&serviceState().mapLock); }
        win32::Process::Scope scope;
    };
};

TEST_F(UpdateDeviceTest, SeveralDevicesEachWithItsModeAndADuplicateRefused) {
    saveMode("AxisMode_cafe0001_1", 1);
    auto a = plug(0xB68D, 1, updateDevice(0xCAFE0001, 0));
    startService();
    EXPECT_EQ(a->axisModeSets(), std::vector<Bytes>{stateSet(1)}) << "the saved mode pushed at start";
    EXPECT_EQ(a->axisMode(), 1);
    EXPECT_EQ(blockValue(72), std::make_pair(ULONG(1), ULONG(4)));

    auto b = plug(0xB68D, 2, updateDevice(0xCAFE0002, 1));
    EXPECT_TRUE(b->axisModeSets().empty()) << "nothing saved for it";
    auto duplicate = plug(0xB68D, 3, updateDevice(0xCAFE0001, 0));
    EXPECT_TRUE(duplicate->axisModeSets().empty()) << "refused before its monitor could push";
    EXPECT_EQ(mapSize(), 2u);

    // A change on a device is published within a monitor period.
    b->switchAxisMode(0);
    pass(260);
    EXPECT_EQ(blockValue(72), std::make_pair(ULONG(0), ULONG(4)));

    // Input reports reach the reader while the monitor runs.
    a->startMotion(std::chrono::milliseconds(10));
    pass(300);
    a->stopMotion();

    // Unplugged while its reads are out: the entry goes, its mode is saved.
    unplug(1);
    EXPECT_EQ(mapSize(), 1u);
    EXPECT_EQ(savedMode("AxisMode_cafe0001_1"), 1u);
    stopService();
    EXPECT_EQ(savedMode("AxisMode_cafe0002_1"), 0u) << "saved when its monitor ended";
}

// As written: the devices of type 1, index 0 take the block's value into
// memory and the registry; nothing is sent to any device, and the next
// reading of each device brings its own mode back.
TEST_F(UpdateDeviceTest, TheBlocksValueIsTakenByTheDevicesOfTypeOneIndexZeroOnly) {
    auto a = plug(0xB68D, 1, updateDevice(0xCAFE0001, 0));
    auto other = plug(0xB68D, 2, updateDevice(0xCAFE0003, 0, 2));
    startService();
    ASSERT_EQ(mapSize(), 2u);
    {
        win32::Process panel(system, "panel");
        win32::Process::Scope scope(panel);
        CQzHotasShareMem block;
        ASSERT_TRUE(block.Create(kAllAxisModeChanges, [](DWORD, PVOID) -> DWORD { return 0; }, nullptr));
        ASSERT_TRUE(block.PublishAxisMode(kUpdateDeviceAxisModeChanged, 1));
        machine.settle();
        EXPECT_EQ(savedMode("AxisMode_cafe0001_1"), 1u);
        EXPECT_EQ(savedMode("AxisMode_cafe0003_1"), std::nullopt) << "type 2 is not the one named";
        block.Release();
    }
    EXPECT_TRUE(a->axisModeSets().empty()) << "nothing is sent to the device";
    EXPECT_TRUE(other->axisModeSets().empty());
    pass(260);
    stopService();
    EXPECT_EQ(savedMode("AxisMode_cafe0001_1"), 0u) << "the device's own mode when its monitor ended";
}

TEST_F(UpdateDeviceTest, FeatureLengthsTheStateCannotUseRefuseTheDevice) {
    startService();
    USHORT port = 1;
    for (UCHAR dataBytes : {UCHAR(22), UCHAR(127), UCHAR(0)}) {
        SCOPED_TRACE(int(dataBytes));
        auto options = updateDevice(0xCAFE0100 + port, 0);
        options.featureDataBytes = dataBytes;
        plug(0xB68D, port, options);
        EXPECT_EQ(mapSize(), 0u);
        unplug(port);
        ++port;
    }
    plug(0xB68D, port, updateDevice(0xCAFE0200, 0));
    EXPECT_EQ(mapSize(), 1u) << "23 data bytes: the mode at byte 23 fits";
    stopService();
}

}  // namespace
}  // namespace qzt
