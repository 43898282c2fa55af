// Versions, checksums and serial numbers, each read the way the product
// answers: classic bootloader frames (bulkBootloader), vendor requests of
// the second family (vendorRequestProtocol), or a streamed answer captured
// from the reader. Reads whose failure must not stop the device's start
// are masked: bootloader version 0xDEAD, serial 0xFFFFFFFF, firmware
// version 0, each with success.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

inline constexpr USHORT kMaskedBootloaderVersion = 0xDEAD;
inline constexpr ULONG kMaskedSerialNumber = 0xFFFFFFFF;

NTSTATUS GetBootloaderVersion(WDFDEVICE device, UCHAR processor, USHORT* version);
NTSTATUS GetFirmwareVersion(WDFDEVICE device, UCHAR processor, PULONG version);
NTSTATUS GetChecksum(WDFDEVICE device, PULONG checksum);
NTSTATUS GetChecksumLumoDevice(WDFDEVICE device, PULONG checksum);
NTSTATUS GetSerialNumber(WDFDEVICE device, PULONG serial);
NTSTATUS GetSerialNumberLumoDevice(WDFDEVICE device, PULONG serial);
// serialNumberBytes bytes (at most 8) into `bytes`, which holds 8.
NTSTATUS GetSerialNumberLongLong(WDFDEVICE device, PUCHAR bytes);
NTSTATUS SetSerialNumber(WDFDEVICE device, ULONG serial);

NTSTATUS ReadSimulatedEEPROMFromDevice(WDFDEVICE device, USHORT address, USHORT index, USHORT* word);
// The word at `address` OR the low byte of the word after it shifted to
// bits 16-23; byte-reversed with `swap`.
NTSTATUS ReadLumoDWORDFromMem(WDFDEVICE device, ULONG address, PULONG value, BOOLEAN swap);
NTSTATUS GetFirmwareVersionLumoDevice(WDFDEVICE device, PULONG version);
NTSTATUS QueryDFURomDeviceUsbVidPid(WDFDEVICE device, PULONG ids);

// Streamed reads (they hold the stream mutex throughout).
NTSTATUS ReadLumoDeviceBootLoaderVersion(WDFDEVICE device, PULONG version);
NTSTATUS ReadLumoDeviceUpperVersionStreaming(WDFDEVICE device, ULONG address, USHORT* version);

}  // namespace kx7bulk
