// A machine with the user-mode platform and the Hotas service's program
// registered under its installed path: the service is run from a command
// line as a user would, and started by the service control manager.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/kernel/event_log.h"
#include "platform/machine/machine.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/system.h"
#include "platform/win32/window_manager.h"
#include "qzhinstall/device_seams.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_identity.h"

namespace qzt {

inline constexpr char kImagePath[] = "C:\\Program Files\\Orvane\\qzHInstall.exe";

// Counts the service's calls into the device code.
struct SeamCalls {
    std::atomic<int> installDevNodes{0};
    std::atomic<int> detectHid{0};
    std::atomic<int> armScan{0};
    std::atomic<int> cancelDfu{0};
    std::atomic<int> loadAxisMode{0};
    std::atomic<int> saveAxisMode[3] = {0, 0, 0};
    std::atomic<int> saveDeviceModes{0};
    std::atomic<int> refreshDevices{0};
    std::atomic<int> stopPolling{0};
};

inline sim::MachineOptions withHidStack() {
    sim::MachineOptions options;
    options.hidStack = true;
    return options;
}

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        system.services().registerProgram(kImagePath, [](win32::Process&, const std::vector<std::string>& args) {
            return qzHInstallMain(args);
        });
        DeviceSeams& seams = deviceSeams();
        seams = DeviceSeams{};
        seams.InstallDevNodeDevices = [this] { ++calls.installDevNodes; };
        seams.DetectAndInstallHIDClassDevices = [this] { ++calls.detectHid; };
        seams.ArmDevNodeScanTimer = [this](DWORD) { ++calls.armScan; };
        seams.CancelDelayedDfuInstall = [this] { ++calls.cancelDfu; };
        seams.GetAxisModeFromRegistry = [this](DWORD) { ++calls.loadAxisMode; };
        seams.SaveAxisModeToRegistryBasedOnGlobalState = [this](DWORD slot) { ++calls.saveAxisMode[slot]; };
        seams.IterateThroughMapAndSaveDeviceInstanceAxisModeToRegistry = [this] { ++calls.saveDeviceModes; };
        seams.IterateThroughMapAndRefreshDeviceStateBasedOnSHM = [this] { ++calls.refreshDevices; };
        seams.StopHotasPCJoystickDevicePollingThread = [this](DWORD) { ++calls.stopPolling; };
    }

    void TearDown() override { deviceSeams() = DeviceSeams{}; }

    // Runs the program with `arguments` in a process of its own (session 1),
    // to its end; returns what it printed.
    std::string run(std::vector<std::string> arguments) {
        win32::ProcessOptions options;
        options.imagePath = kImagePath;
        win32::Process process(system, "qzHInstall.exe", options);
        win32::Process::Scope scope(process);
        arguments.insert(arguments.begin(), kImagePath);
        qzHInstallMain(arguments);
        return process.console();
    }

    SERVICE_STATUS status() { return system.services().status(kServiceName); }
    std::vector<win32::StatusReport> reports() { return system.services().reports(kServiceName); }
    std::vector<km::EventLogEntry> events() { return machine.kernel().eventLog().entriesFrom(kServiceName); }

    sim::Machine machine{withHidStack()};
    win32::System system{machine};
    SeamCalls calls;
};

}  // namespace qzt
