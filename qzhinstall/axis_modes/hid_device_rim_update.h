// HIDDeviceRimUpdate: one update device ("HID\VID_3A9C&PID_B68D") under the
// service's watch. Its monitor thread reads the device's state report
// 0xF2, pushes the device's saved mode when it differs, then re-reads the
// state every 250 ms and publishes a mode changed on the device in the
// shared block; when it ends it saves the mode as "AxisMode_<id>_<sub-id>".
// Its HIDDevice reads the device's input reports meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "qzhinstall/axis_modes/hid_device.h"

class HIDDeviceRimUpdate {
public:
    static constexpr DWORD kMonitorPeriodMs = 250;
    static constexpr int kConfigurationValues = 9;

    // What report 0xF2 says.
    struct DeviceData {
        USHORT type = 0;
        UCHAR index = 0;
        USHORT valueA = 0;
        USHORT valueB = 0;
        ULONG id = 0;
        USHORT subId = 0;
        LONG axisMode = -1;
    };

    HIDDeviceRimUpdate();
    ~HIDDeviceRimUpdate();
    HIDDeviceRimUpdate(const HIDDeviceRimUpdate&) = delete;
    HIDDeviceRimUpdate& operator=(const HIDDeviceRimUpdate&) = delete;

    // Checks the lengths (a feature report of 24 to 64 bytes, an input
    // report), makes the events and buffers and initialises the reader.
    bool PreInitialize(HANDLE device, const HIDP_CAPS& caps, DWORD periodMs, DWORD timeoutMs);
    // Starts the monitor thread and waits until it is ready (or gave up).
    bool Initialize(const DWORD (&configuration)[kConfigurationValues]);
    void Cleanup();

    bool GetDeviceMetadata(USHORT* type, UCHAR* index, USHORT* valueA, USHORT* valueB, ULONG* id, USHORT* subId,
                           LONG* axisMode, LONG* previousMode) const;
    bool GetDeviceData();
    bool SetAxisMode(LONG mode);
    void SaveAxisModeToRegistry();
    LONG GetAxisModeFromRegistry();
    bool RefreshSHMBasedOnDeviceState(USHORT type, UCHAR index, DWORD traceValue);
    bool RefreshDeviceStateBasedOnSHM();

    DeviceData deviceData() const;
    bool monitorReady() const { return monitorReady_.load(); }
    // Input reports the monitor took from the reader.
    LONG reportsTaken() const { return reportsTaken_.load(); }
    HIDDevice& reader() { return reader_; }

private:
    static DWORD UpdateMonitorThread(LPVOID self);
    static void HIDReadCallbackFnc(const UCHAR* report, DWORD length, void* self);
    void monitor();
    // Re-reads the state and publishes the mode when the device changed it.
    void followDeviceMode();
    void stopMonitor();

    HIDDevice reader_;
    HIDP_CAPS caps_{};
    HANDLE monitorThread_ = nullptr;
    HANDLE stopEvent_ = nullptr;      // auto reset
    HANDLE inputEvent_ = nullptr;     // auto reset
    HANDLE responseEvent_ = nullptr;  // auto reset
    HANDLE readyEvent_ = nullptr;     // manual reset
    bool prepared_ = false;
    std::atomic<bool> monitorReady_{false};
    std::atomic<LONG> reportsTaken_{0};

    mutable std::mutex dataMutex_;  // the device data and the previous mode
    DeviceData data_;
    LONG previousMode_ = -1;

    std::vector<UCHAR> response_;
    std::vector<UCHAR> work_;
    DWORD configuration_[kConfigurationValues] = {};
    DWORD startTime_ = 0;
    DWORD timeoutMs_ = 0;
    DWORD periodMs_ = 0;
};
