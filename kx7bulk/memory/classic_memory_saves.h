// Saving a classic device's memory for an application: the flash image, or
// the flash and EEPROM images, read frame by frame through the bootloader,
// then the 32-bit byte sum of the flash image and the result code:
//
//   0      F   flash image (flashStartAddress to flashEndAddress)
//   F      E   EEPROM image (SaveFlashEEPROMMemorySpaces only)
//   F+E    4   byte sum of the flash image
//   F+E+4  4   result code
//
// The device is left in its bootloader.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

// Result codes of the saves (0: success, as the caller passed it in).
enum SaveResult : ULONG {
    kSaveNoMemory = 4,
    kSaveEnterFailed = 12,
    kSaveNotWholeFrames = 16,
    kSaveReadFailed = 17,
    kSaveNoTransferLayout = 18,
    kSaveBufferTooSmall = 19,
};

// `buffer` holds `capacity` bytes. *size: the bytes the save needs
// (F + E + 8) once it is known, also when the buffer is too small; *stored:
// the bytes written to the buffer; *result: unchanged on success. A device
// that is not a classic one (and code 4) gets size 0 and nothing else.
void SaveFlashMemorySpace(WDFDEVICE device, PUCHAR buffer, ULONG capacity, PULONG size, PULONG result,
                          PULONG stored);
void SaveFlashEEPROMMemorySpaces(WDFDEVICE device, PUCHAR buffer, ULONG capacity, PULONG size, PULONG result,
                                 PULONG stored);

}  // namespace kx7bulk
