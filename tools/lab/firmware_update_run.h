// One firmware update as an updater program does it: the file put on the
// machine's disk, the device's interface opened, the update request sent
// naming the file, the 32-bit result code read back. The request reports
// nothing until it ends, so progress is read from the machine's side while
// it runs: the bytes the emulated device has programmed, the echoes of them
// the driver has read back and the USB transfers the device has answered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/event_log.h"
#include "platform/sim/time.h"
#include "tools/lab/lab_session.h"

namespace lab {

struct UpdateProgress {
    ULONG programmed = 0;           // bytes the device has programmed so far
    // A device that echoes what it programs (a second family controller)
    // has its update checked by the driver reading every echo back, which
    // takes longer than the programming: those bytes count as done once
    // their echoes are read.
    bool echoesBack = false;
    ULONG echoed = 0;               // programmed bytes whose echoes the driver has read
    ULONG payload = 0;              // the file's image bytes (the file less its header)
    ULONG toProgram = 0;            // what the update programs when every byte differs
    std::uint64_t busTransfers = 0;  // USB transfers the device answered so far
    sim::Duration elapsed{0};       // virtual time since the request was sent
};

struct UpdateRun {
    std::string kernelPath;  // the name the request carried
    NTSTATUS requestStatus = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::optional<ULONG> resultCode;  // none when the request returned no result code
    UpdateProgress last;              // at the end
    std::vector<km::EventLogEntry> events;  // what the machine logged meanwhile

    bool succeeded() const;
};

// A virtual duration in seconds, for the lines a person reads.
double virtualSeconds(sim::Duration duration);

// The driver reads a file into one buffer; the lab refuses what no flash
// of the products could take long before that.
inline constexpr std::size_t kLargestFirmwareFile = 64u << 20;

// The name the file gets on the machine's disk ("C:\<name>"): the host
// file's name when it is plain printable ASCII and short enough for the
// request, else "update.bin".
std::string machineFileName(const std::string& hostName);

// Runs the update of `device` with `file`; `progress` is called every
// `period` of virtual time while it runs. Throws LabError when the file
// cannot be put on the machine's disk or the device cannot be opened.
UpdateRun runFirmwareUpdate(LabSession& session, PluggedDevice& device, std::span<const UCHAR> file,
                            const std::string& fileName, sim::Duration period,
                            const std::function<void(const UpdateProgress&)>& progress);

}  // namespace lab
