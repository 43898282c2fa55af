/*
 * Watches one update device for axis-mode changes. PreInitialize checks the report lengths, makes
 * the events and hands the handle to an HIDDevice reader. Initialize then starts the monitor
 * thread and blocks until the thread has read the state report and applied the mode saved in the
 * registry. The monitor wakes on input or every 250 ms, reads the state again and publishes a
 * changed mode in the shared block; when stopped it saves the mode and stops the reader. The
 * device data and the previous mode are shared between the monitor and callers under dataMutex_.
 */
#include "qzhinstall/axis_modes/hid_device_rim_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "driverutils/axis_mode.h"
#include "platform/core/le.h"
#include "platform/win32/hid_api.h"
#include "platform/win32/synch_api.h"
#include "qzhinstall/axis_modes/axis_mode_registry.h"
#include "qzhinstall/service_state.h"

namespace {

// Only 0 and 1 count as modes; -1 means none was read, and other values are never written, saved
// or published.
bool isMode(LONG mode) { return mode == 0 || mode == 1; }

}  // namespace

HIDDeviceRimUpdate::HIDDeviceRimUpdate() = default;

HIDDeviceRimUpdate::~HIDDeviceRimUpdate() { Cleanup(); }

bool HIDDeviceRimUpdate::PreInitialize(HANDLE device, const HIDP_CAPS& caps, DWORD periodMs, DWORD timeoutMs) {
    periodMs_ = periodMs;
    timeoutMs_ = timeoutMs;
    HIDP_CAPS checked = caps;
    // A missing output length takes the input length, so only a missing feature or input length
    // refuses the device.
    if (checked.OutputReportByteLength == 0) checked.OutputReportByteLength = checked.InputReportByteLength;
    if (checked.FeatureReportByteLength == 0 || checked.InputReportByteLength == 0 ||
        checked.OutputReportByteLength == 0) {
        axisModeTrace("update device: a report length is 0");
        return false;
    }
    // The state report's mode is at byte 23; the buffers hold 64 bytes.
    if (checked.FeatureReportByteLength < axis_mode::kStateMinimumLength ||
        checked.FeatureReportByteLength > HIDDevice::kFeatureBufferBytes) {
        axisModeTrace(fmt::format("update device: a feature report of {} bytes; device refused",
                                  checked.FeatureReportByteLength));
        return false;
    }
    // Cleanup runs only after the lengths pass, so refused capabilities leave any earlier setup
    // untouched.
    Cleanup();
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!HidD_GetAttributes(device, &attributes)) return false;
    stopEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    inputEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    responseEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The ready event is manual reset, so Initialize's wait sees it even when the monitor sets it
    // before that wait begins.
    readyEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent_ == nullptr || inputEvent_ == nullptr || responseEvent_ == nullptr || readyEvent_ == nullptr) {
        Cleanup();
        return false;
    }
    response_.assign(checked.InputReportByteLength, 0);
    work_.assign(checked.InputReportByteLength, 0);
    caps_ = checked;
    // The reader keeps the handle without owning it; Cleanup never closes it.
    if (!reader_.Initialize(device, checked, attributes)) {
        Cleanup();
        return false;
    }
    prepared_ = true;
    return true;
}

bool HIDDeviceRimUpdate::Initialize(const DWORD (&configuration)[kConfigurationValues]) {
    if (!prepared_) return false;
    std::copy(std::begin(configuration), std::end(configuration), std::begin(configuration_));
    startTime_ = GetTickCount();
    // The events are reset so a stop or input signal left from an earlier monitor cannot end or
    // wake the new one at once.
    for (HANDLE event : {stopEvent_, inputEvent_, responseEvent_, readyEvent_}) ResetEvent(event);
    monitorThread_ = CreateThread(nullptr, 0, &HIDDeviceRimUpdate::UpdateMonitorThread, this, 0, nullptr);
    if (monitorThread_ == nullptr) return false;
    // The monitor sets the ready event on failure as well as on success, so this wait always
    // returns; monitorReady_ tells which happened.
    WaitForSingleObject(readyEvent_, INFINITE);
    if (monitorReady_.load()) return true;
    // On failure the thread has already returned; stopMonitor only joins it and closes its handle.
    stopMonitor();
    return false;
}

void HIDDeviceRimUpdate::stopMonitor() {
    if (monitorThread_ == nullptr) return;
    SetEvent(stopEvent_);
    WaitForSingleObject(monitorThread_, INFINITE);
    CloseHandle(monitorThread_);
    monitorThread_ = nullptr;
}

void HIDDeviceRimUpdate::Cleanup() {
    // The monitor is joined before the reader is uninitialised, because the monitor's last steps
    // still use the reader.
    stopMonitor();
    reader_.UnInitialize();
    for (HANDLE* event : {&stopEvent_, &inputEvent_, &responseEvent_, &readyEvent_}) {
        if (*event != nullptr) CloseHandle(*event);
        *event = nullptr;
    }
    prepared_ = false;
}

bool HIDDeviceRimUpdate::GetDeviceMetadata(USHORT* type, UCHAR* index, USHORT* valueA, USHORT* valueB, ULONG* id,
                                           USHORT* subId, LONG* axisMode, LONG* previousMode) const {
    // Returns false until PreInitialize has succeeded; null output pointers are skipped.
    if (!prepared_) return false;
    std::lock_guard lk(dataMutex_);
    if (type) *type = data_.type;
    if (index) *index = data_.index;
    if (valueA) *valueA = data_.valueA;
    if (valueB) *valueB = data_.valueB;
    if (id) *id = data_.id;
    if (subId) *subId = data_.subId;
    if (axisMode) *axisMode = data_.axisMode;
    if (previousMode) *previousMode = previousMode_;
    return true;
}

HIDDeviceRimUpdate::DeviceData HIDDeviceRimUpdate::deviceData() const {
    std::lock_guard lk(dataMutex_);
    return data_;
}

bool HIDDeviceRimUpdate::GetDeviceData() {
    // Byte 0 holds the state report id and the rest are zeros; the whole feature length is
    // requested.
    UCHAR report[HIDDevice::kFeatureBufferBytes] = {axis_mode::kStateReport};
    const DWORD length = caps_.FeatureReportByteLength;
    if (!reader_.GetFeature(report, length)) return false;
    DeviceData read;
    // Fields are little-endian at fixed offsets: type 1-2, index 3, two values 4-7, id 8-11,
    // sub-id 12-13. The mode byte is taken as it is, so it can be any value from 0 to 255.
    read.type = core::loadLe<USHORT>(&report[1]);
    read.index = report[3];
    read.valueA = core::loadLe<USHORT>(&report[4]);
    read.valueB = core::loadLe<USHORT>(&report[6]);
    read.id = core::loadLe<ULONG>(&report[8]);
    read.subId = core::loadLe<USHORT>(&report[12]);
    read.axisMode = report[axis_mode::kStateModeOffset];
    // The report is parsed into a local and stored in one assignment under the lock, so readers
    // never see half of one report and half of another.
    std::lock_guard lk(dataMutex_);
    data_ = read;
    return true;
}

bool HIDDeviceRimUpdate::SetAxisMode(LONG mode) {
    if (!isMode(mode)) return false;
    // The set report is the minimum set length with the fixed header and the mode byte; SetFeature
    // refuses it if that is longer than the device's feature length and pads it otherwise.
    UCHAR report[axis_mode::kStateSetMinimumLength] = {};
    std::copy(std::begin(axis_mode::kStateSetHeader), std::end(axis_mode::kStateSetHeader), report);
    report[axis_mode::kStateSetModeOffset] = UCHAR(mode);
    if (!reader_.SetFeature(report, sizeof report)) return false;
    std::lock_guard lk(dataMutex_);
    // The local mode changes only after the device accepted the report.
    data_.axisMode = mode;
    return true;
}

void HIDDeviceRimUpdate::SaveAxisModeToRegistry() {
    DeviceData data = deviceData();
    // Nothing is saved while the mode is unknown, so a device that never answered keeps its
    // earlier registry value.
    if (isMode(data.axisMode)) saveDeviceAxisMode(data.id, data.subId, data.axisMode);
}

LONG HIDDeviceRimUpdate::GetAxisModeFromRegistry() {
    DeviceData data = deviceData();
    // The value name comes from the id and sub-id of the last state read; before any read both are
    // 0.
    return readDeviceAxisMode(data.id, data.subId);
}

bool HIDDeviceRimUpdate::RefreshSHMBasedOnDeviceState(USHORT type, UCHAR index, DWORD traceValue) {
    DeviceData data = deviceData();
    // Publishes only when the caller's type and index match the device's own and the mode is 0 or
    // 1.
    if (type != data.type || index != data.index || !isMode(data.axisMode)) return false;
    ServiceState& state = serviceState();
    if (!state.shareMem.PublishAxisMode(kUpdateDeviceAxisModeChanged, ULONG(data.axisMode))) return false;
    // From the monitor, the trace value is 0 after pushing the saved mode at start and 1 when
    // following a change on the device.
    axisModeTrace(fmt::format("update device {:x}: mode {} published ({})", data.id, data.axisMode, traceValue));
    return true;
}

bool HIDDeviceRimUpdate::RefreshDeviceStateBasedOnSHM() {
    {
        std::lock_guard lk(dataMutex_);
        // Only a device reporting type 1 and index 0 takes its mode from the shared block.
        if (data_.type != 1 || data_.index != 0) return false;
    }
    ULONG mode = 0;
    if (!serviceState().shareMem.ReadAxisMode(kUpdateDeviceAxisModeChanged, mode)) return false;
    std::lock_guard lk(dataMutex_);
    // The mode is only recorded locally and nothing is sent to the device; previousMode_ keeps the
    // mode held before, which followDeviceMode compares with the next state it reads.
    previousMode_ = data_.axisMode;
    data_.axisMode = LONG(mode);
    return true;
}

void HIDDeviceRimUpdate::HIDReadCallbackFnc(const UCHAR*, DWORD, void* self) {
    // No command is outstanding: every report only wakes the monitor.
    SetEvent(static_cast<HIDDeviceRimUpdate*>(self)->inputEvent_);
}

DWORD HIDDeviceRimUpdate::UpdateMonitorThread(LPVOID self) {
    static_cast<HIDDeviceRimUpdate*>(self)->monitor();
    return 0;
}

void HIDDeviceRimUpdate::followDeviceMode() {
    if (!GetDeviceData()) return;
    bool changed = false;
    DeviceData data;
    {
        std::lock_guard lk(dataMutex_);
        data = data_;
        if (data_.axisMode != previousMode_) {
            previousMode_ = data_.axisMode;
            changed = true;
        }
    }
    if (changed) RefreshSHMBasedOnDeviceState(data.type, data.index, 1);
}

void HIDDeviceRimUpdate::monitor() {
    // A poller: its timed waits do not keep the machine from settling.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
    monitorReady_ = false;
    // The reader starts before the first state read; on failure the ready event is still set so
    // Initialize returns.
    if (!reader_.StartPolling(&HIDDeviceRimUpdate::HIDReadCallbackFnc, this) || !GetDeviceData()) {
        axisModeTrace("update device: the monitor cannot start");
        reader_.StopPolling();
        SetEvent(readyEvent_);
        return;
    }
    // The saved mode is looked up with the id and sub-id the state read just returned.
    const LONG saved = GetAxisModeFromRegistry();
    const LONG current = deviceData().axisMode;
    // Example: saved 1, device reports 0. previousMode_ becomes 1 first, so after the push and
    // re-read followDeviceMode sees no change, and the mode is published with trace value 0. With
    // saved -1, previousMode_ takes the device's mode and nothing is sent.
    if (isMode(saved) && saved != current) {
        {
            std::lock_guard lk(dataMutex_);
            previousMode_ = saved;
        }
        // A refused send is only traced; the re-read then reports the device's actual mode, which
        // is what gets published.
        if (!SetAxisMode(saved)) axisModeTrace(fmt::format("update device: mode {} not sent", saved));
        GetDeviceData();
        DeviceData data = deviceData();
        RefreshSHMBasedOnDeviceState(data.type, data.index, 0);
    } else {
        std::lock_guard lk(dataMutex_);
        previousMode_ = current;
    }
    axisModeTrace("firmware updater: " + firmwareUpdaterPath());
    // Ready is signalled only after the saved mode was handled, so Initialize returns with the
    // device already sent its saved mode when that send succeeded.
    monitorReady_ = true;
    SetEvent(readyEvent_);

    HANDLE events[2] = {stopEvent_, inputEvent_};
    DWORD lastRead = GetTickCount();
    for (;;) {
        DWORD waited = WaitForMultipleObjects(2, events, FALSE, kMonitorPeriodMs);
        if (waited == WAIT_OBJECT_0) break;
        if (waited == WAIT_OBJECT_0 + 1) {
            // Every buffered report is drained and up to its first 9 bytes are traced in
            // hexadecimal.
            while (reader_.GetBufferedReadData(work_.data(), DWORD(work_.size()))) {
                ++reportsTaken_;
                const size_t shown = std::min<size_t>(9, caps_.InputReportByteLength);
                std::string bytes;
                for (size_t i = 0; i < shown; ++i) bytes += fmt::format("{:02X} ", work_[i]);
                axisModeTrace("update device input: " + bytes);
            }
            // A device that streams input faster than the period still has
            // its state read once a period.
            if (GetTickCount() - lastRead < kMonitorPeriodMs) continue;
        } else if (waited != WAIT_TIMEOUT) {
            // Any other wait result, such as a failure, ends the monitor the same way a stop does.
            break;
        }
        // Reached on a timeout, or on input at least 250 ms after the last read: input 100 ms
        // after it continues waiting, input 260 ms after it reads the state.
        lastRead = GetTickCount();
        followDeviceMode();
    }
    // The flag and the event are cleared so a later Initialize waits afresh.
    monitorReady_ = false;
    ResetEvent(readyEvent_);
    // The mode from the last state read is saved before the reader stops.
    SaveAxisModeToRegistry();
    reader_.StopPolling();
}
