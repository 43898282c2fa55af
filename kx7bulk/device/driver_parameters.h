// The driver parameters of one device: REG_DWORD values of the service's
// "\Parameters" key, read once when the device is created. Every field
// starts at its default; a value that is present and at least 4 bytes long
// replaces it.
#pragma once

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"
#include "platform/wdf/types.h"

namespace kx7bulk {

inline constexpr ULONG kNoOverride = 0xDEADDEAD;
// "SectorSize" with this value lifts the bootloader-version rules of the
// second-family update.
inline constexpr ULONG kSectorSizeLiftsVersionRules = 97812;

struct DRIVER_PARAMETERS {
    ULONG noUpdateHandshake = 1;  // "NoUpdateHandshake": becomes the handshake-enabled flag
    ULONG sectorSize = 0;         // "SectorSize"
    ULONG serialModeWorkaround = 0;              // "SerialModeWorkaround"
    ULONG serialModeWorkaroundTestLimit = 100;   // "SerialModeWorkaroundTestLimit"
    ULONG sendAllPackets = 0;                    // "SendAllPackets"
    ULONG failSectorNoInput = 1;                 // "FailSectorNoInput"
    ULONG timeoutWaitReadDeviceMemorySpace = 1000;      // "TimeoutWaitReadDeviceMemorySpace", ms of silence
    ULONG savePartialAddressDumpRequestsToFile = 0;     // "SavePartialAddressDumpRequestsToFile"
    ULONG outputVerboseContReaderCompletionStatusOnWpp = 0;  // "OutputVerboseContReaderCompletionStatusOnWpp"
    ULONG outputVerboseContReaderSeqDataOnWpp = 0;           // "OutputVerboseContReaderSeqDataOnWpp"
    ULONG bulkFsDeviceWindexOverride = kNoOverride;  // "BulkFsDeviceWindexOverride"
    ULONG bulkFsDeviceWvalueOverride = kNoOverride;  // "BulkFsDeviceWvalueOverride"
    ULONG bulkFsWriteVerboseLogEvents = 0;           // "bulkFsWriteVerboseLogEvents"
    ULONG bulkFsReadVerboseLogEvents = 0;            // "bulkFsReadVerboseLogEvents"
    ULONG bulkFsWriteRetries = 2;                    // "bulkFsWriteRetries"
    ULONG bulkFsReadRetries = 2;                     // "bulkFsReadRetries"
};

// Reads the parameters of the service's "\Parameters" key into
// *parameters, which the caller has set to the defaults: a value that is
// missing or shorter than four bytes leaves its field as it is, and so does
// a missing key. The device must carry the utilities' context with the
// driver record. STATUS_INVALID_PARAMETER without parameters or without that
// context; otherwise STATUS_SUCCESS. The caller applies "NoUpdateHandshake"
// (the value becomes the handshake-enabled flag).
NTSTATUS ReadDriverParameters(WDFDEVICE device, DRIVER_PARAMETERS* parameters);

}  // namespace kx7bulk
