// The raw child of a filter device: a device with no function driver that
// applications open to reach the device past the HID class driver. Each of
// its device-control requests goes on to the filter's raw queue
// (FilterEvtIoDeviceControlFromRawPdo, raw_channel.cpp).
#pragma once

#include "PelHidUsbDeviceLower/device/filter_context.h"
#include "platform/wdf/pdo.h"

namespace pelhid {

inline constexpr std::size_t kRawChildStackBytes = 71680;
inline constexpr std::size_t kRawChildRetryStackBytes = 0xC000;
inline constexpr ULONG kRawChildStackRetries = 2;
inline constexpr LCID kRawChildLocale = 0x0409;

struct RAW_CHILD_INTERFACE_SLOT {
    BOOLEAN guidSet;
    GUID guid;
    UNICODE_STRING symbolicLink;
    volatile LONG enabled;  // changed only by interlocked compare-exchange
};

enum RawChildSlot : ULONG { kSlotShared = 0, kSlotProduct = 1, kSlotWheel = 2, kRawChildSlots = 3 };

struct RPDO_DEVICE_DATA {
    ULONG childNumber;
    WDFDEVICE child;
    WDFDEVICE parent;
    PDRIVER_OBJECT wdmDriver;
    PDEVICE_OBJECT childDevice;
    WDFQUEUE parentRawQueue;
    RAW_CHILD_INTERFACE_SLOT slots[kRawChildSlots];
};
using PRPDO_DEVICE_DATA = RPDO_DEVICE_DATA*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(RPDO_DEVICE_DATA, PdoGetData)

// The parameter block the expanded-stack call-out works on.
struct CREATE_RAW_PDO_PARAMETERS {
    WDFDEVICE parent;
    ULONG childNumber;
    ULONG productCode;
    USHORT productId;
    USHORT revision;
    NTSTATUS result;
};

// Runs CreateRawPdoHelper on an expanded stack (71680 bytes, then up to two
// retries with 49152); the call-out's failure when all three are refused.
NTSTATUS CreateRawPdo(WDFDEVICE device, ULONG childNumber, ULONG productCode, USHORT productId, USHORT revision);
void CreateRawPdoCallout(PVOID parameters);
// The child with its identity, callbacks, queue and capabilities, added as
// a static child. STATUS_UNSUCCESSFUL for a product without a raw child.
NTSTATUS CreateRawPdoHelper(WDFDEVICE device, ULONG childNumber, ULONG productCode, USHORT productId,
                            USHORT revision);

NTSTATUS FilterRawPdoEvtPrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated);
NTSTATUS FilterRawPdoEvtReleaseHardware(WDFDEVICE device, WDFCMRESLIST translated);
NTSTATUS FilterRawPdoEvtSelfManagedIoSuspend(WDFDEVICE device);
void FilterRawPdoEvtIoDeviceControlForRawPdo(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                             std::size_t inputLength, ULONG controlCode);
// Disables each enabled slot once (its flag 1 -> 0 by compare-exchange).
void CleanupChildResources(PRPDO_DEVICE_DATA data);

// The raw child of a filter device (null when it has none).
WDFDEVICE RawChildOf(WDFDEVICE filterDevice);

}  // namespace pelhid
