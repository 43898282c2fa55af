// What the device detection keeps for one service run: the two armed
// flags with their timers and the driver folder once read. Part of the
// service's state, so a new run starts from a fresh one.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/win32/types.h"

struct DetectionState {
    // The device-node scan (500 ms after the last DBT_DEVNODES_CHANGED).
    std::atomic<LONG> scanArmed{0};
    std::atomic<HANDLE> scanTimer{nullptr};
    // The DFU class install (5000 ms after a DFU check found a chip
    // without its driver).
    std::atomic<LONG> classInstallArmed{0};
    std::atomic<HANDLE> classInstallTimer{nullptr};
    // "DriverPath", once it was read from the registry.
    std::mutex driverFolderLock;
    std::string driverFolder;
};
