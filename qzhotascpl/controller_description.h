// The controller behind the page: who it is (vendor and product ID after the
// remapping of the maker's variants), its HID path and report lengths, its
// versions and mode, its game-controller capabilities, the control panel's
// own file version, and the two game-controller devices made for it.
#pragma once

#include <string>

#include "platform/win32/game_controller.h"

inline constexpr USHORT kMakerVendorId = 0x3A9C;

struct ControllerDescription {
    USHORT vendorId = 0;
    USHORT productId = 0;
    bool secondVariant = false;
    bool virtualDevice = false;
    DWORD joystickId = 0;
    std::u16string productName;
    std::u16string hidPath;
    USHORT featureLength = 0;
    USHORT inputLength = 0;
    LONG firmwareVersion = -1;
    LONG secondVersion = -1;
    DWORD mode = 0;
    DWORD axes = 0, buttons = 0, povs = 0, flags = 0;
    DWORD packedFileVersion = 0;
    IDirectInput8W* input[2] = {nullptr, nullptr};
    IDirectInputDevice8W* device[2] = {nullptr, nullptr};
};

// The module's controller description.
ControllerDescription& Controller();

struct RemappedProduct {
    USHORT productId;
    bool secondVariant;
    bool virtualDevice;
};
// The maker's variants shown as the product they are a variant of; other
// vendors' IDs unchanged.
RemappedProduct RemapProductId(USHORT vendorId, USHORT productId);

// Major in bits 24-31, minor in 16-23, the build's and the revision's low
// bytes in 8-15 and 0-7.
constexpr DWORD PackFileVersion(WORD major, WORD minor, WORD build, WORD revision) {
    return DWORD(major & 0xFF) << 24 | DWORD(minor & 0xFF) << 16 | DWORD(build & 0xFF) << 8 | DWORD(revision & 0xFF);
}
// The file name the control panel's version is read from, in the system folder.
inline constexpr const char* kModuleFileName = "\\qzhotascpl.dll";

class HidChannel;
// Versions and mode read from the device: feature 0xF2 for the products that
// answer it (when the feature length is 64), feature 0xF1 for the others;
// a report too short for a byte leaves it unknown.
void ReadVersions(HidChannel& channel, ControllerDescription& description);

// Finds controller `controllerId` and fills the description; the devices
// stay made and acquired on success. `window` null: no exclusive access
// can be had, and discovery fails. On failure everything made is released.
HRESULT DiscoverController(HWND window, USHORT controllerId, ControllerDescription& description);
// Unacquires and releases the devices and interfaces.
void ReleaseController(ControllerDescription& description);
// Whether the product's state is read through the second device with the
// extended state record (0x0412, 0x0413, 0x0416).
bool UsesExtendedState(USHORT productId);
