// A seeded run of plugs, unplugs, mode changes made on the devices and in
// the shared block, then a service stop: the service ends with no handle
// left and no thread running, and the saved modes agree with the devices.
#include <gtest/gtest.h>

#include <random>

#include "qzhinstall/axis_modes/axis_mode_registry.h"
#include "qzhinstall/hotas_share_mem.h"
#include "qzhinstall/service_state.h"
#include "qzhinstall/tests/axis_mode_fixture.h"

namespace qzt {
namespace {

using AxisModeStressTest = AxisModeFixture;

// Every port number, action and mode in the run comes from this generator, and the trace prints
// its seed, so a failing run can be replayed exactly from the machine's seed.
TEST_F(AxisModeStressTest, PlugsUnplugsAndModeChangesThenAStopLeaveTheSavedModesConsistent) {
    std::mt19937_64 random(machine.seed());
    SCOPED_TRACE(testing::Message() << "seed " << machine.seed());
    constexpr USHORT kPorts = 6;
    constexpr USHORT kModels[] = {0xB67C, 0xB683, 0xB68D};
    // The model is kept beside the device so that the end checks can group the modes read back by
    // model and pick out the update-device model, 0xB68D.
    struct Plugged {
        USHORT model;
        std::shared_ptr<devices::HidController> device;
    };
    std::map<USHORT, Plugged> devices;
    startService();
    win32::Process panel(system, "panel");
    CQzHotasShareMem block;
    {
        win32::Process::Scope scope(panel);
        ASSERT_TRUE(block.Create(kAllAxisModeChanges, [](DWORD, PVOID) -> DWORD { return 0; }, nullptr));
    }
    for (int step = 0; step < 60; ++step) {
        const USHORT port = USHORT(1 + random() % kPorts);
        switch (random() % 5) {
            case 0:
                // A port that already holds a device is skipped, so each port has at most one
                // device. The device id is 0xD0000000 plus the port, and the end check rebuilds
                // that id to find the update device's saved value name.
                if (!devices.count(port)) {
                    USHORT model = kModels[random() % 3];
                    devices::HidControllerOptions options;
                    options.state.axisMode = UCHAR(random() % 2);
                    options.state.deviceId = 0xD0000000u + port;
                    devices[port] = Plugged{model, plug(model, port, options)};
                }
                break;
            case 1:
                // The fixture is asked to unplug even an empty port, and erase on a missing key
                // does nothing, so both lines run whatever the port holds.
                unplug(port);
                devices.erase(port);
                break;
            case 2:
                if (devices.count(port)) devices[port].device->switchAxisMode(UCHAR(random() % 2));
                break;
            case 3: {
                win32::Process::Scope scope(panel);
                const DWORD flags[] = {kSlot0AxisModeChanged, kSlot1AxisModeChanged, kUpdateDeviceAxisModeChanged};
                // The panel writes a random 0 or 1 under one of the three change flags. Settling
                // lets the service's listener take the change before the next step picks another
                // action.
                block.PublishAxisMode(flags[random() % 3], ULONG(random() % 2));
                machine.settle();
                break;
            }
            default: pass(DWORD(50 + random() % 400)); break;
        }
    }
    {
        win32::Process::Scope scope(panel);
        // The panel leaves the block before the quiet period, so the last writes the service sees
        // are the ones made during the steps.
        block.Release();
    }
    // Quiet: every device's mode is read back once more.
    pass(600);
    // Modes are grouped by model because a slot's saved value only has to match one device of its
    // model. With two of a model plugged, only one of them is polled.
    std::map<USHORT, std::vector<DWORD>> slotModes;
    for (auto& [port, plugged] : devices) slotModes[plugged.model].push_back(plugged.device->axisMode());
    // Which slots still hold a device is read before stopService. A slot without one is only
    // checked for a saved value of 0 or 1.
    const bool slotKept[2] = {serviceState().slots[0].deviceHandle.load() != INVALID_HANDLE_VALUE,
                              serviceState().slots[1].deviceHandle.load() != INVALID_HANDLE_VALUE};
    stopService();

    for (auto& [port, plugged] : devices) {
        // Only the update-device model is checked per device, under the value name built from its
        // device id and 1. The two slot models are checked by slot below.
        if (plugged.model != 0xB68D) continue;
        EXPECT_EQ(savedMode(deviceAxisModeValueName(0xD0000000u + port, 1)), DWORD(plugged.device->axisMode()))
            << "update device on port " << port;
    }
    for (DWORD slot = 0; slot < 2; ++slot) {
        std::optional<DWORD> saved = savedMode(slotAxisModeValueName(slot));
        if (saved) {
            EXPECT_LE(*saved, 1u);
        }
        if (!slotKept[slot]) continue;
        // kModels[slot] gives the model of slot 0 and slot 1 in the order of the slot value names.
        const auto& modes = slotModes[kModels[slot]];
        ASSERT_TRUE(saved.has_value());
        EXPECT_NE(std::find(modes.begin(), modes.end(), *saved), modes.end())
            << "slot " << slot << " saved the mode of a device it polled";
    }
}

}  // namespace
}  // namespace qzt
