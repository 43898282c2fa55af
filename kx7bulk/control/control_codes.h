// The control codes applications send to a bulk device, and the records
// some of them carry. Device types 0x0022 and 0x8088, any access; every
// code is buffered except the vendor/class pass-through pair (in-direct
// and out-direct).
#pragma once

#include <cstddef>

#include "platform/core/types.h"

namespace kx7bulk::control {

// Served in the caller's context, before any queue.
inline constexpr ULONG kIoctlWriteBlocks = 0x2221A0;
inline constexpr ULONG kIoctlWriteBlocksAlias = 0x2226E0;

// Served by the parallel (default) queue.
inline constexpr ULONG kIoctlCompanionVendorRequest = 0x222008;
inline constexpr ULONG kIoctlStatisticsOrSerial = 0x222020;  // statistics with out >= 2100, else the serial
inline constexpr ULONG kIoctlRegisterNotifications = 0x222040;
inline constexpr ULONG kIoctlUnregisterNotifications = 0x222044;
inline constexpr ULONG kIoctlWaitForNotification = 0x222048;
inline constexpr ULONG kIoctlReadBulkPacket = 0x222050;
inline constexpr ULONG kIoctlWriteBulkOut = 0x222090;
inline constexpr ULONG kIoctlModuleBusy = 0x222094;
inline constexpr ULONG kIoctlQueueSectorWrite = 0x2220AC;
inline constexpr ULONG kIoctlRepeatConfigurationRead = 0x2220B0;
inline constexpr ULONG kIoctlRepeatConfigurationReadAlias = 0x80882520;
inline constexpr ULONG kIoctlSectorStatistics = 0x2220B4;
inline constexpr ULONG kIoctlLogSectorStatistics = 0x2220B8;
inline constexpr ULONG kIoctlQueueSectorRead = 0x2220BC;
inline constexpr ULONG kIoctlStartReader = 0x2220C4;
inline constexpr ULONG kIoctlStopReader = 0x2220C8;
inline constexpr ULONG kIoctlReaderState = 0x2220D0;
inline constexpr ULONG kIoctlResetStatistics = 0x2220EC;

// Served by the sequential queue.
inline constexpr ULONG kIoctlBasicCaps = 0x222000;
inline constexpr ULONG kIoctlProductCode = 0x222004;
inline constexpr ULONG kIoctlBootloaderVersion = 0x22200C;
inline constexpr ULONG kIoctlUpdateFirmware = 0x222010;
inline constexpr ULONG kIoctlSuccessfulUpdates = 0x222014;
inline constexpr ULONG kIoctlInstanceStringLength = 0x222018;
inline constexpr ULONG kIoctlInstanceString = 0x22201C;
inline constexpr ULONG kIoctlRepairStoredChecksum = 0x222024;
inline constexpr ULONG kIoctlBootloaderPid = 0x222028;
inline constexpr ULONG kIoctlSaveFlash = 0x22202C;
inline constexpr ULONG kIoctlSaveFlashAlias = 0x2225A4;
inline constexpr ULONG kIoctlSaveFlashAndEeprom = 0x222030;
inline constexpr ULONG kIoctlFinishRequest = 0x222034;
inline constexpr ULONG kIoctlChecksum = 0x22203C;
inline constexpr ULONG kIoctlEraseUpperFlash = 0x22204C;
inline constexpr ULONG kIoctlModuleStoreFirst = 0x222054;  // 0x222054 to 0x222074, every fourth
inline constexpr ULONG kIoctlModuleStoreLast = 0x222074;
inline constexpr ULONG kIoctlModuleClockWord = 0x222078;
inline constexpr ULONG kIoctlModuleHardwareRevision = 0x22207C;
inline constexpr ULONG kIoctlModuleBridgeStatus = 0x222080;
inline constexpr ULONG kIoctlMcuEntries = 0x222084;
inline constexpr ULONG kIoctlGetBulkMode = 0x222088;
inline constexpr ULONG kIoctlSetBulkMode = 0x22208C;
inline constexpr ULONG kIoctlModuleLinkStress = 0x222098;
inline constexpr ULONG kIoctlWriteSector = 0x22209C;
inline constexpr ULONG kIoctlWriteSectorAlias = 0x2225DC;
inline constexpr ULONG kIoctlExtendedCaps = 0x2220A4;
inline constexpr ULONG kIoctlModuleRedetect = 0x2220A8;
inline constexpr ULONG kIoctlVersionTriple = 0x80882004;
inline constexpr ULONG kIoctlVendorRequestOut = 0x80882081;
inline constexpr ULONG kIoctlVendorRequestIn = 0x80882086;
inline constexpr ULONG kIoctlUsbDescriptor = 0x80882088;
inline constexpr ULONG kIoctlDeviceToken = 0x808820C0;
inline constexpr ULONG kIoctlCompanionRecord = 0x808820C4;
inline constexpr ULONG kIoctlDeviceCaps2 = 0x80882464;
inline constexpr ULONG kIoctlReadDriverParameter = 0x808824F4;
inline constexpr ULONG kIoctlCyclePort = 0x808824F8;
inline constexpr ULONG kIoctlResetPort = 0x808824FC;

#pragma pack(push, 1)

// The input of the caller-context block write: the full form, of which a
// caller may send only the first 24 bytes.
struct BLOCK_WRITE_INPUT {
    ULONG startAddress;
    ULONG reserved4;
    ULONG64 data;  // the caller's pointer, as a number: it is probed before use
    ULONG length;
    UCHAR reserved20[84];
};
static_assert(sizeof(BLOCK_WRITE_INPUT) == 104);
static_assert(offsetof(BLOCK_WRITE_INPUT, data) == 8);
static_assert(offsetof(BLOCK_WRITE_INPUT, length) == 16);
inline constexpr ULONG kBlockWriteShortInput = 24;

// The companion record (zero-filled first).
struct COMPANION_RECORD {
    USHORT vendorId;
    USHORT reserved2;
    USHORT productId;
    USHORT reserved6;
    ULONG flags;  // COMPANION_FLAG_*
    WCHAR serial[128];
    WCHAR product[128];
    WCHAR manufacturer[128];
    UCHAR reserved780[4];
    UCHAR eepromUpdate;
    UCHAR reserved785[255];
};
static_assert(sizeof(COMPANION_RECORD) == 1040);
static_assert(offsetof(COMPANION_RECORD, productId) == 4);
static_assert(offsetof(COMPANION_RECORD, flags) == 8);
static_assert(offsetof(COMPANION_RECORD, serial) == 12);
static_assert(offsetof(COMPANION_RECORD, product) == 268);
static_assert(offsetof(COMPANION_RECORD, manufacturer) == 524);
static_assert(offsetof(COMPANION_RECORD, eepromUpdate) == 784);
inline constexpr ULONG kCompanionQualifierComplete = 0x1;
inline constexpr ULONG kCompanionHighSpeed = 0x2;

// The fixed version triple.
struct VERSION_TRIPLE_RECORD {
    ULONG first;   // 5
    ULONG second;  // 6
    ULONG third;   // 5
    ULONG64 fourth;  // 6
    ULONG zero;
};
static_assert(sizeof(VERSION_TRIPLE_RECORD) == 24);
static_assert(offsetof(VERSION_TRIPLE_RECORD, fourth) == 12);
static_assert(offsetof(VERSION_TRIPLE_RECORD, zero) == 20);

// The device token: an opaque number at 0, zeros after it.
struct DEVICE_TOKEN_RECORD {
    ULONG64 token;
    ULONG64 zero;
};
static_assert(sizeof(DEVICE_TOKEN_RECORD) == 16);

// A driver parameter's name and the selector that must be 1.
struct DRIVER_PARAMETER_QUERY {
    WCHAR valueName[128];
    ULONG selector;
};
static_assert(sizeof(DRIVER_PARAMETER_QUERY) == 260);
static_assert(offsetof(DRIVER_PARAMETER_QUERY, selector) == 256);

#pragma pack(pop)

}  // namespace kx7bulk::control
