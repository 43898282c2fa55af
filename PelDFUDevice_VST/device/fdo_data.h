// The DFU driver's device context (FDO_DATA): the members its protocol
// layers read and keep. The DFU interface and functional descriptors live in
// the utilities' context (driverutils/device_context.h), where the
// descriptor query finds them too; the driver frame fills both contexts
// while it prepares the device.
#pragma once

#include "platform/kernel/mutex.h"
#include "platform/wdf/device.h"
#include "platform/wdf/usb_types.h"

namespace peldfu {

inline constexpr ULONG kDefaultBusyWaitIterations = 75;
inline constexpr ULONG kSegmentCount = 4;
// 127 units and the NUL.
inline constexpr ULONG kSegmentStringUnits = 128;
inline constexpr ULONG kOptionByteCount = 16;
inline constexpr ULONG kSupportedCommandBytes = 4;

struct FDO_DATA {
    // Bounds the clear-status loop of DfuSetIdle and the command engine's
    // polls; a non-zero "NumDfuBootIterBusyWaits" replaces it.
    ULONG busyWaitIterations;

    // The DFU interface as the framework knows it (alternate-setting
    // selection); null until the device is prepared.
    WDFUSBINTERFACE dfuInterface;
    // The last alternate setting selected.
    UCHAR currentAlternateSetting;
    // The alternate setting of segments 1 to 4 (from the capability record).
    UCHAR segmentAlternateSetting[kSegmentCount];

    // Segment 1 internal flash, 2 one-time-programmable area, 3 option
    // bytes, 4 the fourth region; base 0 = not found.
    ULONG segmentBase[kSegmentCount];
    WCHAR segmentString[kSegmentCount][kSegmentStringUnits];

    UCHAR supportedCommands[kSupportedCommandBytes];
    BOOLEAN getSupported;
    BOOLEAN setAddressPointerSupported;
    BOOLEAN eraseSupported;
    BOOLEAN readUnprotectSupported;

    // Bit 0: found read-protected at preparation. Non-zero switches the
    // command engine to its read-protected variant.
    ULONG readProtectedMode;

    UCHAR optionBytes[kOptionByteCount];
    BOOLEAN optionBytesValid;

    // The driver's "Parameters" values.
    ULONG readUnProtectIfReadProtected;
    ULONG testReadProtectWithFlashAlso;
    ULONG bootloaderCommandNoPollWait;
    ULONG optionByteWritesAllowed;

    // Lock order: ownership, then device operation, then option bytes.
    KMUTEX dfuOwnershipMutex;
    // Held for the whole of every operation that changes the chip's state
    // or its address pointer, so two callers never interleave sequences.
    KMUTEX deviceOperationMutex;
    KMUTEX optionByteMutex;
};
using PFDO_DATA = FDO_DATA*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FDO_DATA, FdoGetData)

// The values a device has when it is added: 75 busy-wait iterations, the
// segments' alternate settings 0, 2, 1, 3, the mutexes initialised,
// everything else zero. The framework zeroes the context first.
void InitializeDfuFdoData(PFDO_DATA data);

// The device's context; null for no device or one without it.
inline PFDO_DATA DfuDataOf(WDFDEVICE device) { return device == nullptr ? nullptr : FdoGetData(device); }

}  // namespace peldfu
