// A small framework driver for the framework's own tests, and the pieces of
// a machine around it: a bus driver that owns the physical device object,
// and helpers that send the Plug and Play, power and I/O requests the
// system would send.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/core/guid.h"
#include "platform/kernel/io_manager.h"
#include "platform/wdf/device.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"

namespace wt {

inline constexpr ULONG IOCTL_PARALLEL_ECHO = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_SEQUENTIAL_HOLD = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_MANUAL_PARK = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_NEEDS_16_BYTES = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_COMPLETE_TWICE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Sent on by the driver to the device below, which reverses the bytes.
inline constexpr ULONG IOCTL_FORWARD_REVERSE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Handled in the caller's context: the first byte of a caller's buffer
// (METHOD_NEITHER), read after a probe, comes back as the information.
inline constexpr ULONG IOCTL_PEEK_CALLER_BYTE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_NEITHER, FILE_ANY_ACCESS);
// Held by the driver, marked cancelable.
inline constexpr ULONG IOCTL_CANCELABLE_HOLD = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x907, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What the bus device below answers.
inline constexpr ULONG IOCTL_BUS_REVERSE = IOCTL_FORWARD_REVERSE;
inline constexpr ULONG IOCTL_BUS_HOLD = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_BUS_STAMP = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA02, METHOD_NEITHER, FILE_ANY_ACCESS);

inline const GUID kInterface = core::guidLiteral("{6C0E3B7A-5D41-4E2B-9A17-3F8B2C1D4E50}");

// What the test driver saw, in order.
struct Log {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event) {
        std::lock_guard lk(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> take() {
        std::lock_guard lk(mutex);
        auto out = std::move(events);
        events.clear();
        return out;
    }
};

struct DeviceContext {
    WDFQUEUE parallel;
    WDFQUEUE sequential;
    WDFQUEUE manual;
    WDFREQUEST held;  // the sequential queue's request the test releases
    PVOID allocation;  // pool taken at prepare, given back at release
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, deviceContext)

// The test driver's knobs and record, shared by its callbacks.
struct Driver {
    Log log;
    bool failPrepare = false;
    bool leakAtRelease = false;
    // Publish kInterface for applications (needs a device node of the Plug
    // and Play manager).
    bool publishInterface = false;
    // Register the power policy's wake callbacks (logged as "arm wake from
    // S0" ...); the S0 arming answers `armWakeFromS0Status`.
    bool powerPolicyCallbacks = false;
    NTSTATUS armWakeFromS0Status = STATUS_SUCCESS;
    WDFDEVICE device = nullptr;
    // Back to the defaults for the next test.
    void reset() {
        log.take();
        failPrepare = false;
        leakAtRelease = false;
        publishInterface = false;
        powerPolicyCallbacks = false;
        armWakeFromS0Status = STATUS_SUCCESS;
        device = nullptr;
    }
};
Driver& driver();

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS busEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// Sends a Plug and Play or power IRP to the top of `pdo`'s stack and waits.
NTSTATUS sendPnp(PDEVICE_OBJECT pdo, UCHAR minor);
NTSTATUS sendDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
// IRP_MN_QUERY_CAPABILITIES into `capabilities` (which the caller presets,
// as the system does).
NTSTATUS queryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities);
// Opens, closes and sends device-control requests as the I/O manager would
// for an application.
PFILE_OBJECT open(PDEVICE_OBJECT pdo, NTSTATUS* status = nullptr);
void close(PDEVICE_OBJECT pdo, PFILE_OBJECT file);
// Sends a control request with a file object and returns its IRP without
// waiting (the I/O manager frees it when it completes); `status` and
// `done` tell the outcome.
struct Pending {
    KEVENT done;
    IO_STATUS_BLOCK iosb;
    PIRP irp;
};
void control(PDEVICE_OBJECT pdo, PFILE_OBJECT file, ULONG code, void* in, ULONG inLength, void* out,
             ULONG outLength, Pending& pending);
NTSTATUS wait(Pending& pending);

}  // namespace wt
