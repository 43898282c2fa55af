// The tables of the device detection: the install helper's command line per
// hardware ID, the install checks of the detection pass (hardware ID, the
// device-interface class its driver registers, whether the lower filter's
// version check applies), and the names the DFU check and the version
// checks use.
#pragma once

#include <span>

#include "platform/core/guid.h"
#include "platform/win32/types.h"

inline constexpr char kDfuHardwareId[] = "USB\\VID_0483&PID_DF11";
inline constexpr char kHelperFileName[] = "\\qzInstallHelperKVS.exe";
inline constexpr char kDefaultDriverFolder[] = "C:\\Program Files\\Orvane\\DI Rezovi Zareve\\drivers";
inline constexpr char kServiceSoftwareKey[] = "SOFTWARE\\Orvane\\QarrowHotas";
inline constexpr char kDriverPathValue[] = "DriverPath";

struct HelperCommandRow {
    const char* hardwareId;
    const char* tail;  // appended to the driver folder
};
std::span<const HelperCommandRow> helperCommandTable();

struct InstallCheckRow {
    const char* hardwareId;
    GUID interfaceClass;
    bool filterCheck;
};
std::span<const InstallCheckRow> installCheckTable();

// The packaged and installed file of a version check; `packaged` is
// relative to the 32-bit program files folder or to the driver folder,
// `installed` to the system folder.
struct VersionPair {
    const char* packaged;
    const char* installed;
};
inline constexpr VersionPair kStmDfuVersionPairs[] = {
    {"\\Pellmar\\DFU_ST\\amd64\\PelSTDFUDev.sys", "\\drivers\\PelSTDFUDev.sys"},
    {"\\Pellmar\\DFU_ST\\amd64\\PelSTDFUDevUpdate64.dll", "\\PelSTDFUDevUpdate.dll"},
};
inline constexpr VersionPair kLowerFilterVersionPairs[] = {
    {"\\amd64\\PelHidUsbDevLowerKVS.sys", "\\drivers\\PelHidUsbDevLowerKVS.sys"},
    {"\\amd64\\PelSTDFUDevUpdate64.dll", "\\PelSTDFUDevUpdate.dll"},
};
