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
#include "qzhinstall/detection/device_detection.h"
#include "qzhinstall/axis_modes/update_devices.h"
#include "qzhinstall/hotas_share_mem.h"

namespace qzt {

void AxisModeFixture::SetUp() {
    ServiceFixture::SetUp();
    DeviceSeams& seams = deviceSeams();
    useAxisModeSeams(seams);
    InstallDeviceDetection();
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
