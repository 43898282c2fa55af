/*
 * Keeps axis modes as DWORD values under one key in HKEY_LOCAL_MACHINE, named either per slot
 * ("AxisMode_<slot>") or per device ("AxisMode_<id>_<subid>" in lower-case hex). Reads return the
 * stored value, or -1 when the key, the value or a four-byte DWORD is missing. Writes accept only
 * modes 0 and 1 and create the key when needed. The slot save takes its mode from the shared
 * service state. Every failure is traced rather than reported further, apart from the return
 * value. The updater path is read as a string value, with a default in its place.
 */
#include "qzhinstall/axis_modes/axis_mode_registry.h"

#include <fmt/format.h>

#include "platform/core/trace.h"
#include "platform/kernel/registry_types.h"
#include "platform/win32/registry_api.h"
#include "qzhinstall/service_state.h"

void axisModeTrace(const std::string& text) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, 2, "qzHInstall", "{}", text);
}

namespace {

LONG readMode(const std::string& name) {
    HKEY key = nullptr;
    // The key is opened for querying only; it is closed before the result is checked, so no path
    // leaves it open.
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAxisModeKey, 0, KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) {
        axisModeTrace(fmt::format("{}: the key cannot be opened ({})", name, status));
        return -1;
    }
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    status = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // The value must be a REG_DWORD of exactly four bytes; any other type or size is treated as no
    // saved mode.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) {
        axisModeTrace(fmt::format("{}: no saved mode ({})", name, status));
        return -1;
    }
    return LONG(value);
}

bool writeMode(const std::string& name, LONG mode) {
    // Any mode other than 0 or 1 is refused before the key is touched, so the registry never
    // receives it.
    if (mode != 0 && mode != 1) {
        axisModeTrace(fmt::format("{}: mode {} is not saved", name, mode));
        return false;
    }
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAxisModeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        axisModeTrace(fmt::format("{}: the key cannot be made ({})", name, status));
        return false;
    }
    DWORD value = DWORD(mode);
    status = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) axisModeTrace(fmt::format("{}: not written ({})", name, status));
    return status == ERROR_SUCCESS;
}

}  // namespace

std::string slotAxisModeValueName(DWORD slot) { return fmt::format("AxisMode_{}", slot); }

std::string deviceAxisModeValueName(ULONG deviceId, USHORT deviceSubId) {
    // Example: deviceId 0x1A with sub-ID 2 gives "AxisMode_1a_2".
    return fmt::format("AxisMode_{:x}_{:x}", deviceId, deviceSubId);
}

LONG GetAxisModeFromRegistry(DWORD slot) { return readMode(slotAxisModeValueName(slot)); }

void SaveAxisModeToRegistryBasedOnGlobalState(DWORD slot) {
    // An out-of-range slot returns without writing and without a trace.
    if (slot >= serviceState().slots.size()) return;
    writeMode(slotAxisModeValueName(slot), serviceState().slots[slot].axisMode.load());
}

LONG readDeviceAxisMode(ULONG deviceId, USHORT deviceSubId) {
    return readMode(deviceAxisModeValueName(deviceId, deviceSubId));
}

bool saveDeviceAxisMode(ULONG deviceId, USHORT deviceSubId, LONG mode) {
    return writeMode(deviceAxisModeValueName(deviceId, deviceSubId), mode);
}

std::string firmwareUpdaterPath() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUpdaterKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        char path[260] = {};
        DWORD size = sizeof path;
        DWORD type = 0;
        LSTATUS status = RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
        RegCloseKey(key);
        // The string is cut at its first zero within the returned size, because a registry string
        // need not end with one. A value longer than the 260-byte buffer makes the query fail, and
        // the default path is returned instead.
        if (status == ERROR_SUCCESS && type == REG_SZ && size > 0) return std::string(path, strnlen(path, size));
    }
    return kDefaultUpdaterPath;
}
