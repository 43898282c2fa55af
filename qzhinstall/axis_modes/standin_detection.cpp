/*
 * Supplies the HID device opener and the detection pass that the axis-mode code uses, and installs
 * them on the device seams only where a seam is still unset. The opener walks the present HID
 * interfaces through the platform's PnP manager, counts those whose node lists the hardware ID,
 * and opens the index-th one. The pass asks the seam opener for each slot model with indexes 0, 1,
 * ... until it fails, and hands each handle to the slot attach seam. It then lets the
 * update-device code open its own devices.
 */
#include "qzhinstall/axis_modes/standin_detection.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/hid/hid_types.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/win32/file_api.h"
#include "platform/win32/hid_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"
#include "qzhinstall/axis_modes/update_devices.h"
#include "qzhinstall/device_seams.h"

namespace {

// Lengths are compared first, then each pair of bytes after tolower; bytes go through unsigned
// char because tolower on a negative char is undefined.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

HANDLE openPresentAxisModeDevice(const char* hardwareId, DWORD index) {
    pnp::Manager& manager = win32::System::current().machine().pnp();
    DWORD found = 0;
    for (const pnp::InterfaceInfo& info : manager.interfaces().list(hid::kInterfaceGuid)) {
        auto node = manager.node(info.instanceId);
        if (!node) continue;
        bool matches = std::any_of(node->hardwareIds.begin(), node->hardwareIds.end(),
                                   [&](const std::string& id) { return sameIgnoringCase(id, hardwareId); });
        // found counts matches only: with index 1, the first match is skipped (found goes from 0
        // to 1) and the second is opened.
        if (!matches || found++ != index) continue;
        return CreateFileA(info.userLink.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    return INVALID_HANDLE_VALUE;
}

void axisModeDetectionPass() {
    DeviceSeams& seams = deviceSeams();
    const char* slotIds[2] = {kSlot0HardwareId, kSlot1HardwareId};
    // With no attach seam no slot is scanned, but the update devices are still opened below.
    for (DWORD slot = 0; slot < 2 && seams.AttachHotasPCJoystickDevice; ++slot) {
        for (DWORD n = 0;; ++n) {
            HANDLE device = seams.OpenPresentHIDDeviceByHWPID(slotIds[slot], n);
            if (device == INVALID_HANDLE_VALUE) break;
            seams.AttachHotasPCJoystickDevice(slot, device);
        }
    }
    if (seams.OpenAndSaveUpdateHIDState) seams.OpenAndSaveUpdateHIDState(kUpdateDeviceHardwareId, kUpdateDevicePeriodMs);
}

void useStandInDetection(DeviceSeams& seams) {
    // A seam that is already set is kept, so a real detection routine set earlier wins.
    if (!seams.OpenPresentHIDDeviceByHWPID) seams.OpenPresentHIDDeviceByHWPID = &openPresentAxisModeDevice;
    if (!seams.DetectAndInstallHIDClassDevices) seams.DetectAndInstallHIDClassDevices = &axisModeDetectionPass;
}
