// What the bootloader and device-information commands need to know about
// the product: its memory spaces and their rules, where versions, checksum
// and serial number are found and how they are read. The device's
// lifecycle fills it from the product's capability record.
#pragma once

#include "platform/core/types.h"

namespace kx7bulk {

struct COMMAND_CAPABILITIES {
    // Space 1: EEPROM.
    BOOLEAN eepromSpaceSupported;
    USHORT eepromStartAddress, eepromEndAddress;
    ULONG eepromMaxTransfer, eepromAddressUnit;
    // Space 2: program flash (read from flashStart, written from appStart).
    USHORT flashStartAddress, flashEndAddress, appStartAddress;
    ULONG flashMaxTransfer, flashAddressUnit;
    USHORT flashWriteAlignMask;
    // Space 3.
    BOOLEAN space3Supported;
    USHORT space3StartAddress, space3EndAddress;
    ULONG space3MaxTransfer;
    USHORT space3AlignMask;
    USHORT readAddressAlignMask;
    // Stride (pad-byte) words.
    BOOLEAN readStride, writeStride;
    ULONG readWordBytes, readPadBytes, writeWordBytes, writePadBytes;

    // Versions.
    BOOLEAN bootloaderReportsPid;
    USHORT firmwareVersionAddress;
    BOOLEAN firmwareVersionLittleEndian;
    BOOLEAN blVersionViaRequest, blVersionIsBcdDevice, fwVersionViaRequest, blVersionViaStream;
    ULONG firmwareVersionAddress64;
    USHORT blVersionRegister;
    ULONG extraMcuCount;
    // Streamed answers.
    ULONG echoPayloadLength;
    BOOLEAN streamLength32;

    // Checksum.
    BOOLEAN txUpdateFamily;
    BOOLEAN checksumStored;
    ULONG checksumMemorySpace;
    ULONG checksumAddress;
    ULONG checksumLength;
    ULONG dwordReadWidth;

    // Serial number.
    BOOLEAN serialNumberReadable;
    ULONG serialMemorySpace;
    USHORT serialAddress;
    USHORT minBootloaderForSerial;
    BOOLEAN serialViaSimEeprom;
    ULONG serialBase;
    USHORT simEepromIndex;
    BOOLEAN longSerialNumber;
    ULONG serialNumberBytes;

    BOOLEAN dfuRomCompanion;
};

}  // namespace kx7bulk
