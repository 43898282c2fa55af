// The Hotas service with its axis-mode code on a machine with the HID
// stack: the stand-in detection pass (the slots' two models and the update
// devices, found by their HID hardware IDs), the controllers plugged and
// unplugged by port, and a tool process to read the registry and the
// shared block as the control panel would.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "devices/hid_controller.h"
#include "platform/win32/system.h"
#include "qzhinstall/tests/service_fixture.h"

namespace qzt {

class AxisModeFixture : public ServiceFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    void startService();
    void stopService();
    void control(DWORD code);

    std::shared_ptr<devices::HidController> plug(USHORT productId, USHORT port,
                                                 devices::HidControllerOptions options = {});
    void unplug(USHORT port);
    // Lets `ms` of virtual time pass.
    void pass(DWORD ms);

    std::optional<DWORD> savedMode(const std::string& valueName);
    void saveMode(const std::string& valueName, DWORD mode);
    // The block's axis mode at `offset` and its change flags (nothing when
    // the block does not exist).
    std::optional<std::pair<ULONG, ULONG>> blockValue(size_t offset);

    std::map<USHORT, std::shared_ptr<usb::UsbDevice>> plugged;
    win32::Process tool{system, "tool"};
};

}  // namespace qzt
