// The detection pass over HID devices (the older models' axis-mode reset,
// the joystick slots, the power options, the update devices, the install
// checks), the power values per device instance, and the service's hooks.
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "platform/core/trace.h"
#include "platform/kernel/registry_types.h"
#include "platform/win32/hid_api.h"
#include "platform/win32/registry_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/timer_queue_api.h"
#include "qzhinstall/detection/detection_tables.h"
#include "qzhinstall/detection/device_detection.h"
#include "qzhinstall/device_seams.h"
#include "qzhinstall/service_state.h"

namespace {

// How long a scheduled HID install waits before its work item counts the devices again.
constexpr DWORD kWorkItemDelayMs = 5000;
// The pause after a failed axis-mode reset before the next attempt.
constexpr DWORD kRetryPauseMs = 100;
// The report ID written to the first byte of the reset report.
constexpr BYTE kAxisModeReport = 0xF1;
// The reset writes report ID, 0x01, 0x00 and the value.
constexpr USHORT kResetReportMinimum = 4;

void trace(const std::string& text) { FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, 1, "qzHInstall", "{}", text); }

// The USB ID is used to count the devices, and the HID ID to open each one by index.
struct ResetModel {
    const char* usbId;
    const char* hidId;
};
constexpr ResetModel kResetModels[] = {
    {"USB\\VID_3A9C&PID_B67B&REV_0100", "HID\\VID_3A9C&PID_B67B&REV_0100&Col02"},
    {"USB\\VID_3A9C&PID_B67B&REV_0128", "HID\\VID_3A9C&PID_B67B&REV_0128&Col02"},
    {"USB\\VID_3A9C&PID_0419&REV_0100", "HID\\VID_3A9C&PID_0419&REV_0100&Col02"},
};

// Like ResetModel, plus the joystick slot that the attach seam receives.
struct SlotModel {
    DWORD slot;
    const char* usbId;
    const char* hidId;
};
constexpr SlotModel kSlotModels[] = {
    {0, "USB\\VID_3A9C&PID_B67C", "HID\\VID_3A9C&PID_B67C"},
    {1, "USB\\VID_3A9C&PID_B683", "HID\\VID_3A9C&PID_B683"},
};

// Passed to the update seam as the ID of the update devices.
constexpr char kUpdateDeviceId[] = "HID\\VID_3A9C&PID_B68D";
// Ends in a backslash so a device ID can be appended directly.
constexpr char kEnumUsbKey[] = "SYSTEM\\CurrentControlSet\\Enum\\USB\\";
constexpr char kEnhancedPower[] = "EnhancedPowerManagementEnabled";
constexpr char kIdleInD3[] = "AllowIdleIrpInD3";

// The feature-report length of the device's collection; none when its
// capabilities cannot be read.
std::optional<USHORT> featureLength(HANDLE device) {
    // The preparsed data is freed before the status is checked, so it is released on both
    // outcomes.
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(device, &preparsed)) return std::nullopt;
    HIDP_CAPS caps{};
    NTSTATUS status = HidP_GetCaps(preparsed, &caps);
    HidD_FreePreparsedData(preparsed);
    if (status != HIDP_STATUS_SUCCESS) return std::nullopt;
    return caps.FeatureReportByteLength;
}

// Sends the axis-mode reset (0xF1 0x01 0x00, zeros): two attempts, 100 ms
// after a failed one.
void resetAxisMode(HANDLE device, const char* hidId) {
    std::optional<USHORT> length = featureLength(device);
    if (!length) {
        trace(fmt::format("{}: no HID capabilities", hidId));
        return;
    }
    // A collection without feature reports is skipped silently; only too-short ones are traced.
    if (*length == 0) return;
    if (*length < kResetReportMinimum) {
        trace(fmt::format("{}: feature reports of {} bytes are too short for the reset", hidId, *length));
        return;
    }
    // The report spans the collection's full feature length and is zero-filled, so every byte from
    // index 2 on stays 0. For example, a length of 8 sends F1 01 00 00 00 00 00 00.
    std::vector<BYTE> report(*length, 0);
    report[0] = kAxisModeReport;
    report[1] = 0x01;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The first success ends the attempts.
        if (HidD_SetFeature(device, report.data(), ULONG(report.size()))) return;
        trace(fmt::format("{}: HidD_SetFeature failed: {}", hidId, GetLastError()));
        Sleep(kRetryPauseMs);
    }
}

// Opens HKLM "...\Enum\USB\<deviceId>" and writes the two power values in
// the order given into every instance.
void setPowerValues(const char* keyDeviceId, const char* deviceId, const char* first, const char* second) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kEnumUsbKey) + keyDeviceId).c_str(), 0,
                                   KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) {
        trace(fmt::format("RegOpenKeyEx Enum\\USB\\{} failed: {}", keyDeviceId, status));
        return;
    }
    // The first value is written to every instance before the second value starts.
    SetHWInstanceSubkeyRegValue(key, deviceId, first, 0);
    SetHWInstanceSubkeyRegValue(key, deviceId, second, 0);
    RegCloseKey(key);
}

void scheduleInstall(const InstallCheckRow& row) {
    // An allocation failure does not lose the install; it runs at once instead.
    auto* item = new (std::nothrow) HidInstallWorkDetail{};
    if (item == nullptr) {
        UpdateDriverForPlugAndPlayDevicesWorker(row.hardwareId);
        return;
    }
    // The ID is copied into the item and truncated if it is longer than the item's buffer.
    std::snprintf(item->hardwareId, sizeof item->hardwareId, "%s", row.hardwareId);
    item->interfaceClass = row.interfaceClass;
    item->filterCheck = row.filterCheck ? TRUE : FALSE;
    // This is a one-shot timer. Once it is created, the callback owns the item, deletes the timer
    // and frees the item.
    if (!CreateTimerQueueTimer(&item->timer, serviceState().timerQueue, &HidInstallWorkDetailTimerCallback, item,
                               kWorkItemDelayMs, 0, WT_EXECUTEONLYONCE)) {
        trace(fmt::format("CreateTimerQueueTimer failed: {}", GetLastError()));
        // No timer will ever see this item, so it is freed here and the install runs at once.
        delete item;
        UpdateDriverForPlugAndPlayDevicesWorker(row.hardwareId);
    }
}

}  // namespace

// deviceKey is only enumerated. Each instance is reopened by its full HKLM path built from
// deviceId, so the two must name the same device.
void SetHWInstanceSubkeyRegValue(HKEY deviceKey, const char* deviceId, const char* valueName, DWORD value) {
    // The instance names first, then the writes: each write opens a key of
    // its own below the one enumerated.
    std::vector<std::string> instances;
    for (DWORD index = 0;; ++index) {
        char name[256];
        // The length goes in as the buffer size and comes back as the name's length without its
        // terminator, which builds the string below.
        DWORD length = sizeof name;
        LSTATUS status = RegEnumKeyExA(deviceKey, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            trace(fmt::format("RegEnumKeyEx {} failed: {}", index, status));
            // An enumeration error stops collecting, but the names already collected are still
            // written.
            break;
        }
        instances.emplace_back(name, length);
    }
    for (const std::string& instance : instances) {
        const std::string path = fmt::format("{}{}\\{}\\Device Parameters", kEnumUsbKey, deviceId, instance);
        HKEY key = nullptr;
        LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
        if (status == ERROR_SUCCESS) {
            status = RegSetValueExA(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
            RegCloseKey(key);
        }
        // A failing instance, for example one without a "Device Parameters" key, is traced, and
        // the loop goes on to the next.
        if (status != ERROR_SUCCESS) trace(fmt::format("{} of {}: {}", valueName, path, status));
    }
}

void DetectAndInstallHIDClassDevices() {
    // The seams are optional hooks; each one is called only when set.
    DeviceSeams& seams = deviceSeams();

    // 1. The older models' axis mode is reset on every pass.
    for (const ResetModel& model : kResetModels) {
        DWORD count = 0;
        // The count from DetectAllProducts is the range of open indexes; devices that fail to open
        // are skipped.
        DetectAllProducts(model.usbId, &count);
        for (DWORD j = 0; j < count; ++j) {
            HANDLE device = OpenPresentHIDDeviceByHWPID(model.hidId, j);
            if (device == INVALID_HANDLE_VALUE) continue;
            resetAxisMode(device, model.hidId);
            CloseHandle(device);
        }
    }

    // 2, 3. The polled joysticks go to their slots.
    for (const SlotModel& model : kSlotModels) {
        DWORD count = 0;
        DetectAllProducts(model.usbId, &count);
        for (DWORD j = 0; j < count; ++j) {
            HANDLE device = OpenPresentHIDDeviceByHWPID(model.hidId, j);
            if (device == INVALID_HANDLE_VALUE) continue;
            if (seams.AttachHotasPCJoystickDevice) {
                // The attach seam takes over the handle; without the seam, the handle is closed
                // here.
                seams.AttachHotasPCJoystickDevice(model.slot, device);
            } else {
                CloseHandle(device);
            }
        }
    }

    // 4. No selective suspend for this model.
    DWORD b687 = 0;
    if (DetectAllProducts("USB\\VID_3A9C&PID_B687", &b687) && b687 != 0) {
        // The parent key is named with a lowercase vendor part while the instance paths use
        // uppercase. Registry key names are case-insensitive, so both reach the same key.
        setPowerValues("VID_3a9c&PID_B687", "VID_3A9C&PID_B687", kEnhancedPower, kIdleInD3);
    }

    // 5. The update devices.
    if (seams.OpenAndSaveUpdateHIDState) seams.OpenAndSaveUpdateHIDState(kUpdateDeviceId, 100);

    // 6. The install checks.
    for (const InstallCheckRow& row : installCheckTable()) {
        // Only this row also gets its power values, written idle-first, the reverse of the B687
        // model's order.
        if (std::strcmp(row.hardwareId, "USB\\VID_3A9C&PID_B10A") == 0) {
            DWORD present = 0;
            if (DetectAllProducts(row.hardwareId, &present) && present != 0) {
                setPowerValues("VID_3A9C&PID_B10A", "VID_3A9C&PID_B10A", kIdleInD3, kEnhancedPower);
            }
        }
        // a counts devices whose driver registered the row's interface class, and b counts devices
        // present.
        DWORD a = 0, b = 0;
        DetectInstalledProduct(row.interfaceClass, &a);
        DetectAllProducts(row.hardwareId, &b);
        // Forcing is considered only when some device has its driver and the row asks for the
        // filter check. For example, a = 1 and b = 1 with an older installed filter still
        // schedules.
        const BOOL force = a != 0 && row.filterCheck ? ShouldForceInstallPelHidUsbLowerFilter() : FALSE;
        // More devices than interfaces, for example a = 1 and b = 2, schedules one work item for
        // the row, and it counts again when it fires.
        if (a < b || force) scheduleInstall(row);
    }
}

// Fills the seams with this component's functions; callers going through deviceSeams() reach them
// only after this has run.
void InstallDeviceDetection() {
    DeviceSeams& seams = deviceSeams();
    seams.InstallDevNodeDevices = &InstallDevNodeDevices;
    seams.DetectAndInstallHIDClassDevices = &DetectAndInstallHIDClassDevices;
    seams.ArmDevNodeScanTimer = &ArmDevNodeScanTimer;
    seams.CancelDelayedDfuInstall = &CancelDelayedDfuInstall;
    seams.OpenPresentHIDDeviceByHWPID = &OpenPresentHIDDeviceByHWPID;
}
