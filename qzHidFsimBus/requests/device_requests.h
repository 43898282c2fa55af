// The parent's requests to its device: the firmware version (feature report
// 0xF2), the EEPROM read (vendor request 0x52: a count byte, then data) and
// write (feature report 0xF3), the reboot into the bootloader, the
// configuration descriptor read again from the device, and the repetition
// test built on it. PASSIVE_LEVEL; each request waits 500 ms at most.
#pragma once

#include "qzHidFsimBus/device/fdo_data.h"

namespace fsimbus {

inline constexpr ULONG kEepromReadMaximum = 62;
inline constexpr ULONG kEepromWriteMaximum = 57;
inline constexpr ULONG kEepromWriteHeader = 7;
inline constexpr ULONG kDeviceRequestTimeoutMs = 500;

// On success *version is the little-endian word at report bytes 6-7.
NTSTATUS GetFirmwareVersion(PFDO_DATA fdo, ULONG* version);
// min(count byte, length) bytes into `buffer` on success; the buffer is
// untouched on failure. Above 62 bytes: STATUS_INVALID_DEVICE_REQUEST, nothing sent.
NTSTATUS ReadDeviceEEPROM(PFDO_DATA fdo, USHORT index, USHORT value, PVOID buffer, ULONG length);
// The block F3 9C 3A index value n data..., sent as SET_REPORT (feature
// 0xF3) of n + 7 bytes. Above 57 bytes: STATUS_INVALID_DEVICE_REQUEST, nothing sent.
NTSTATUS WriteDeviceEEPROM(PFDO_DATA fdo, USHORT index, USHORT value, const void* data, ULONG length);
// SET_REPORT F2 9C 3A 01 3F in a zeroed buffer of the record's feature-report size.
NTSTATUS RebootToDfuMode(PFDO_DATA fdo);
// The configuration descriptor from the device (a size query, then the
// whole descriptor) into a pool buffer the caller frees with
// FreeConfigurationDescriptor; success with *descriptor null when the
// device reported no length.
NTSTATUS GetConfigurationDescriptor(PFDO_DATA fdo, USB_CONFIGURATION_DESCRIPTOR** descriptor);
void FreeConfigurationDescriptor(USB_CONFIGURATION_DESCRIPTOR* descriptor);
// `count` reads of the configuration descriptor `delayMs` apart, ending
// early with success once the device is no longer present.
NTSTATUS RunRepetitionTest(PFDO_DATA fdo, ULONG count, ULONG delayMs);

}  // namespace fsimbus
