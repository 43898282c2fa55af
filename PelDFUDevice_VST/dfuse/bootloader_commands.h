// The DfuSe command set: a command is a DFU_DNLOAD with block number 0 that
// the device executes when the host next asks DFU_GETSTATUS. The engine
// runs one command to completion with its attempts, polls, waits and
// recoveries; while the chip is read-protected a variant that waits for
// dfuIDLE takes over. No lock: the operations that call these hold the
// device-operation mutex. PASSIVE_LEVEL.
#pragma once

#include "platform/wdf/device.h"

namespace peldfu {

inline constexpr UCHAR kDfuSeSetAddressPointer = 0x21;
inline constexpr UCHAR kDfuSeErase = 0x41;
inline constexpr UCHAR kDfuSeReadUnprotect = 0x92;
inline constexpr UCHAR kDfuSeGet = 0x00;
inline constexpr ULONG kBootloaderCommandAttempts = 5;
// The read-protected engine's clear-status iterations per attempt.
inline constexpr ULONG kReadProtectedClearIterations = 50;
// Memory reads and writes address the pointer from this block number on.
inline constexpr USHORT kDfuSeFirstMemoryBlock = 2;

// Normal engine (hands over to the read-protected one while the device's
// read-protected mode is non-zero). Length 0: STATUS_INVALID_PARAMETER.
NTSTATUS ST32DfuSendBootloaderCommand(WDFDEVICE device, const UCHAR* command, ULONG length);
NTSTATUS ST32DfuSendBootloaderCommandReadProtectedMode(WDFDEVICE device, const UCHAR* command, ULONG length);

NTSTATUS ST32DfuSetAddressPointer(WDFDEVICE device, ULONG address);
// `flag` must be 0 (STATUS_INVALID_PARAMETER with nothing sent otherwise).
NTSTATUS ST32DfuEraseSector(WDFDEVICE device, ULONG address, ULONG flag);
NTSTATUS ST32DfuMassEraseDevice(WDFDEVICE device);
NTSTATUS ST32DfuReadUnprotect(WDFDEVICE device);
// The DfuSe Get command: the buffer (at least 4 bytes) is filled with 0xFF,
// byte 0 set to 0, then a DFU_UPLOAD of `length` bytes with block 0 reads
// the supported command codes into it.
NTSTATUS ST32DfuGetBootloaderCommandsSupported(WDFDEVICE device, PUCHAR buffer, ULONG length);

}  // namespace peldfu
