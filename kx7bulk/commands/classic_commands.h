// The classic bootloader's commands, each one request/answer exchange of
// bulk frames: entering and leaving the bootloader, and reading and writing
// the memory spaces (1: EEPROM, 2: program flash, 3: the third space), with
// the pad-byte stride of devices whose words carry pad bytes.
//
// Every refusal (capability, space, range, alignment, length) happens
// before anything is sent.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

inline constexpr UCHAR kCommandEnterBootloader = 0x38;
inline constexpr UCHAR kCommandWriteFlash = 0x39;
inline constexpr UCHAR kCommandWriteEeprom = 0x3A;
inline constexpr UCHAR kCommandExitBootloader = 0x3B;
inline constexpr UCHAR kCommandReadMemory = 0x3C;
inline constexpr UCHAR kCommandBootloaderVersion = 0x3D;

enum MemorySpace : ULONG { kSpaceEeprom = 1, kSpaceFlash = 2, kSpaceThird = 3 };

// The commands' share of a freshly created device's context.
void InitializeDeviceCommands(WDFDEVICE device, const COMMAND_CAPABILITIES& commands);

// Nothing sent when the device is known to be in its bootloader already.
NTSTATUS EnterBootloader(WDFDEVICE device);
// Twenty exit frames without waiting for answers; the status of the last.
NTSTATUS ExitBootloader(WDFDEVICE device);

// What a memory command did. A write counts the data bytes of the frame
// the device took: when the bulk OUT transfer ends short, the bytes past
// its end were not written, and are not counted.
struct MEMORY_TRANSFER {
    ULONG bytes;      // data bytes read or written
    ULONG padBytes;   // pad bytes skipped or inserted
    USHORT answerWord;
};

NTSTATUS ReadData(WDFDEVICE device, ULONG space, USHORT address, PUCHAR buffer, ULONG length, BOOLEAN stride,
                  MEMORY_TRANSFER* result);
NTSTATUS WriteFlashBlock(WDFDEVICE device, ULONG space, USHORT address, const UCHAR* data, ULONG length,
                         BOOLEAN stride, MEMORY_TRANSFER* result);
NTSTATUS WriteEEPROMData(WDFDEVICE device, USHORT address, const UCHAR* data, ULONG length, BOOLEAN stride,
                         MEMORY_TRANSFER* result);
// Space 2 and 3 to the flash write, 1 to the EEPROM write; success without
// writing on a product whose bootloader does not write.
NTSTATUS WriteData(WDFDEVICE device, ULONG space, USHORT address, const UCHAR* data, ULONG length, BOOLEAN stride,
                   MEMORY_TRANSFER* result);

}  // namespace kx7bulk
