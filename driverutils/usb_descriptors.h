// Descriptor reads from the device, the string reader that strips a string
// descriptor's header, and the descriptor query applications reach through
// the driver's descriptor control code. PASSIVE_LEVEL.
#pragma once

#include "driverutils/device_context.h"
#include "platform/usb/urb.h"

namespace driverutils {

// Descriptor query selectors.
inline constexpr ULONG kSelectorDfuInterface = 0;
inline constexpr ULONG kSelectorDfuFunctional = 1;
inline constexpr ULONG kSelectorConfiguration = 100;
inline constexpr ULONG kSelectorString = 110;
inline constexpr ULONG kSelectorDevice = 120;
inline constexpr USHORT kEnglishLanguageId = 0x0409;

// A get-descriptor request (from the device) with the caller's time-out.
// On success *bytesReturned is the transfer length; *usbdStatus is always set.
NTSTATUS GetUSBDescriptor(WDFDEVICE device, UCHAR descriptorType, UCHAR descriptorIndex, USHORT languageId,
                          PVOID buffer, ULONG length, PULONG bytesReturned, ULONG timeoutMs,
                          USBD_STATUS* usbdStatus);
// The HID filter's and bus driver's form: the URB function (descriptor from
// the device or from the interface) and a transfer MDL as well.
NTSTATUS GetUSBDescriptorWithFunction(WDFDEVICE device, USHORT urbFunction, UCHAR descriptorType,
                                      UCHAR descriptorIndex, USHORT languageId, PVOID buffer, PMDL mdl,
                                      ULONG length, PULONG bytesReturned, ULONG timeoutMs,
                                      USBD_STATUS* usbdStatus);

// The raw string descriptor (length byte, type byte, UTF-16 text) into the
// caller's buffer, zeroed over `byteCount` first; 500 ms.
NTSTATUS GetStringDescString(const USB_DEVICE_DESCRIPTOR* deviceDescriptor, UCHAR stringIndex, USHORT languageId,
                             PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, PVOID buffer, ULONG byteCount);

// The string as a NUL-terminated UTF-16 string in the caller's buffer. Uses
// min(transfer length, byteCount) of what came back; less than one header
// (2 bytes) gives an empty string; the text never lands outside the buffer.
// A failed fetch leaves an empty string and returns its status.
NTSTATUS kx7utils_GetStringDescString(const USB_DEVICE_DESCRIPTOR* deviceDescriptor, UCHAR stringIndex,
                                      USHORT languageId, PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice,
                                      PVOID buffer, ULONG byteCount);

// The descriptor query: `record` (at least 12 bytes: selector at 0, string
// index at 8) may share its buffer with `output`. Stored descriptors are
// returned no longer than the bytes actually stored; a string reply zeroes
// the whole output first, so no stale bytes reach the application.
NTSTATUS IoctlGetUsbDescriptor(WDFDEVICE device, const void* record, PVOID output, ULONG outputLength,
                               ULONG64* information);

// Strips a raw string descriptor in place: the units after the header,
// NUL-terminated, from `returnedBytes` (clamped to `byteCount`) bytes.
void StripStringDescriptor(PVOID buffer, ULONG byteCount, ULONG returnedBytes);

}  // namespace driverutils
