#include "kx7bulk/tests/caps_derived_settings.h"

#include "kx7bulk/fdo_data.h"

namespace bt {

kx7bulk::TRANSPORT_CAPABILITIES TransportFromCaps(const BASIC_DEVICE_CAPS& caps) {
    kx7bulk::TRANSPORT_CAPABILITIES t{};
    t.bulkBootloader = caps.bulkBootloader;
    t.bulkWrite = caps.bulkWrite;
    t.vendorRequestProtocol = caps.vendorRequestProtocol;
    t.bulkModeSupported = caps.bulkModeSupported;
    if (const EXTENDED_DEVICE_CAPS* ext = caps.extendedCaps) {
        t.unlockHandshake = ext->unlockHandshake != 0;
        t.vendorAccessWidth = ext->vendorAccessWidth;
        t.hasExtendedRecord = TRUE;
        t.vendorWordOrder = ext->vendorWordOrder != 0;
    }
    return t;
}

kx7bulk::COMMAND_CAPABILITIES CommandsFromCaps(const BASIC_DEVICE_CAPS& caps) {
    kx7bulk::COMMAND_CAPABILITIES c{};
    c.eepromSpaceSupported = caps.eepromSpaceSupported;
    c.eepromStartAddress = USHORT(caps.eepromStartAddress);
    c.eepromEndAddress = USHORT(caps.eepromEndAddress);
    c.eepromMaxTransfer = caps.eepromMaxTransfer;
    c.eepromAddressUnit = caps.eepromAddressUnit;
    c.flashStartAddress = USHORT(caps.flashStartAddress);
    c.flashEndAddress = USHORT(caps.flashEndAddress);
    c.appStartAddress = USHORT(caps.appStartAddress);
    c.flashMaxTransfer = caps.flashMaxTransfer;
    c.flashAddressUnit = caps.flashAddressUnit;
    c.flashWriteAlignMask = USHORT(caps.flashWriteAlignMask);
    c.space3Supported = caps.space3Supported;
    c.space3StartAddress = USHORT(caps.space3StartAddress);
    c.space3EndAddress = USHORT(caps.space3EndAddress);
    c.space3MaxTransfer = caps.space3MaxTransfer;
    c.space3AlignMask = USHORT(caps.space3AlignMask);
    c.readAddressAlignMask = USHORT(caps.readAddressAlignMask);
    c.readStride = caps.readStride;
    c.writeStride = caps.writeStride;
    c.readWordBytes = caps.readWordBytes;
    c.readPadBytes = caps.readPadBytes;
    c.writeWordBytes = caps.writeWordBytes;
    c.writePadBytes = caps.writePadBytes;
    c.bootloaderReportsPid = caps.bootloaderReportsPid;
    c.firmwareVersionAddress = caps.firmwareVersionAddress;
    c.firmwareVersionLittleEndian = caps.firmwareVersionLittleEndian;
    c.extraMcuCount = caps.extraMcuCount;
    c.txUpdateFamily = caps.txUpdateFamily;
    c.checksumStored = caps.checksumStored;
    c.checksumMemorySpace = caps.checksumMemorySpace;
    c.checksumAddress = caps.checksumAddress;
    c.checksumLength = caps.checksumLength;
    c.serialNumberReadable = caps.serialNumberReadable;
    c.serialMemorySpace = caps.serialMemorySpace;
    c.serialAddress = caps.serialAddress;
    c.longSerialNumber = caps.longSerialNumber;
    c.serialNumberBytes = caps.serialNumberBytes;
    if (const EXTENDED_DEVICE_CAPS* ext = caps.extendedCaps) {
        c.blVersionViaRequest = ext->blVersionViaRequest;
        c.blVersionIsBcdDevice = ext->blVersionIsBcdDevice;
        c.fwVersionViaRequest = ext->fwVersionViaRequest;
        c.blVersionViaStream = ext->blVersionViaStream;
        c.firmwareVersionAddress64 = ULONG(ext->firmwareVersionAddress64);
        c.blVersionRegister = USHORT(ext->blVersionRegister);
        c.echoPayloadLength = ext->echoPayloadLength;
        c.streamLength32 = ext->streamLength32;
        c.dwordReadWidth = ext->dwordReadWidth;
        c.minBootloaderForSerial = USHORT(ext->minBootloaderForSerial);
        c.serialViaSimEeprom = ext->serialViaSimEeprom != 0;
        c.serialBase = ext->serialBase;
        c.simEepromIndex = USHORT(ext->simEepromIndex);
        c.dfuRomCompanion = ext->dfuRomCompanion;
    }
    return c;
}

kx7bulk::READER_CONFIGURATION ReaderConfigurationFromCaps(const BASIC_DEVICE_CAPS& caps) {
    kx7bulk::READER_CONFIGURATION r{};
    r.productCode = caps.productCode;
    r.continuousReader = caps.continuousReader;
    r.answerLength = caps.answerLength;
    r.frameHeaderLength = caps.frameHeaderLength;
    r.flashMaxTransfer = caps.flashMaxTransfer;
    r.resetPipeWithoutClear = caps.resetPipeWithoutClear;
    if (const EXTENDED_DEVICE_CAPS* ext = caps.extendedCaps) {
        r.captureEnabled = ext->captureEnabled != 0;
        const ULONG ids[] = {ext->captureId1, ext->captureId2, ext->captureId3, ext->captureId4, ext->captureId5};
        for (int i = 0; i < 5; ++i) r.captureId[i] = UCHAR(ids[i]);
    }
    if (const BT_MODULE_CAPS* module = caps.btModuleCaps; module != nullptr && module->moduleServiceEnabled) {
        r.moduleCaptureId = module->answerId;
    }
    return r;
}

NTSTATUS DeriveSettingsFromCaps(WDFDEVICE device) {
    kx7bulk::PFDO_DATA fdo = kx7bulk::FdoGetData(device);
    fdo->capabilities = TransportFromCaps(fdo->caps);
    fdo->commands = CommandsFromCaps(fdo->caps);
    fdo->readerConfiguration = ReaderConfigurationFromCaps(fdo->caps);
    fdo->productCode = fdo->caps.productCode;
    return STATUS_SUCCESS;
}

}  // namespace bt
