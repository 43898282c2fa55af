// The requests a campaign sends, as an application sends them through the
// device's driver (tools/lab/device_control.h), each with what it should
// have done: a probe every driver answers, sector writes and reads, module
// store tag writes and reads, a firmware update with the demo's firmware.
// Each throws lab::LabError when the device has no driver started on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/types.h"
#include "platform/sim/time.h"
#include "tools/lab/lab_session.h"

namespace campaign {

// Requests still pending then are cancelled (a sector write whose
// acknowledgement never comes waits for its cancellation).
inline constexpr std::chrono::seconds kRequestLimit{120};

struct Outcome {
    NTSTATUS status = STATUS_PENDING;
    bool done = false;       // the driver reported the work done
    bool cancelled = false;  // still pending at kRequestLimit
    std::vector<UCHAR> data;  // a read reported done: the data it returned
};

// Waits `duration` of virtual time on the calling machine thread.
void pauseFor(sim::Duration duration);

// One request every driver of the device's kind answers with success when
// it serves the device.
Outcome probe(lab::LabSession& session, const lab::PluggedDevice& device);

Outcome writeSector(lab::LabSession& session, const lab::PluggedDevice& device, ULONG sector,
                    const std::vector<UCHAR>& data);
Outcome readSector(lab::LabSession& session, const lab::PluggedDevice& device, ULONG sector, ULONG length);

Outcome writeStoreTag(lab::LabSession& session, const lab::PluggedDevice& device, UCHAR tag,
                      const std::vector<UCHAR>& data);
// The entry's data; none when the driver does not return it.
std::optional<std::vector<UCHAR>> readStoreTag(lab::LabSession& session, const lab::PluggedDevice& device, UCHAR tag);

// The demo's firmware for the device (a classic, a second-family or a
// display-module product), sent as an updater does.
Outcome updateFirmware(lab::LabSession& session, lab::PluggedDevice& device);

}  // namespace campaign
