// The products' capability profiles as data: one table for each group of
// fields, with rows of product codes that share their values and columns in
// the order the record's description lists them, so that each table reads
// side by side with the description it comes from. Every product code from
// 1 to 31 is in exactly one row of every table (checked when this compiles).
// kx7utils_GetBasicDeviceCaps copies the rows of a code into the records.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>

#include "platform/core/types.h"

namespace kx7bulk {

// A set of product codes (1 to 31), written as the list the row applies to.
class ProductCodes {
public:
    constexpr ProductCodes(std::initializer_list<ULONG> codes) {
        for (ULONG code : codes) mask_ |= bit(code);
    }
    constexpr bool contains(ULONG code) const { return code >= 1 && code <= 31 && (mask_ & bit(code)) != 0; }
    constexpr ULONG mask() const { return mask_; }

private:
    static constexpr ULONG bit(ULONG code) { return code >= 1 && code <= 31 ? 1u << code : 0u; }
    ULONG mask_ = 0;
};

// answerLength: a fixed byte count, or the bulk IN pipe's maximum packet
// size of the device at hand.
struct AnswerLength {
    bool fromBulkInPacket;
    ULONG bytes;
};
inline constexpr AnswerLength kInMaxPacket{true, 0};
constexpr AnswerLength fixedLength(ULONG bytes) { return AnswerLength{false, bytes}; }

// moduleHardwareRevision: not set, or derived from bcdDevice.
enum class ModuleRevision : UCHAR { None, FromBcdDevice };

// --- BASIC_DEVICE_CAPS -------------------------------------------------------

struct IdentificationRow {
    ProductCodes codes;
    UCHAR vendorRequestProtocol;
    UCHAR bulkBootloader;
    UCHAR bulkWrite;
    USHORT firmwareVersionAddress;
    UCHAR serialNumberReadable;
    UCHAR serialFillByte;
    ULONG serialMemorySpace;
    USHORT serialAddress;
    USHORT serialLength;
    ULONG serialNumberBytes;
};

struct ChecksumRow {
    ProductCodes codes;
    UCHAR checksumStored;
    ULONG checksumMemorySpace;
    ULONG checksumAddress;
    ULONG checksumLength;
    UCHAR checkBlankChecksum;
    UCHAR blankChecksumByte;
    ULONGLONG blankChecksumMask;
};

struct FlashRow {
    ProductCodes codes;
    UCHAR bootloaderAtStart;
    UCHAR updateAlternate;
    UCHAR firmwareUpdateSupported;
    UCHAR padImage;
    ULONG frameHeaderLength;
    ULONG flashMaxTransfer;
    ULONG flashStartAddress;
    ULONG appStartAddress;
    ULONG flashEndAddress;
    ULONG flashWriteAlignMask;
    UCHAR flashFillByte;
    ULONG flashAddressUnit;
};

struct EepromRow {
    ProductCodes codes;
    UCHAR eepromUpdateFlag;
    UCHAR eepromSpaceSupported;
    ULONG eepromStartAddress;
    ULONG eepromEndAddress;
    ULONG eepromSize;
    ULONG eepromHeaderLength;
    ULONG eepromMaxTransfer;
    ULONG eepromAddressUnit;
    ULONG flashWriteChunk;
};

// The last column is resetBulkModeAtStart (byte 783): the display-module
// products switch the device back to bulk mode 0 at start.
struct TransportRow {
    ProductCodes codes;
    AnswerLength answerLength;
    UCHAR resetPipeWithoutClear;
    UCHAR txUpdateFamily;
    UCHAR longSerialNumber;
    UCHAR btDisplayModule;
    UCHAR wideAddressFamily;
    ULONG bootloaderPid;
    UCHAR extraMcuCount;
    UCHAR bulkModeSupported;
    UCHAR resetBulkModeAtStart;
};

// Memory words of three data bytes and a pad byte (code 4).
struct WordStrideRow {
    ProductCodes codes;
    UCHAR readStride;
    UCHAR writeStride;
    ULONG readWordBytes;
    ULONG writeWordBytes;
    ULONG readPadBytes;
    ULONG writePadBytes;
    UCHAR firmwareVersionLittleEndian;
    UCHAR bootloaderReportsPid;
    ULONG readAddressAlignMask;
    ULONG word732;
};

// Memory space 3 (code 2).
struct Space3Row {
    ProductCodes codes;
    UCHAR space3Supported;
    ULONG space3StartAddress;
    ULONG space3EndAddress;
    ULONG space3Word636;
    ULONG space3HeaderLength;
    ULONG space3MaxTransfer;
    ULONG space3AlignMask;
};

// --- EXTENDED_DEVICE_CAPS ----------------------------------------------------

struct ExtendedRegionRow {
    ProductCodes codes;
    ULONG vendorWordOrder;
    ULONG upperRegionPresent;
    ULONG upperRegionPages;
    ULONG word12;
    ULONG upperPageSize;
    ULONG echoPayloadLength;
    ULONG serialBase;
    ULONG minBootloaderForSerial;
    ULONG unlockHandshake;
    ULONG captureEnabled;
    ULONG captureId1;
    ULONG captureId2;
    ULONG captureId3;
    ULONG captureId4;
    ULONG captureId5;
};

struct ExtendedProtocolRow {
    ProductCodes codes;
    UCHAR addressExtensionByte;
    ULONG flashBlockSize;
    ULONG word68;
    UCHAR blVersionViaStream;
    ULONG blVersionRegister;
    UCHAR finishCommandSupported;
    UCHAR blVersionViaRequest;
    UCHAR fwVersionViaRequest;
    UCHAR noFinishAfterUpdate;
    UCHAR streamLength32;
    UCHAR dfuRomCompanion;
    UCHAR blVersionIsBcdDevice;
    UCHAR byte87;
    UCHAR noWriteEcho;
    UCHAR bulkFsService;
};

struct ExtendedAccessRow {
    ProductCodes codes;
    ULONGLONG firmwareVersionAddress64;
    ULONG packetTimeout;
    ULONG simEepromIndex;
    ULONG word120;
    ULONG serialViaSimEeprom;
    ULONG upperRegionExcluded;
    ULONG vendorAccessWidth;
    ULONG dwordReadWidth;
    ULONG echoAddressOffset;
    ULONG word144;
};

// One processor entry of the mcu array; fields not listed are zero.
struct McuEntryRow {
    ULONG productCode;
    ULONG index;
    UCHAR present;
    ULONG upperRegionPresent;
    ULONG upperRegionExcluded;
    ULONG upperRegionPages;
    ULONG upperPageSize;
    ULONG flashBlockSize;
    ULONG appStartAddress;
    ULONG flashEndAddress;
    UCHAR bootloaderVersionValid;
    UCHAR firmwareVersionValid;
    ULONG echoAddressOffset;
    ULONG packetTimeout;
    ULONG echoPayloadLength;
};

// --- BT_MODULE_CAPS ----------------------------------------------------------

struct ModuleRow {
    ProductCodes codes;
    UCHAR moduleServiceEnabled;
    ULONG initialBaud;        // +8
    ULONG targetBaud;         // +12
    ULONG postResetDelayMs;   // +16
    ULONG baseDelayMs;        // +20
    ULONG answerId;           // +24
    ULONG clockSelector;      // +28
    ModuleRevision moduleHardwareRevision;
    ULONG firstSectorAddress; // +36
    ULONG storeSize;          // +40
    ULONG readChunk;          // +44
    ULONG writeBlock;         // +48
    ULONG fillByte;           // +52
    ULONG checkUartFreeSpace;
    ULONG injectBatchNvdsWaits;
    ULONG sectorSize;         // +68
    ULONG word72;             // +72
};

// The codes whose module words the driver parameters
// "CheckUartFreeSpaceAllWrites" and "AlwaysInjectBatchNVDSWaits" replace.
inline constexpr ProductCodes kModuleParameterCodes{18, 29, 30};

// --- DEVICE_CAPS2 ------------------------------------------------------------

// This driver's values of DEVICE_CAPS2, one row a product.
struct DeviceCaps2Row {
    ULONG productCode;
    UCHAR field1772;
    UCHAR field1778;
    ULONG appProductId;
    UCHAR eepromFillByte;  // 3101
    UCHAR field3126;
    UCHAR field3231;
    USHORT field3296;
};

std::span<const IdentificationRow> identificationProfiles();
std::span<const ChecksumRow> checksumProfiles();
std::span<const FlashRow> flashProfiles();
std::span<const EepromRow> eepromProfiles();
std::span<const TransportRow> transportProfiles();
std::span<const WordStrideRow> wordStrideProfiles();
std::span<const Space3Row> space3Profiles();
std::span<const ExtendedRegionRow> extendedRegionProfiles();
std::span<const ExtendedProtocolRow> extendedProtocolProfiles();
std::span<const ExtendedAccessRow> extendedAccessProfiles();
std::span<const McuEntryRow> mcuEntryProfiles();
std::span<const ModuleRow> moduleProfiles();
std::span<const DeviceCaps2Row> deviceCaps2Profiles();

// The row of a table that holds `code`; null when none does.
template <typename Row>
const Row* RowFor(std::span<const Row> table, ULONG code) {
    for (const Row& row : table) {
        if (row.codes.contains(code)) return &row;
    }
    return nullptr;
}
const DeviceCaps2Row* DeviceCaps2RowFor(ULONG productCode);

// A product code with a profile (1 to 31).
bool HasCapabilityProfile(ULONG productCode);

}  // namespace kx7bulk
