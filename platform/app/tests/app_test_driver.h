// A small WDM driver for the application tests: a buffered device
// ("\Device\AppTestBuffered", reached as "\??\AppTest" and through a
// device-interface link) and a direct-I/O one ("\Device\AppTestDirect",
// "\??\AppTestDirect"). It keeps a per-open context in its pool (freed on
// close, so a missing close is a pool leak when the device goes), records
// what it is sent, and answers a few control codes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/io_manager.h"

namespace apptest {

inline constexpr ULONG kContextTag = MakeTag("atfc");
inline constexpr char kInterfacePath[] = "\\\\?\\usb#vid_1234&pid_5678#0001#{5a1e7c55-0b0e-4c1a-9d6e-3f0c2b7a9e01}";

// Input reversed into the output (output at least as long, else
// STATUS_BUFFER_TOO_SMALL).
inline constexpr ULONG IOCTL_REVERSE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Eight bytes 1..8; a shorter output gets what fits and STATUS_BUFFER_OVERFLOW.
inline constexpr ULONG IOCTL_EIGHT_BYTES = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The output (through its MDL) filled with the input's first byte.
inline constexpr ULONG IOCTL_FILL_DIRECT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// The sum of the input's ULONGs written to the output's first ULONG, the
// process's pointers probed and copied inside a guarded block.
inline constexpr ULONG IOCTL_SUM_NEITHER = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_NEITHER, FILE_ANY_ACCESS);
// The same, probing without a guarded block.
inline constexpr ULONG IOCTL_SUM_UNGUARDED = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_NEITHER, FILE_ANY_ACCESS);
// Held until cancelled or completed by completeHeld().
inline constexpr ULONG IOCTL_HOLD = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Held with no cancel routine: only completeHeld() ends it.
inline constexpr ULONG IOCTL_HOLD_UNCANCELLABLE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Claims one byte more output than the buffer holds (a driver bug).
inline constexpr ULONG IOCTL_OVERSTATE_OUTPUT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x908, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Does nothing, but needs write access to the handle.
inline constexpr ULONG IOCTL_NEEDS_WRITE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x907, METHOD_BUFFERED, FILE_WRITE_ACCESS);

struct Log {
    std::mutex mutex;
    // "create \sub", "cleanup", "close", "cancel", in order.
    std::vector<std::string> events;
    int controlRequests = 0;  // device-control requests that reached the driver
    int heldCompletions = 0;  // held requests completed, by cancel or completeHeld
    KPROCESSOR_MODE lastRequestorMode = KernelMode;
    BOOLEAN last32Bit = FALSE;
    PVOID lastMdlAddress = nullptr;
    PDEVICE_OBJECT lastCreateDevice = nullptr;  // the FileObject's device on create

    void record(std::string event);
    std::vector<std::string> takeEvents();
};

Log& driverLog();
PDEVICE_OBJECT bufferedDevice();
PDEVICE_OBJECT directDevice();
// Resets the log and loads the driver (devices and links).
NTSTATUS load(PDRIVER_OBJECT* driver);
// Completes the oldest held request with `status`, writing `output` into its
// system buffer first; false when none is held.
bool completeHeld(NTSTATUS status, const std::vector<UCHAR>& output);
std::size_t heldCount();

}  // namespace apptest
