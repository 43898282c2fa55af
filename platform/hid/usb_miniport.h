// The HID class driver's USB miniport: the requests a USB HID device gets
// from the class driver, each an IOCTL_INTERNAL_USB_SUBMIT_URB sent to the
// next-lower device (a lower filter, when one is installed, sees them all):
// the device and configuration descriptors, the selection of the HID
// interface's configuration, the HID and report descriptors from the
// interface, SET_IDLE, interrupt IN reads kept pending (re-issued as each
// completes; after an error the pipe is aborted and reset before reading
// again), GET_REPORT / SET_REPORT to the interface, interrupt OUT (or
// SET_REPORT of an output report when there is no OUT pipe) and string
// descriptors.
#pragma once

#include <memory>

#include "platform/hid/miniport.h"

namespace hid {

// The service name of the USB miniport ("HidUsb") and its driver entry.
inline constexpr const char* kUsbMiniportService = "HidUsb";
NTSTATUS usbMiniportDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// Interrupt IN reads the miniport keeps pending.
inline constexpr int kPendingReads = 3;
// Time-out of a control request; a transfer still running then is cancelled.
inline constexpr ULONG kControlTimeoutMs = 5000;
// Recoveries after read errors without a good read in between before the
// miniport gives the device up.
inline constexpr int kMaxReadRecoveries = 5;

std::unique_ptr<Miniport> makeUsbMiniport(PDEVICE_OBJECT fdo, PDEVICE_OBJECT lower);

}  // namespace hid
