/*
 * Builds a device's capability records from per-product profile tables and releases them again.
 * kx7utils_GetBasicDeviceCaps resets the basic record, allocates the extended and module
 * sub-records in non-paged pool and attaches them, then fillProfile looks the product code up in
 * each table and hands every row found to a fill helper. Each helper copies its row into the basic
 * record, the extended record, one processor entry or the module record. FreeDeviceCapsRecords
 * releases the sub-records both on this file's failure paths and for callers, leaving null
 * pointers behind. KX7BulkDeviceCaps2Values fills a separate DEVICE_CAPS2 record from its own
 * table.
 */
#include "kx7bulk/identity/device_caps.h"

#include <cstring>

#include "driverutils/device_caps2.h"
#include "driverutils/registry.h"
#include "kx7bulk/identity/capability_profiles.h"
#include "kx7bulk/identity/product_table.h"
#include "platform/kernel/pool_api.h"

namespace {

using namespace kx7bulk;

// The protocol value is written twice, to vendorRequestProtocol and to vendorRequestProtocolCopy,
// so both fields start out equal after every build.
void fillIdentification(const IdentificationRow& row, BASIC_DEVICE_CAPS& caps) {
    caps.vendorRequestProtocol = row.vendorRequestProtocol;
    caps.vendorRequestProtocolCopy = row.vendorRequestProtocol;
    caps.bulkBootloader = row.bulkBootloader;
    caps.bulkWrite = row.bulkWrite;
    caps.firmwareVersionAddress = row.firmwareVersionAddress;
    caps.serialNumberReadable = row.serialNumberReadable;
    caps.serialFillByte = row.serialFillByte;
    caps.serialMemorySpace = row.serialMemorySpace;
    caps.serialAddress = row.serialAddress;
    caps.serialLength = row.serialLength;
    caps.serialNumberBytes = row.serialNumberBytes;
}

// Like most fill helpers, this is a plain field-by-field copy of one row. The only values
// converted on the way are the answer length in fillTransport and the module revision in
// fillModule.
void fillChecksum(const ChecksumRow& row, BASIC_DEVICE_CAPS& caps) {
    caps.checksumStored = row.checksumStored;
    caps.checksumMemorySpace = row.checksumMemorySpace;
    caps.checksumAddress = row.checksumAddress;
    caps.checksumLength = row.checksumLength;
    caps.checkBlankChecksum = row.checkBlankChecksum;
    caps.blankChecksumByte = row.blankChecksumByte;
    caps.blankChecksumMask = row.blankChecksumMask;
}

void fillFlash(const FlashRow& row, BASIC_DEVICE_CAPS& caps) {
    caps.bootloaderAtStart = row.bootloaderAtStart;
    caps.updateAlternate = row.updateAlternate;
    caps.firmwareUpdateSupported = row.firmwareUpdateSupported;
    caps.padImage = row.padImage;
    caps.frameHeaderLength = row.frameHeaderLength;
    caps.flashMaxTransfer = row.flashMaxTransfer;
    caps.flashStartAddress = row.flashStartAddress;
    caps.appStartAddress = row.appStartAddress;
    caps.flashEndAddress = row.flashEndAddress;
    caps.flashWriteAlignMask = row.flashWriteAlignMask;
    caps.flashFillByte = row.flashFillByte;
    caps.flashAddressUnit = row.flashAddressUnit;
}

// This helper also sets flashWriteChunk, a flash field, so that value comes from the EEPROM table
// and not from flashProfiles.
void fillEeprom(const EepromRow& row, BASIC_DEVICE_CAPS& caps) {
    caps.eepromUpdateFlag = row.eepromUpdateFlag;
    caps.eepromSpaceSupported = row.eepromSpaceSupported;
    caps.eepromStartAddress = row.eepromStartAddress;
    caps.eepromEndAddress = row.eepromEndAddress;
    caps.eepromSize = row.eepromSize;
    caps.eepromHeaderLength = row.eepromHeaderLength;
    caps.eepromMaxTransfer = row.eepromMaxTransfer;
    caps.eepromAddressUnit = row.eepromAddressUnit;
    caps.flashWriteChunk = row.flashWriteChunk;
}

// The answer length is either the row's fixed byte count or, when the row's fromBulkInPacket flag
// is set, the bulk-in endpoint size passed in. For example, that flag with a 512-byte endpoint
// gives answerLength 512, and with the flag clear a row byte count of 64 gives 64 whatever the
// endpoint.
void fillTransport(const TransportRow& row, ULONG bulkInMaxPacket, BASIC_DEVICE_CAPS& caps) {
    caps.answerLength = row.answerLength.fromBulkInPacket ? bulkInMaxPacket : row.answerLength.bytes;
    caps.resetPipeWithoutClear = row.resetPipeWithoutClear;
    caps.txUpdateFamily = row.txUpdateFamily;
    caps.longSerialNumber = row.longSerialNumber;
    caps.btDisplayModule = row.btDisplayModule;
    caps.wideAddressFamily = row.wideAddressFamily;
    caps.bootloaderPid = row.bootloaderPid;
    caps.extraMcuCount = row.extraMcuCount;
    caps.bulkModeSupported = row.bulkModeSupported;
    caps.resetBulkModeAtStart = row.resetBulkModeAtStart;
}

void fillWordStride(const WordStrideRow& row, BASIC_DEVICE_CAPS& caps) {
    caps.readStride = row.readStride;
    caps.writeStride = row.writeStride;
    caps.readWordBytes = row.readWordBytes;
    caps.writeWordBytes = row.writeWordBytes;
    caps.readPadBytes = row.readPadBytes;
    caps.writePadBytes = row.writePadBytes;
    caps.firmwareVersionLittleEndian = row.firmwareVersionLittleEndian;
    caps.bootloaderReportsPid = row.bootloaderReportsPid;
    caps.readAddressAlignMask = row.readAddressAlignMask;
    caps.word732 = row.word732;
}

void fillSpace3(const Space3Row& row, BASIC_DEVICE_CAPS& caps) {
    caps.space3Supported = row.space3Supported;
    caps.space3StartAddress = row.space3StartAddress;
    caps.space3EndAddress = row.space3EndAddress;
    caps.space3Word636 = row.space3Word636;
    caps.space3HeaderLength = row.space3HeaderLength;
    caps.space3MaxTransfer = row.space3MaxTransfer;
    caps.space3AlignMask = row.space3AlignMask;
}

// The three extended helpers write separate sets of EXTENDED_DEVICE_CAPS fields, so the order in
// which fillProfile calls them does not change the result.
void fillExtendedRegion(const ExtendedRegionRow& row, EXTENDED_DEVICE_CAPS& ext) {
    ext.vendorWordOrder = row.vendorWordOrder;
    ext.upperRegionPresent = row.upperRegionPresent;
    ext.upperRegionPages = row.upperRegionPages;
    ext.word12 = row.word12;
    ext.upperPageSize = row.upperPageSize;
    ext.echoPayloadLength = row.echoPayloadLength;
    ext.serialBase = row.serialBase;
    ext.minBootloaderForSerial = row.minBootloaderForSerial;
    ext.unlockHandshake = row.unlockHandshake;
    ext.captureEnabled = row.captureEnabled;
    ext.captureId1 = row.captureId1;
    ext.captureId2 = row.captureId2;
    ext.captureId3 = row.captureId3;
    ext.captureId4 = row.captureId4;
    ext.captureId5 = row.captureId5;
}

void fillExtendedProtocol(const ExtendedProtocolRow& row, EXTENDED_DEVICE_CAPS& ext) {
    ext.addressExtensionByte = row.addressExtensionByte;
    ext.flashBlockSize = row.flashBlockSize;
    ext.word68 = row.word68;
    ext.blVersionViaStream = row.blVersionViaStream;
    ext.blVersionRegister = row.blVersionRegister;
    ext.finishCommandSupported = row.finishCommandSupported;
    ext.blVersionViaRequest = row.blVersionViaRequest;
    ext.fwVersionViaRequest = row.fwVersionViaRequest;
    ext.noFinishAfterUpdate = row.noFinishAfterUpdate;
    ext.streamLength32 = row.streamLength32;
    ext.dfuRomCompanion = row.dfuRomCompanion;
    ext.blVersionIsBcdDevice = row.blVersionIsBcdDevice;
    ext.byte87 = row.byte87;
    ext.noWriteEcho = row.noWriteEcho;
    ext.bulkFsService = row.bulkFsService;
}

void fillExtendedAccess(const ExtendedAccessRow& row, EXTENDED_DEVICE_CAPS& ext) {
    ext.firmwareVersionAddress64 = row.firmwareVersionAddress64;
    ext.packetTimeout = row.packetTimeout;
    ext.simEepromIndex = row.simEepromIndex;
    ext.word120 = row.word120;
    ext.serialViaSimEeprom = row.serialViaSimEeprom;
    ext.upperRegionExcluded = row.upperRegionExcluded;
    ext.vendorAccessWidth = row.vendorAccessWidth;
    ext.dwordReadWidth = row.dwordReadWidth;
    ext.echoAddressOffset = row.echoAddressOffset;
    ext.word144 = row.word144;
}

// fillProfile chooses the entry from the row's own index. The entry repeats the upper-region,
// flash and echo fields the extended record also holds, one copy per processor.
void fillMcuEntry(const McuEntryRow& row, MCU_CAPS_ENTRY& entry) {
    entry.present = row.present;
    entry.upperRegionPresent = row.upperRegionPresent;
    entry.upperRegionExcluded = row.upperRegionExcluded;
    entry.upperRegionPages = row.upperRegionPages;
    entry.upperPageSize = row.upperPageSize;
    entry.flashBlockSize = row.flashBlockSize;
    entry.appStartAddress = row.appStartAddress;
    entry.flashEndAddress = row.flashEndAddress;
    entry.bootloaderVersionValid = row.bootloaderVersionValid;
    entry.firmwareVersionValid = row.firmwareVersionValid;
    entry.echoAddressOffset = row.echoAddressOffset;
    entry.packetTimeout = row.packetTimeout;
    entry.echoPayloadLength = row.echoPayloadLength;
}

// Maps the device's release number to a module hardware revision: 0x0100 gives 1, 0x0101 gives 2,
// and any other bcdDevice value gives 0.
ULONG moduleRevisionFor(USHORT bcdDevice) {
    switch (bcdDevice) {
    case 0x0100:
        return 1;
    case 0x0101:
        return 2;
    default:
        return 0;
    }
}

void fillModule(const ModuleRow& row, USHORT bcdDevice, BT_MODULE_CAPS& module) {
    module.moduleServiceEnabled = row.moduleServiceEnabled;
    module.initialBaud = row.initialBaud;
    module.targetBaud = row.targetBaud;
    module.postResetDelayMs = row.postResetDelayMs;
    module.baseDelayMs = row.baseDelayMs;
    module.answerId = row.answerId;
    module.clockSelector = row.clockSelector;
    // The revision depends on the device only when the row asks for FromBcdDevice; any other row
    // setting stores 0. For example, FromBcdDevice on a device reporting 0x0101 stores 2.
    module.moduleHardwareRevision =
        row.moduleHardwareRevision == ModuleRevision::FromBcdDevice ? moduleRevisionFor(bcdDevice) : 0;
    module.firstSectorAddress = row.firstSectorAddress;
    module.storeSize = row.storeSize;
    module.readChunk = row.readChunk;
    module.writeBlock = row.writeBlock;
    module.fillByte = row.fillByte;
    module.checkUartFreeSpace = row.checkUartFreeSpace;
    module.injectBatchNvdsWaits = row.injectBatchNvdsWaits;
    module.sectorSize = row.sectorSize;
    module.word72 = row.word72;
}

// The two module words a driver parameter replaces; a value that cannot be
// read leaves the profile's default.
void applyModuleParameters(WDFDEVICE device, BT_MODULE_CAPS& module) {
    // The two parameters are read independently, so a failed read of the first does not stop the
    // second from replacing its word.
    ULONG value = module.checkUartFreeSpace;
    if (NT_SUCCESS(driverutils::ReadRegGlobalParameterDword(device, u"CheckUartFreeSpaceAllWrites", &value))) {
        module.checkUartFreeSpace = value;
    }
    value = module.injectBatchNvdsWaits;
    if (NT_SUCCESS(driverutils::ReadRegGlobalParameterDword(device, u"AlwaysInjectBatchNVDSWaits", &value))) {
        module.injectBatchNvdsWaits = value;
    }
}

// Every table holds every code with a profile (checked where the tables
// are), so a code found in the first is found in all of them.
void fillProfile(WDFDEVICE device, ULONG code, const USB_DEVICE_DESCRIPTOR& descriptor, ULONG bulkInMaxPacket,
                 BASIC_DEVICE_CAPS& caps) {
    // Both sub-record pointers must already be set; kx7utils_GetBasicDeviceCaps attaches them
    // before it calls here.
    EXTENDED_DEVICE_CAPS& ext = *caps.extendedCaps;
    BT_MODULE_CAPS& module = *caps.btModuleCaps;

    fillIdentification(*RowFor(identificationProfiles(), code), caps);
    fillChecksum(*RowFor(checksumProfiles(), code), caps);
    fillFlash(*RowFor(flashProfiles(), code), caps);
    fillEeprom(*RowFor(eepromProfiles(), code), caps);
    fillTransport(*RowFor(transportProfiles(), code), bulkInMaxPacket, caps);
    // The word-stride and space-3 tables may lack the code; then those fields keep the zeros the
    // caller wrote before the fill.
    if (const WordStrideRow* row = RowFor(wordStrideProfiles(), code)) fillWordStride(*row, caps);
    if (const Space3Row* row = RowFor(space3Profiles(), code)) fillSpace3(*row, caps);

    fillExtendedRegion(*RowFor(extendedRegionProfiles(), code), ext);
    fillExtendedProtocol(*RowFor(extendedProtocolProfiles(), code), ext);
    fillExtendedAccess(*RowFor(extendedAccessProfiles(), code), ext);
    // The whole processor table is scanned because one code can have a row per processor. Rows
    // with an index of kMcuCapsEntries or more are skipped so writes stay inside ext.mcu, and
    // entries without a row stay zero.
    for (const McuEntryRow& row : mcuEntryProfiles()) {
        if (row.productCode == code && row.index < kMcuCapsEntries) fillMcuEntry(row, ext.mcu[row.index]);
    }

    fillModule(*RowFor(moduleProfiles(), code), descriptor.bcdDevice, module);
    // The parameter overrides run after the profile's module fill, so a value read from the
    // registry replaces the profile default and not the other way round.
    if (kModuleParameterCodes.contains(code)) applyModuleParameters(device, module);
}

}  // namespace

// Each sub-record is freed with the tag it was allocated under and its pointer is cleared. A
// second call therefore finds nothing to free, and a null caps returns at once.
void FreeDeviceCapsRecords(BASIC_DEVICE_CAPS* caps) {
    if (caps == nullptr) return;
    if (caps->extendedCaps != nullptr) {
        ExFreePoolWithTag(caps->extendedCaps, kExtendedCapsTag);
        caps->extendedCaps = nullptr;
    }
    if (caps->btModuleCaps != nullptr) {
        ExFreePoolWithTag(caps->btModuleCaps, kModuleCapsTag);
        caps->btModuleCaps = nullptr;
    }
}

NTSTATUS kx7utils_GetBasicDeviceCaps(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR* descriptor, ULONG productCode,
                                     PCWSTR instanceString, ULONG bulkInMaxPacket, ULONG bulkOutMaxPacket,
                                     BASIC_DEVICE_CAPS* caps) {
    if (descriptor == nullptr || caps == nullptr) return STATUS_INVALID_PARAMETER;
    // Sub-records from an earlier build are released here, before the clearing below resets the
    // record and the pointers to them would be lost.
    FreeDeviceCapsRecords(caps);

    // Everything from instanceName to the end of the record is zeroed; the bytes before it are
    // left alone, then version, size and product code are written fresh.
    constexpr std::size_t kKept = offsetof(BASIC_DEVICE_CAPS, instanceName);
    std::memset(reinterpret_cast<UCHAR*>(caps) + kKept, 0, sizeof(BASIC_DEVICE_CAPS) - kKept);
    caps->version = kBasicDeviceCapsVersion;
    caps->size = sizeof(BASIC_DEVICE_CAPS);
    caps->productCode = productCode;

    // The module record is allocated only after the extended record exists, so one null check on
    // module covers both failures. If the second allocation fails, the first is freed here, and
    // caps still holds the null pointers FreeDeviceCapsRecords left.
    auto* ext = static_cast<EXTENDED_DEVICE_CAPS*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(EXTENDED_DEVICE_CAPS), kExtendedCapsTag));
    auto* module = static_cast<BT_MODULE_CAPS*>(
        ext == nullptr ? nullptr : ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(BT_MODULE_CAPS), kModuleCapsTag));
    if (module == nullptr) {
        if (ext != nullptr) ExFreePoolWithTag(ext, kExtendedCapsTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing both new records means processor entries without a row, and any field no table
    // writes, read as 0.
    std::memset(ext, 0, sizeof(*ext));
    std::memset(module, 0, sizeof(*module));
    caps->extendedCaps = ext;
    caps->btModuleCaps = module;

    // The instance name is copied before the profile check, so it is present in the record even
    // when the code turns out to have no profile.
    driverutils::CopyInstanceName(caps->instanceName, instanceString);

    // A code without a profile frees both sub-records and fails. The basic record keeps its zeroed
    // body, version, size, code and instance name, and the descriptor fields are not copied.
    if (!HasCapabilityProfile(productCode)) {
        FreeDeviceCapsRecords(caps);
        return STATUS_UNSUCCESSFUL;
    }
    fillProfile(device, productCode, *descriptor, bulkInMaxPacket, *caps);
    // These settings are the same for every product: both bulk pipes are required and a continuous
    // reader is requested. Only the endpoint sizes come from the caller.
    caps->needsBulkIn = 1;
    caps->bulkInMaxPacket = bulkInMaxPacket;
    caps->needsBulkOut = 1;
    caps->bulkOutMaxPacket = bulkOutMaxPacket;
    caps->continuousReader = 1;
    caps->interfaceGuid = *InterfaceGuidFor(productCode);

    caps->bcdUSB = descriptor->bcdUSB;
    caps->idVendor = descriptor->idVendor;
    caps->idProduct = descriptor->idProduct;
    caps->bcdDevice = descriptor->bcdDevice;
    return STATUS_SUCCESS;
}

// Fills DEVICE_CAPS2 from the product's row and its interface GUID. If either lookup finds
// nothing, it returns STATUS_INVALID_PARAMETER before writing any field of the record.
NTSTATUS KX7BulkDeviceCaps2Values(WDFDEVICE, const USB_DEVICE_DESCRIPTOR&, ULONG productCode, DEVICE_CAPS2& record) {
    const DeviceCaps2Row* row = DeviceCaps2RowFor(productCode);
    std::optional<GUID> guid = InterfaceGuidFor(productCode);
    if (row == nullptr || !guid) return STATUS_INVALID_PARAMETER;
    record.interfaceGuid = *guid;
    record.field1772 = row->field1772;
    record.field1778 = row->field1778;
    record.appProductId = row->appProductId;
    record.eepromFillByte = row->eepromFillByte;
    record.field3126 = row->field3126;
    record.field3231 = row->field3231;
    record.field3296 = row->field3296;
    return STATUS_SUCCESS;
}
