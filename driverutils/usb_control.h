// Vendor and class control transfers through the lower stack's I/O target,
// and the pass-through that applications reach through the driver's two
// vendor/class control codes. PASSIVE_LEVEL.
#pragma once

#include <cstddef>

#include "driverutils/device_context.h"
#include "platform/usb/urb.h"

namespace driverutils {

// The application's request record (at least 24 bytes, little-endian).
struct VENDOR_OR_CLASS_REQUEST_RECORD {
    ULONG requestType;  // 0 vendor, any other value class
    UCHAR unused1[4];
    ULONG recipient;    // 0 device, 1 interface, 2 endpoint, 3 other
    UCHAR request;
    UCHAR unused2[3];
    USHORT value;
    USHORT index;
    ULONG timeoutMs;    // 0 or above 5000: 5000
};
static_assert(sizeof(VENDOR_OR_CLASS_REQUEST_RECORD) == 24);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST_RECORD, recipient) == 8);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST_RECORD, request) == 12);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST_RECORD, value) == 16);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST_RECORD, timeoutMs) == 20);

inline constexpr ULONG kMaxVendorRequestTimeoutMs = 5000;

// One control transfer. Returns the send status (STATUS_IO_TIMEOUT when the
// time-out expired); the device's own answer comes through *usbdStatus, so a
// USB error with a successful send returns success. A failure leaves an
// "ERRORWDF" event-log entry as the driver's options say, unless
// `suppressEventLog` is set. `timeoutMs` 0 sends without a time-out.
NTSTATUS ControlVendorOrClassRequest(WDFDEVICE device, USHORT urbFunction, UCHAR request, USHORT value,
                                     USHORT index, ULONG transferFlags, PVOID transferBuffer, PMDL transferMdl,
                                     ULONG length, PULONG bytesTransferred, ULONG timeoutMs,
                                     USBD_STATUS* usbdStatus, UCHAR suppressEventLog);

// The pass-through: the record gives the request, the IRP's MDL the data
// stage (its byte count is wLength; no MDL, no data stage), `directionIn`
// (1 IN, 0 OUT) the direction. A recipient above 3 is refused before
// anything is sent. On success *information is the length transferred.
NTSTATUS IoctlClassOrVendorRequest(WDFDEVICE device, const VENDOR_OR_CLASS_REQUEST_RECORD* record, PIRP irp,
                                   UCHAR directionIn, ULONG64* information);

// The URB function for a request type and recipient; false for a recipient
// above 3.
bool VendorOrClassUrbFunction(ULONG requestType, ULONG recipient, USHORT* function);
ULONG ClampVendorRequestTimeout(ULONG timeoutMs);

}  // namespace driverutils
