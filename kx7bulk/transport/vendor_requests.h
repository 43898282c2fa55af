// The vendor-request channel to the device: one synchronous vendor control
// transfer, the unlock handshake and the bulk-mode switch built on it.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// The vendor requests this driver sends (to the device).
enum VendorRequest : UCHAR {
    kVendorFlashRunEnd = 0x01,
    kVendorFirmwareVersion = 0x02,
    kVendorBootloaderVersion = 0x03,
    kVendorSerialBytes = 0x09,
    kVendorUnlock = 0x0A,
    kVendorFlashRunStart = 0x0D,
    kVendorFinish = 0x24,
    kVendorReadMemory = 0x35,
    kVendorReadSimulatedEeprom = 0x46,
    kVendorStreamTrigger = 0x47,
    kVendorSelectProcessor = 0x4F,
    kVendorGetBulkMode = 0x50,
    kVendorSetBulkMode = 0x51,
    kVendorCompanionIds = 0x5E,
    kVendorCompanionRequest = 0xF2,
};

inline constexpr ULONG kVendorDirectionIn = 1;
inline constexpr ULONG kVendorTimeoutMs = 500;
inline constexpr USHORT kUnlockAnswer = 0xDBDB;
inline constexpr ULONG kUrbTag = MakeTag("urbt");

// One vendor request to the device, `direction` 1 for device to host.
// Memory requests (0x35 by wValue, 0x47 by wIndex) on a device with 4-byte
// access must be 4-aligned: STATUS_INVALID_PARAMETER before anything is
// sent. A 2-byte answer is swapped when the product's extended record says
// the device sends its words the other way round.
NTSTATUS FirmwareSendVendorRequest(WDFDEVICE device, ULONG direction, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                   ULONG timeoutMs, PVOID buffer, ULONG length);

// Whether an update may go ahead: the unlock answer came, or the product
// has no handshake.
BOOLEAN DidReceiveDeviceUnlockCode(WDFDEVICE device);
// Asks the device for its unlock answer (when the handshake is on for the
// product and not switched off); 0xDBDB unlocks it for good. Reports nothing.
void SendDeviceUnlockRequest(WDFDEVICE device);

// The bulk mode: with `query`, asked of the device (an answer above 1 is
// ignored and the last known mode given); without, the last known mode.
// Mode 0 for a product without modes. Below DISPATCH_LEVEL only.
NTSTATUS GetBulkMode(WDFDEVICE device, BOOLEAN query, PULONG mode);
// Switches the bulk mode (0 or 1) unless an update or the display module is
// busy; waits 50 ms after the switch.
NTSTATUS SetBulkMode(WDFDEVICE device, ULONG mode);

}  // namespace kx7bulk
