// The capability records: what a driver knows about its product, laid out
// byte for byte as applications read them through the control interface.
// The bulk driver keeps BASIC_DEVICE_CAPS in its device context, with the
// EXTENDED_DEVICE_CAPS and BT_MODULE_CAPS it references in pool; all four
// drivers fill DEVICE_CAPS2, each with its own values.
//
// Every record is packed and little-endian (the host's order); fields the
// layout leaves open are reserved bytes, and a field whose meaning belongs to
// the code that reads it is named after its offset. The checks at the end of
// the file pin the size and the offset of every field.
#pragma once

#include <cstddef>

#include "platform/core/guid.h"
#include "platform/core/types.h"

// Kernel pointers are part of the basic record; the record's size assumes
// 64-bit pointers.
static_assert(sizeof(void*) == 8, "BASIC_DEVICE_CAPS carries 64-bit pointers");

#pragma pack(push, 1)

// Ten entries of 224 bytes fill 2240 bytes; starting at offset 264, they bring
// EXTENDED_DEVICE_CAPS to 2504, the size pinned below.
inline constexpr ULONG kMcuCapsEntries = 10;

// One processor's copy of the fields the second-family update reads.
struct MCU_CAPS_ENTRY {
    // With pack(1) the compiler adds no padding, so the reserved arrays do the aligning: three
    // bytes after this flag put the first ULONG at 4.
    UCHAR present;
    UCHAR reserved1[3];
    ULONG upperRegionPresent;
    ULONG upperRegionExcluded;
    ULONG upperRegionPages;
    ULONG upperPageSize;
    ULONG flashBlockSize;
    // The extension byte at 24 is followed by three reserved bytes, so flashStartAddress lands at
    // 28.
    UCHAR addressExtensionByte;
    UCHAR reserved25[3];
    ULONG flashStartAddress;
    ULONG appStartAddress;
    ULONG flashEndAddress;
    // Each version has its own valid byte, padded to the next 4-byte boundary: flag 40 with value
    // 44, flag 48 with value 52.
    UCHAR bootloaderVersionValid;
    UCHAR reserved41[3];
    ULONG bootloaderVersion;
    UCHAR firmwareVersionValid;
    UCHAR reserved49[3];
    ULONG firmwareVersion;
    // The per-processor counterpart of the EXTENDED_DEVICE_CAPS field of the same name.
    UCHAR streamLength32;
    UCHAR reserved57[3];
    ULONG echoAddressOffset;
    // Offset 64 is left open, the echo flag sits at 65, and two reserved bytes bring packetTimeout
    // to 68.
    UCHAR reserved64;
    UCHAR noWriteEcho;
    UCHAR reserved66[2];
    ULONG packetTimeout;
    ULONG echoPayloadLength;
    // 148 bytes take the entry from 76 to its pinned size of 224.
    UCHAR reserved76[148];
};

struct EXTENDED_DEVICE_CAPS {
    ULONG vendorWordOrder;     // 1: two-byte vendor answers as received; 0: swapped
    ULONG upperRegionPresent;
    ULONG upperRegionPages;
    // Like the other fields named wordNN, its meaning belongs to the code that reads it; only its
    // place is fixed.
    ULONG word12;
    ULONG upperPageSize;
    ULONG echoPayloadLength;   // above 512 disables streamed reads
    ULONG serialBase;
    ULONG minBootloaderForSerial;
    ULONG unlockHandshake;
    ULONG captureEnabled;
    // The five IDs sit back to back at 40, 44, 48, 52 and 56.
    ULONG captureId1;          // first bytes of the packets that are captured
    ULONG captureId2;
    ULONG captureId3;
    ULONG captureId4;
    ULONG captureId5;
    // The byte at 60 and three reserved bytes keep flashBlockSize at 64.
    UCHAR addressExtensionByte;
    UCHAR reserved61[3];
    ULONG flashBlockSize;
    ULONG word68;
    // The flag at 72 is padded to 76, where the register it goes with begins.
    UCHAR blVersionViaStream;
    UCHAR reserved73[3];
    ULONG blVersionRegister;
    // Ten one-byte fields run without gaps from 80 (this one) through 89 (bulkFsService).
    UCHAR finishCommandSupported;
    UCHAR blVersionViaRequest;
    UCHAR fwVersionViaRequest;
    UCHAR noFinishAfterUpdate;
    UCHAR streamLength32;      // streamed answers: 32-bit length, payload at 8 (else 16-bit, payload at 3)
    UCHAR dfuRomCompanion;
    UCHAR blVersionIsBcdDevice;
    UCHAR byte87;
    UCHAR noWriteEcho;
    UCHAR bulkFsService;
    // Fourteen bytes from 90 bring the 64-bit address to the 8-byte boundary at 104.
    UCHAR reserved90[14];
    // This is 64 bits wide; the basic record's firmwareVersionAddress at 526 is only a USHORT.
    ULONGLONG firmwareVersionAddress64;
    ULONG packetTimeout;       // milliseconds per bulk OUT packet of a flash write
    ULONG simEepromIndex;
    ULONG word120;
    ULONG serialViaSimEeprom;
    ULONG upperRegionExcluded;
    ULONG vendorAccessWidth;
    ULONG dwordReadWidth;
    ULONG echoAddressOffset;
    ULONG word144;
    // 116 bytes from 148 put the mcu array at 264.
    UCHAR reserved148[116];
    MCU_CAPS_ENTRY mcu[kMcuCapsEntries];
};

// The Bluetooth display module's parameters.
struct BT_MODULE_CAPS {
    // The enable byte and three reserved bytes place the LONG busy flag at 4.
    UCHAR moduleServiceEnabled;
    UCHAR reserved1[3];
    LONG moduleConnected;         // the module-busy flag: bulk-mode changes are refused while set
    ULONG initialBaud;
    ULONG targetBaud;
    ULONG postResetDelayMs;
    ULONG baseDelayMs;
    ULONG answerId;               // first byte of the module's answers
    ULONG clockSelector;
    ULONG moduleHardwareRevision; // from bcdDevice: 0x0100 gives 1, 0x0101 gives 2, else 0
    ULONG firstSectorAddress;
    ULONG storeSize;
    ULONG readChunk;
    ULONG writeBlock;
    ULONG fillByte;
    ULONG checkUartFreeSpace;
    ULONG injectBatchNvdsWaits;
    ULONG moduleFirmwareVersion;
    ULONG sectorSize;
    ULONG word72;
    // Twenty 4-byte slots end here at 76, which gives the pinned size of 80.
    ULONG detectionDone;
};

inline constexpr ULONG kBasicDeviceCapsVersion = 1;
// 127 WCHARs take 254 bytes. At offset 12 in the basic record they end at 266, where reserved266
// starts; at offset 8 in DEVICE_CAPS2 they end at 262, where reserved262 starts.
inline constexpr ULONG kInstanceNameUnits = 127;  // 126 characters and the NUL

struct BASIC_DEVICE_CAPS {
    // The version and size words lead the record at 0 and 4; productCode follows at 8.
    ULONG version;
    ULONG size;
    ULONG productCode;
    WCHAR instanceName[kInstanceNameUnits];
    // 256 bytes cover 266 to 522, where the run of one-byte protocol flags begins.
    UCHAR reserved266[256];
    UCHAR vendorRequestProtocol;
    UCHAR vendorRequestProtocolCopy;  // set with vendorRequestProtocol; nothing reads it
    UCHAR bulkBootloader;
    UCHAR bulkWrite;
    // Four single bytes at 522 through 525 leave this USHORT 2-byte aligned at 526.
    USHORT firmwareVersionAddress;
    UCHAR serialNumberReadable;
    UCHAR serialFillByte;
    // Two bytes from 530 pad serialMemorySpace to 532.
    UCHAR reserved530[2];
    ULONG serialMemorySpace;
    USHORT serialAddress;
    USHORT serialLength;
    // The checksum group is a flag at 540, then memory space, address and length at 544, 548 and
    // 552.
    UCHAR checksumStored;
    UCHAR reserved541[3];
    ULONG checksumMemorySpace;
    ULONG checksumAddress;
    ULONG checksumLength;
    // From 556 to 563, reserved bytes and five one-byte flags fill the gap up to frameHeaderLength
    // at 564.
    UCHAR reserved556[2];
    UCHAR bootloaderAtStart;
    UCHAR updateAlternate;
    UCHAR reserved560;
    UCHAR firmwareUpdateSupported;
    UCHAR padImage;
    UCHAR reserved563;
    ULONG frameHeaderLength;
    ULONG flashMaxTransfer;
    ULONG flashStartAddress;
    ULONG appStartAddress;
    // Because the end is inclusive, the region's length is end − start + 1; start 0x1000 and end
    // 0x1FFF give 0x1000 bytes.
    ULONG flashEndAddress;  // inclusive
    ULONG flashWriteAlignMask;
    UCHAR flashFillByte;
    UCHAR reserved589[3];
    ULONG bootloaderVersion;
    ULONG firmwareVersion;
    UCHAR eepromUpdateFlag;
    UCHAR eepromSpaceSupported;
    UCHAR reserved602[2];
    ULONG eepromStartAddress;
    // eepromSize is a separate field; nothing in this file ties it to end − start + 1.
    ULONG eepromEndAddress;  // inclusive
    ULONG eepromSize;
    ULONG eepromHeaderLength;
    ULONG eepromMaxTransfer;
    // The third memory space is a flag at 624 followed by six ULONGs from 628 to 648.
    UCHAR space3Supported;
    UCHAR reserved625[3];
    ULONG space3StartAddress;
    ULONG space3EndAddress;
    ULONG space3Word636;
    ULONG space3HeaderLength;
    ULONG space3MaxTransfer;
    ULONG space3AlignMask;
    // These four USHORTs (652 to 658) are in device-descriptor order; DEVICE_CAPS2 repeats them at
    // 3156.
    USHORT bcdUSB;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    // The byte at 660 and three reserved bytes put the 16-byte GUID at 664, ending at 680.
    UCHAR byte660;
    UCHAR reserved661[3];
    GUID interfaceGuid;
    // Each bulk pipe has a need flag and a ULONG packet size: IN at 680 and 684, OUT at 688 and
    // 692.
    UCHAR needsBulkIn;
    UCHAR reserved681[3];
    ULONG bulkInMaxPacket;
    UCHAR needsBulkOut;
    UCHAR reserved689[3];
    ULONG bulkOutMaxPacket;
    // The flag at 696 is followed by fifteen reserved bytes, so answerLength lands at 712.
    UCHAR continuousReader;
    UCHAR reserved697[15];
    ULONG answerLength;
    // Eleven one-byte fields run from 716 to 726, and reserved727 brings the masks to 728.
    UCHAR resetPipeWithoutClear;
    UCHAR checkBlankChecksum;
    UCHAR readStride;
    UCHAR writeStride;
    UCHAR firmwareVersionLittleEndian;
    UCHAR bootloaderReportsPid;
    UCHAR blankChecksumByte;
    UCHAR txUpdateFamily;
    UCHAR longSerialNumber;
    UCHAR btDisplayModule;
    UCHAR wideAddressFamily;  // nothing in the driver reads it
    UCHAR reserved727;
    ULONG readAddressAlignMask;
    ULONG word732;
    ULONG flashAddressUnit;
    ULONG eepromAddressUnit;
    ULONG readWordBytes;
    ULONG readPadBytes;
    ULONG writeWordBytes;
    ULONG writePadBytes;
    ULONG flashWriteChunk;
    ULONG bootloaderPid;
    // bootloaderPid ends at 768, so this 64-bit mask lands on an 8-byte boundary there.
    ULONGLONG blankChecksumMask;
    ULONG serialNumberBytes;
    // Four flag bytes (780 to 783) come before the 8-byte module address at 784 to 791.
    UCHAR extraMcuCount;
    UCHAR bulkModeSupported;
    UCHAR bulkAnswerProbed;  // the module service's probe succeeded on this device
    UCHAR resetBulkModeAtStart;
    UCHAR moduleDeviceAddress[8];
    // Forty bytes from 792 place both pointers on 8-byte boundaries, at 832 and 840.
    UCHAR reserved792[40];
    // Kernel addresses: the copy an application receives has them zeroed
    // (BasicDeviceCapsForApplication).
    EXTENDED_DEVICE_CAPS* extendedCaps;
    // This and extendedCaps point to pool blocks and mean nothing outside the kernel.
    BT_MODULE_CAPS* btModuleCaps;
};

// The basic record as an application may see it: the same bytes with the
// two kernel pointers zeroed.
inline BASIC_DEVICE_CAPS BasicDeviceCapsForApplication(const BASIC_DEVICE_CAPS& caps) {
    // Works on a copy, so the caller's record keeps its pointers; the other 832 bytes pass through
    // unchanged.
    BASIC_DEVICE_CAPS copy = caps;
    copy.extendedCaps = nullptr;
    copy.btModuleCaps = nullptr;
    return copy;
}

// DEVICE_CAPS2: one layout, four writers. Where the writers give a field
// different widths the field is a union, and each writer uses its own
// member; the others read zero there because the record starts zeroed.
union CAPS2_BYTE_OR_ULONG {
    // The record starts zeroed and the host is little-endian, so a byte write reads back the same
    // through asUlong: asByte = 1 reads as 1.
    UCHAR asByte;    // the bulk driver, the HID filter, the bus driver
    ULONG asUlong;   // the DFU driver
};
union CAPS2_BYTE_OR_USHORT {
    // The same rule with a 16-bit reader: a byte write leaves the high byte zero.
    UCHAR asByte;
    USHORT asUshort;
};
union CAPS2_BYTES_OR_USHORT {
    // Little-endian, so bytes 1, 1 read as 0x0101 and bytes 0x40, 0x40 as 0x4040; that is why the
    // bus driver's byte writes match the DFU driver's 16-bit ones.
    UCHAR asBytes[2];
    USHORT asUshort;
};
struct CAPS2_ULONG_HALVES {
    // low covers the value's first four bytes: value 0x0000000200000001 reads as low 1, high 2.
    ULONG low;
    ULONG high;
};
union CAPS2_PRODUCT_INDEX {
    ULONGLONG value;
    CAPS2_ULONG_HALVES halves;  // the HID filter writes the halves separately
};

inline constexpr ULONG kDeviceCaps2Version = 2;
inline constexpr ULONGLONG kDeviceCaps2Marker = 0xDEADDEADDEADDEADull;
// 128 WCHARs take 256 bytes: from 646 to 902, where reserved902 begins.
inline constexpr ULONG kProductNameUnits = 128;
// 64 WCHARs take 128 bytes: from 1786 to 1914, where reserved1914 begins.
inline constexpr ULONG kHardwareNameUnits = 64;

struct DEVICE_CAPS2 {
    // Unlike the basic record, there is no size word, so instanceName starts at 8 rather than 12.
    ULONG version;
    ULONG productCode;
    WCHAR instanceName[kInstanceNameUnits];
    // 384 bytes from 262 bring productName to 646.
    UCHAR reserved262[384];
    WCHAR productName[kProductNameUnits];
    UCHAR reserved902[512];
    CAPS2_BYTES_OR_USHORT field1414;  // HID filter: 16-bit 0; bus driver: bytes 1, 1
    UCHAR reserved1416[2];
    // The two report sizes sit at 1418 and 1419, and the feature report size at 1420.
    UCHAR reportSizes[2];
    UCHAR featureReportSize;
    UCHAR field1421;
    UCHAR field1422;
    // 285 bytes from 1423 put the GUID at 1708; it ends at 1724.
    UCHAR reserved1423[285];
    GUID interfaceGuid;
    UCHAR reserved1724[48];
    UCHAR field1772;
    UCHAR field1773;
    UCHAR field1774;
    UCHAR field1775;
    // Four one-byte fields at 1772 to 1775 come before this USHORT at 1776.
    USHORT field1776;
    UCHAR field1778;
    UCHAR reserved1779;
    ULONG appProductId;
    // hardwareName follows at 1786, a 2-byte boundary, which is enough for WCHARs under pack(1).
    USHORT field1784;
    WCHAR hardwareName[kHardwareNameUnits];
    // 1174 bytes from 1914 put the EEPROM block at 3088.
    UCHAR reserved1914[1174];
    // The DFU driver writes all four bytes; the other three drivers write only the first.
    CAPS2_BYTE_OR_ULONG eepromPresent;
    ULONG serialFirstId;
    ULONG serialByteCount;
    UCHAR reserved3100;
    UCHAR eepromFillByte;
    UCHAR reserved3102[10];
    ULONG field3112;
    ULONG field3116;
    ULONG eepromPageSize;
    UCHAR reserved3124[2];
    UCHAR field3126;
    // Twenty-five bytes from 3127 bring firmwareVersion to 3152.
    UCHAR reserved3127[25];
    ULONG firmwareVersion;
    USHORT bcdUSB;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR reserved3164[4];
    CAPS2_BYTE_OR_USHORT field3168;  // byte 1; the DFU driver writes 16-bit 0x0101
    UCHAR reserved3170[13];
    UCHAR field3183;
    UCHAR reserved3184;
    UCHAR otpPresent;
    UCHAR reserved3186[14];
    // The 64-bit marker is 8-byte aligned at 3200.
    ULONGLONG marker;
    UCHAR reserved3208[4];
    ULONG field3212;
    UCHAR reserved3216[4];
    // One byte per alternate setting, four slots from 3220 to 3223.
    UCHAR alternateSettings[4];
    UCHAR reserved3224[7];
    UCHAR field3231;
    UCHAR reserved3232[4];
    // A count followed by two version words at 3240 and 3244.
    ULONG versionCount;
    ULONG versionWord1;
    ULONG versionWord2;
    UCHAR reserved3248[24];
    ULONG flashBase;
    ULONG otpBase;
    ULONGLONG serialNumber;
    // Two flag bytes at 3288 and 3289, then the block offset at 3290 and the address at 3292.
    UCHAR versionLocationPresent;
    UCHAR segmentStringsPresent;
    USHORT versionBlockOffset;
    ULONG versionAddress;
    USHORT field3296;
    UCHAR reserved3298[3];
    CAPS2_BYTES_OR_USHORT field3301;  // DFU driver: 16-bit 0x4040; bus driver: bytes 0x40, 0x40
    // This byte at 3303 closes the gap after field3301, so eepromBase sits at 3304.
    UCHAR field3303;
    ULONG eepromBase;
    ULONG flashSize;
    ULONG eeprom1Base;
    ULONG field3316;
    ULONG eeprom1Length;
    UCHAR identifiedByOptionBytes;
    UCHAR reserved3325[3];
    ULONG optionBytesBase;
    ULONG segment4Base;
    // The 8-byte index sits at 3336; secondProductId follows at 3344.
    CAPS2_PRODUCT_INDEX productIndex;
    ULONG secondProductId;
    UCHAR reserved3348[6];
    UCHAR field3354;
    UCHAR field3355;
    USHORT field3356;
    UCHAR versionIs32Bit;
    UCHAR reserved3359[79];
    UCHAR field3438;
    // 153 bytes from 3439 end the record at its pinned size, 3592.
    UCHAR reserved3439[153];
};

#pragma pack(pop)

// ---- The layouts, pinned -------------------------------------------------

#define FSIM_CAPS_AT(record, field, offset) static_assert(offsetof(record, field) == (offset), #record "." #field)

// 76 bytes of named fields plus the 148 reserved bytes give 224.
static_assert(sizeof(MCU_CAPS_ENTRY) == 224);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, present, 0);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, upperRegionPresent, 4);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, upperRegionExcluded, 8);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, upperRegionPages, 12);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, upperPageSize, 16);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, flashBlockSize, 20);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, addressExtensionByte, 24);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, flashStartAddress, 28);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, appStartAddress, 32);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, flashEndAddress, 36);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, bootloaderVersionValid, 40);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, bootloaderVersion, 44);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, firmwareVersionValid, 48);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, firmwareVersion, 52);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, streamLength32, 56);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, echoAddressOffset, 60);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, noWriteEcho, 65);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, packetTimeout, 68);
FSIM_CAPS_AT(MCU_CAPS_ENTRY, echoPayloadLength, 72);

// 264 + 10 × 224 = 2504.
static_assert(sizeof(EXTENDED_DEVICE_CAPS) == 2504);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, vendorWordOrder, 0);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, upperRegionPresent, 4);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, upperRegionPages, 8);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, word12, 12);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, upperPageSize, 16);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, echoPayloadLength, 20);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, serialBase, 24);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, minBootloaderForSerial, 28);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, unlockHandshake, 32);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, captureEnabled, 36);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, captureId1, 40);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, captureId2, 44);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, captureId3, 48);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, captureId4, 52);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, captureId5, 56);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, addressExtensionByte, 60);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, flashBlockSize, 64);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, word68, 68);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, blVersionViaStream, 72);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, blVersionRegister, 76);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, finishCommandSupported, 80);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, blVersionViaRequest, 81);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, fwVersionViaRequest, 82);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, noFinishAfterUpdate, 83);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, streamLength32, 84);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, dfuRomCompanion, 85);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, blVersionIsBcdDevice, 86);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, byte87, 87);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, noWriteEcho, 88);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, bulkFsService, 89);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, firmwareVersionAddress64, 104);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, packetTimeout, 112);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, simEepromIndex, 116);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, word120, 120);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, serialViaSimEeprom, 124);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, upperRegionExcluded, 128);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, vendorAccessWidth, 132);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, dwordReadWidth, 136);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, echoAddressOffset, 140);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, word144, 144);
FSIM_CAPS_AT(EXTENDED_DEVICE_CAPS, mcu, 264);

// Twenty 4-byte fields: 20 × 4 = 80.
static_assert(sizeof(BT_MODULE_CAPS) == 80);
FSIM_CAPS_AT(BT_MODULE_CAPS, moduleServiceEnabled, 0);
FSIM_CAPS_AT(BT_MODULE_CAPS, moduleConnected, 4);
FSIM_CAPS_AT(BT_MODULE_CAPS, initialBaud, 8);
FSIM_CAPS_AT(BT_MODULE_CAPS, targetBaud, 12);
FSIM_CAPS_AT(BT_MODULE_CAPS, postResetDelayMs, 16);
FSIM_CAPS_AT(BT_MODULE_CAPS, baseDelayMs, 20);
FSIM_CAPS_AT(BT_MODULE_CAPS, answerId, 24);
FSIM_CAPS_AT(BT_MODULE_CAPS, clockSelector, 28);
FSIM_CAPS_AT(BT_MODULE_CAPS, moduleHardwareRevision, 32);
FSIM_CAPS_AT(BT_MODULE_CAPS, firstSectorAddress, 36);
FSIM_CAPS_AT(BT_MODULE_CAPS, storeSize, 40);
FSIM_CAPS_AT(BT_MODULE_CAPS, readChunk, 44);
FSIM_CAPS_AT(BT_MODULE_CAPS, writeBlock, 48);
FSIM_CAPS_AT(BT_MODULE_CAPS, fillByte, 52);
FSIM_CAPS_AT(BT_MODULE_CAPS, checkUartFreeSpace, 56);
FSIM_CAPS_AT(BT_MODULE_CAPS, injectBatchNvdsWaits, 60);
FSIM_CAPS_AT(BT_MODULE_CAPS, moduleFirmwareVersion, 64);
FSIM_CAPS_AT(BT_MODULE_CAPS, sectorSize, 68);
FSIM_CAPS_AT(BT_MODULE_CAPS, word72, 72);
FSIM_CAPS_AT(BT_MODULE_CAPS, detectionDone, 76);

// 832 bytes before the two 8-byte pointers, plus 16 for them, give 848; the pointer-size check at
// the top keeps this from holding by accident on a 32-bit build.
static_assert(sizeof(BASIC_DEVICE_CAPS) == 848);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, version, 0);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, size, 4);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, productCode, 8);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, instanceName, 12);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, reserved266, 266);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, vendorRequestProtocol, 522);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, vendorRequestProtocolCopy, 523);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bulkBootloader, 524);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bulkWrite, 525);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, firmwareVersionAddress, 526);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, serialNumberReadable, 528);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, serialFillByte, 529);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, serialMemorySpace, 532);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, serialAddress, 536);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, serialLength, 538);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, checksumStored, 540);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, checksumMemorySpace, 544);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, checksumAddress, 548);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, checksumLength, 552);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bootloaderAtStart, 558);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, updateAlternate, 559);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, firmwareUpdateSupported, 561);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, padImage, 562);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, frameHeaderLength, 564);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, flashMaxTransfer, 568);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, flashStartAddress, 572);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, appStartAddress, 576);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, flashEndAddress, 580);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, flashWriteAlignMask, 584);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, flashFillByte, 588);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bootloaderVersion, 592);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, firmwareVersion, 596);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, eepromUpdateFlag, 600);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, eepromSpaceSupported, 601);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, eepromStartAddress, 604);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, eepromEndAddress, 608);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, eepromSize, 612);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, eepromHeaderLength, 616);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, eepromMaxTransfer, 620);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, space3Supported, 624);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, space3StartAddress, 628);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, space3EndAddress, 632);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, space3Word636, 636);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, space3HeaderLength, 640);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, space3MaxTransfer, 644);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, space3AlignMask, 648);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bcdUSB, 652);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, idVendor, 654);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, idProduct, 656);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bcdDevice, 658);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, byte660, 660);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, interfaceGuid, 664);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, needsBulkIn, 680);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bulkInMaxPacket, 684);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, needsBulkOut, 688);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bulkOutMaxPacket, 692);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, continuousReader, 696);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, answerLength, 712);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, resetPipeWithoutClear, 716);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, checkBlankChecksum, 717);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, readStride, 718);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, writeStride, 719);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, firmwareVersionLittleEndian, 720);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bootloaderReportsPid, 721);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, blankChecksumByte, 722);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, txUpdateFamily, 723);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, longSerialNumber, 724);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, btDisplayModule, 725);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, wideAddressFamily, 726);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, readAddressAlignMask, 728);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, word732, 732);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, flashAddressUnit, 736);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, eepromAddressUnit, 740);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, readWordBytes, 744);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, readPadBytes, 748);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, writeWordBytes, 752);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, writePadBytes, 756);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, flashWriteChunk, 760);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bootloaderPid, 764);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, blankChecksumMask, 768);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, serialNumberBytes, 776);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, extraMcuCount, 780);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bulkModeSupported, 781);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, bulkAnswerProbed, 782);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, resetBulkModeAtStart, 783);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, moduleDeviceAddress, 784);
// Pinning the pointers confirms the 40 reserved bytes before them still lead to an 8-byte
// boundary.
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, extendedCaps, 832);
FSIM_CAPS_AT(BASIC_DEVICE_CAPS, btModuleCaps, 840);

// The last reserved array ends at 3439 + 153 = 3592.
static_assert(sizeof(DEVICE_CAPS2) == 3592);
FSIM_CAPS_AT(DEVICE_CAPS2, version, 0);
FSIM_CAPS_AT(DEVICE_CAPS2, productCode, 4);
FSIM_CAPS_AT(DEVICE_CAPS2, instanceName, 8);
FSIM_CAPS_AT(DEVICE_CAPS2, productName, 646);
FSIM_CAPS_AT(DEVICE_CAPS2, field1414, 1414);
FSIM_CAPS_AT(DEVICE_CAPS2, reportSizes, 1418);
FSIM_CAPS_AT(DEVICE_CAPS2, featureReportSize, 1420);
FSIM_CAPS_AT(DEVICE_CAPS2, field1421, 1421);
FSIM_CAPS_AT(DEVICE_CAPS2, field1422, 1422);
FSIM_CAPS_AT(DEVICE_CAPS2, interfaceGuid, 1708);
FSIM_CAPS_AT(DEVICE_CAPS2, field1772, 1772);
FSIM_CAPS_AT(DEVICE_CAPS2, field1773, 1773);
FSIM_CAPS_AT(DEVICE_CAPS2, field1774, 1774);
FSIM_CAPS_AT(DEVICE_CAPS2, field1775, 1775);
FSIM_CAPS_AT(DEVICE_CAPS2, field1776, 1776);
FSIM_CAPS_AT(DEVICE_CAPS2, field1778, 1778);
FSIM_CAPS_AT(DEVICE_CAPS2, appProductId, 1780);
FSIM_CAPS_AT(DEVICE_CAPS2, field1784, 1784);
FSIM_CAPS_AT(DEVICE_CAPS2, hardwareName, 1786);
FSIM_CAPS_AT(DEVICE_CAPS2, eepromPresent, 3088);
FSIM_CAPS_AT(DEVICE_CAPS2, serialFirstId, 3092);
FSIM_CAPS_AT(DEVICE_CAPS2, serialByteCount, 3096);
FSIM_CAPS_AT(DEVICE_CAPS2, eepromFillByte, 3101);
FSIM_CAPS_AT(DEVICE_CAPS2, field3112, 3112);
FSIM_CAPS_AT(DEVICE_CAPS2, field3116, 3116);
FSIM_CAPS_AT(DEVICE_CAPS2, eepromPageSize, 3120);
FSIM_CAPS_AT(DEVICE_CAPS2, field3126, 3126);
FSIM_CAPS_AT(DEVICE_CAPS2, firmwareVersion, 3152);
FSIM_CAPS_AT(DEVICE_CAPS2, bcdUSB, 3156);
FSIM_CAPS_AT(DEVICE_CAPS2, idVendor, 3158);
FSIM_CAPS_AT(DEVICE_CAPS2, idProduct, 3160);
FSIM_CAPS_AT(DEVICE_CAPS2, bcdDevice, 3162);
FSIM_CAPS_AT(DEVICE_CAPS2, field3168, 3168);
FSIM_CAPS_AT(DEVICE_CAPS2, field3183, 3183);
FSIM_CAPS_AT(DEVICE_CAPS2, otpPresent, 3185);
FSIM_CAPS_AT(DEVICE_CAPS2, marker, 3200);
FSIM_CAPS_AT(DEVICE_CAPS2, field3212, 3212);
FSIM_CAPS_AT(DEVICE_CAPS2, alternateSettings, 3220);
FSIM_CAPS_AT(DEVICE_CAPS2, field3231, 3231);
FSIM_CAPS_AT(DEVICE_CAPS2, versionCount, 3236);
FSIM_CAPS_AT(DEVICE_CAPS2, versionWord1, 3240);
FSIM_CAPS_AT(DEVICE_CAPS2, versionWord2, 3244);
FSIM_CAPS_AT(DEVICE_CAPS2, flashBase, 3272);
FSIM_CAPS_AT(DEVICE_CAPS2, otpBase, 3276);
FSIM_CAPS_AT(DEVICE_CAPS2, serialNumber, 3280);
FSIM_CAPS_AT(DEVICE_CAPS2, versionLocationPresent, 3288);
FSIM_CAPS_AT(DEVICE_CAPS2, segmentStringsPresent, 3289);
FSIM_CAPS_AT(DEVICE_CAPS2, versionBlockOffset, 3290);
FSIM_CAPS_AT(DEVICE_CAPS2, versionAddress, 3292);
FSIM_CAPS_AT(DEVICE_CAPS2, field3296, 3296);
FSIM_CAPS_AT(DEVICE_CAPS2, field3301, 3301);
FSIM_CAPS_AT(DEVICE_CAPS2, field3303, 3303);
FSIM_CAPS_AT(DEVICE_CAPS2, eepromBase, 3304);
FSIM_CAPS_AT(DEVICE_CAPS2, flashSize, 3308);
FSIM_CAPS_AT(DEVICE_CAPS2, eeprom1Base, 3312);
FSIM_CAPS_AT(DEVICE_CAPS2, field3316, 3316);
FSIM_CAPS_AT(DEVICE_CAPS2, eeprom1Length, 3320);
FSIM_CAPS_AT(DEVICE_CAPS2, identifiedByOptionBytes, 3324);
FSIM_CAPS_AT(DEVICE_CAPS2, optionBytesBase, 3328);
FSIM_CAPS_AT(DEVICE_CAPS2, segment4Base, 3332);
FSIM_CAPS_AT(DEVICE_CAPS2, productIndex, 3336);
FSIM_CAPS_AT(DEVICE_CAPS2, secondProductId, 3344);
FSIM_CAPS_AT(DEVICE_CAPS2, field3354, 3354);
FSIM_CAPS_AT(DEVICE_CAPS2, field3355, 3355);
FSIM_CAPS_AT(DEVICE_CAPS2, field3356, 3356);
FSIM_CAPS_AT(DEVICE_CAPS2, versionIs32Bit, 3358);
FSIM_CAPS_AT(DEVICE_CAPS2, field3438, 3438);
// A union takes the size of its largest member, so each of these matches the widest writer's
// field.
static_assert(sizeof(CAPS2_BYTE_OR_ULONG) == 4 && sizeof(CAPS2_BYTE_OR_USHORT) == 2 &&
              sizeof(CAPS2_BYTES_OR_USHORT) == 2 && sizeof(CAPS2_PRODUCT_INDEX) == 8);
// The halves overlay the value from byte 0, with the high half at 4, so a write to either half
// changes the matching part of value.
static_assert(offsetof(CAPS2_PRODUCT_INDEX, halves) == 0 && offsetof(CAPS2_ULONG_HALVES, high) == 4);

#undef FSIM_CAPS_AT
