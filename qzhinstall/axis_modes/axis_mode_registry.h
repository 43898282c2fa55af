// Where the service keeps the axis modes: REG_DWORD values under
// HKLM\SOFTWARE\Orvane\qzHInstall, "AxisMode_<slot>" for the joystick slots'
// models and "AxisMode_<id>_<sub-id>" (lower-case hexadecimal) for each
// update device. A value that is missing (or cannot be read) reads as -1.
#pragma once

#include <string>

#include "platform/win32/types.h"

inline constexpr char kAxisModeKey[] = "SOFTWARE\\Orvane\\qzHInstall";
inline constexpr char kUpdaterKey[] = "SOFTWARE\\Orvane\\RAZezizazaRidivur";
inline constexpr char kDefaultUpdaterPath[] = "C:\\Program Files\\Pellmar\\qzfwupdater\\RAZezizazaRidivur.exe";

std::string slotAxisModeValueName(DWORD slot);
std::string deviceAxisModeValueName(ULONG deviceId, USHORT deviceSubId);

// The saved mode of a slot's model, -1 when none.
LONG GetAxisModeFromRegistry(DWORD slot);
// Saves the slot's current mode (only 0 or 1 is written).
void SaveAxisModeToRegistryBasedOnGlobalState(DWORD slot);

LONG readDeviceAxisMode(ULONG deviceId, USHORT deviceSubId);
// Only 0 or 1 is written; false otherwise or when the registry refuses.
bool saveDeviceAxisMode(ULONG deviceId, USHORT deviceSubId, LONG mode);

// The firmware updater's path as the registry names it, or the default.
std::string firmwareUpdaterPath();

// Traces of the axis-mode code.
void axisModeTrace(const std::string& text);
