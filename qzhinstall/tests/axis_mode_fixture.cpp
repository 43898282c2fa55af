#include "qzhinstall/tests/axis_mode_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/hid/hid_types.h"
#include "platform/kernel/registry_types.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "platform/win32/file_api.h"
#include "platform/win32/hid_api.h"
#include "platform/win32/registry_api.h"
#include "platform/win32/synch_api.h"
#include "qzhinstall/axis_modes/axis_mode_registry.h"
#include "qzhinstall/axis_modes/axis_mode_seams.h"
#include "qzhinstall/axis_modes/update_devices.h"
#include "qzhinstall/hotas_share_mem.h"

namespace qzt {

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

HANDLE openPresentForTest(const char* hardwareId, DWORD index) {
    pnp::Manager& manager = win32::System::current().machine().pnp();
    DWORD found = 0;
    for (const pnp::InterfaceInfo& info : manager.interfaces().list(hid::kInterfaceGuid)) {
        auto node = manager.node(info.instanceId);
        if (!node) continue;
        bool matches = std::any_of(node->hardwareIds.begin(), node->hardwareIds.end(),
                                   [&](const std::string& id) { return sameIgnoringCase(id, hardwareId); });
        if (!matches || found++ != index) continue;
        return CreateFileA(info.userLink.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    return INVALID_HANDLE_VALUE;
}

void detectionPassForTest() {
    DeviceSeams& seams = deviceSeams();
    const char* slotIds[2] = {kSlot0HardwareId, kSlot1HardwareId};
    for (DWORD slot = 0; slot < 2; ++slot) {
        for (DWORD n = 0;; ++n) {
            HANDLE device = openPresentForTest(slotIds[slot], n);
            if (device == INVALID_HANDLE_VALUE) break;
            PHIDP_PREPARSED_DATA preparsed = nullptr;
            HIDP_CAPS caps{};
            bool capsRead = HidD_GetPreparsedData(device, &preparsed) && HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
            if (preparsed != nullptr) HidD_FreePreparsedData(preparsed);
            if (!capsRead) {
                CloseHandle(device);
                continue;
            }
            seams.AttachHotasPCJoystickDevice(slot, device, caps);
        }
    }
    seams.OpenAndSaveUpdateHIDState(kUpdateDeviceHardwareId, kUpdateDevicePeriodMs);
}

void AxisModeFixture::SetUp() {
    ServiceFixture::SetUp();
    DeviceSeams& seams = deviceSeams();
    useAxisModeSeams(seams);
    seams.OpenPresentHIDDeviceByHWPID = &openPresentForTest;
    seams.DetectAndInstallHIDClassDevices = &detectionPassForTest;
}

void AxisModeFixture::TearDown() {
    if (!machine.scheduler().failed()) {
        for (auto& [port, device] : plugged) machine.usb().unplug(device);
        plugged.clear();
        machine.settle();
    }
    ServiceFixture::TearDown();
}

void AxisModeFixture::startService() {
    run({"-install"});
    run({"-start"});
    machine.settle();
    ASSERT_EQ(status().dwCurrentState, SERVICE_RUNNING);
}

void AxisModeFixture::control(DWORD code) {
    SERVICE_STATUS out{};
    system.services().control(kServiceName, code, out);
    machine.settle();
}

void AxisModeFixture::stopService() {
    control(SERVICE_CONTROL_STOP);
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(system.services().handlesLeftAtExit(kServiceName), 0u);
}

std::shared_ptr<devices::HidController> AxisModeFixture::plug(USHORT productId, USHORT port,
                                                              devices::HidControllerOptions options) {
    const devices::HidProductFacts* facts = devices::findAxisModeProduct(productId);
    EXPECT_NE(facts, nullptr);
    auto controller = std::make_shared<devices::HidController>(*facts, std::move(options));
    plugged[port] = machine.usb().plug(controller, port);
    machine.settle();
    return controller;
}

void AxisModeFixture::unplug(USHORT port) {
    auto it = plugged.find(port);
    if (it == plugged.end()) return;
    machine.usb().unplug(it->second);
    plugged.erase(it);
    machine.settle();
}

void AxisModeFixture::pass(DWORD ms) {
    win32::Process::Scope scope(tool);
    Sleep(ms);
    machine.settle();
}

std::optional<DWORD> AxisModeFixture::savedMode(const std::string& valueName) {
    win32::Process::Scope scope(tool);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAxisModeKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD value = 0, size = sizeof value, type = 0;
    LSTATUS status = RegQueryValueExA(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

void AxisModeFixture::saveMode(const std::string& valueName, DWORD mode) {
    win32::Process::Scope scope(tool);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAxisModeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, valueName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), sizeof mode);
    RegCloseKey(key);
}

std::optional<std::pair<ULONG, ULONG>> AxisModeFixture::blockValue(size_t offset) {
    win32::Process::Scope scope(tool);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, HotasShareMemNames::block(true));
    if (mapping == nullptr) return std::nullopt;
    auto* view = static_cast<const UCHAR*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(HotasSharedBlock)));
    std::optional<std::pair<ULONG, ULONG>> out;
    if (view != nullptr) {
        ULONG value = 0, flags = 0;
        std::memcpy(&value, view + offset, 4);
        std::memcpy(&flags, view + offsetof(HotasSharedBlock, changeFlags), 4);
        out = std::make_pair(value, flags);
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return out;
}

}  // namespace qzt
