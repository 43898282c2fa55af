// An application's view of a plugged device, as an updater program has it:
// its driver's device interface (the bulk driver's, the DFU driver's, or a
// HID controller's raw channel) opened by a process of the machine,
// control codes sent with buffers in the process's memory, and what comes
// back (status, information count, the output bytes). The lab's update,
// ioctl and show commands go through it.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "platform/app/process.h"
#include "platform/sim/time.h"
#include "tools/lab/lab_session.h"

namespace lab {

struct ControlReply {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<UCHAR> output;  // the whole output buffer, as the driver left it
    sim::Time completedAt{0};   // on the machine's clock

    // The bytes the driver reported (information), within the buffer.
    std::span<const UCHAR> returned() const;
};

// A request record as the bytes an application sends.
template <typename Record>
std::vector<UCHAR> recordBytes(const Record& record) {
    std::vector<UCHAR> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

// Long enough for anything the driver serves (a firmware update included);
// a request still pending then is one the driver keeps until an event that
// does not come (a packet, a notification).
inline constexpr std::chrono::seconds kControlWaitLimit{600};

// Whether the bulk driver has registered its device interface for `device`
// (it has started on it): what DeviceControl opens.
bool hasBulkDriverInterface(LabSession& session, const PluggedDevice& device);

class DeviceControl {
public:
    // Opens the interface the bulk driver registered for `device`. Throws
    // LabError when the device has no driver started on it (no interface)
    // or the open fails.
    DeviceControl(LabSession& session, const PluggedDevice& device);
    ~DeviceControl();
    DeviceControl(const DeviceControl&) = delete;
    DeviceControl& operator=(const DeviceControl&) = delete;

    // One control request, waited for: `outputLength` bytes of output.
    ControlReply call(ULONG code, std::span<const UCHAR> input, ULONG outputLength);
    // The same with the output buffer holding `data` when it is sent: for
    // the codes whose output buffer carries data to the device (a
    // pass-through's data stage, METHOD_IN_DIRECT).
    ControlReply callSending(ULONG code, std::span<const UCHAR> input, std::span<const UCHAR> data);

    // The same, sent from a thread of its own (a driver may serve a request
    // in its sender's thread to the end): `poll` runs every `period` of
    // virtual time until it is done (the lab reads progress from the
    // machine's side there). Still in flight after kControlWaitLimit, the
    // request is cancelled; a LabError when even then it does not end.
    ControlReply callWatching(ULONG code, std::span<const UCHAR> input, ULONG outputLength,
                              std::chrono::nanoseconds period, const std::function<void()>& poll);

    // The same, waited for at most `limit` of machine time: a request still
    // in flight then (one the driver keeps until a packet or a notification
    // comes) is cancelled, `cancelled` set, and its end waited for. Throws
    // LabError when even the cancelled request does not end.
    ControlReply callWithin(ULONG code, std::span<const UCHAR> input, ULONG outputLength,
                            std::chrono::nanoseconds limit, bool& cancelled);

    // The application's buffers still mapped: none once a call has ended,
    // however it ended.
    std::size_t buffersMapped();

private:
    LabSession& session_;
    app::Process process_;
    HANDLE handle_ = nullptr;
};

}  // namespace lab
