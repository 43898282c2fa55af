/*
 * Copies fields of a BASIC_DEVICE_CAPS record, and of its optional extended sub-record, into the
 * three narrower structures read by the transport, the commands and the continuous reader. Each
 * builder value-initialises its result and then assigns field by field, so anything it does not
 * assign stays zero. Extended fields are always read through extendedOf, which stands in a zero
 * record when the pointer is null, so no builder tests the pointer itself. Casts to USHORT, UCHAR
 * or ULONG keep only the low bits. Comparisons with 0 turn any nonzero field into true.
 */
#include "kx7bulk/lifecycle/capability_views.h"

namespace kx7bulk {

namespace {

// When extendedCaps is null, this returns a function-local static record that is value-initialised
// and never written, so every extended field reads as zero. Callers get a reference either way and
// need no null check.
const EXTENDED_DEVICE_CAPS& extendedOf(const BASIC_DEVICE_CAPS& caps) {
    static const EXTENDED_DEVICE_CAPS kNone{};
    return caps.extendedCaps != nullptr ? *caps.extendedCaps : kNone;
}

}  // namespace

TRANSPORT_CAPABILITIES TransportCapabilitiesFromCaps(const BASIC_DEVICE_CAPS& caps) {
    const EXTENDED_DEVICE_CAPS& ext = extendedOf(caps);
    TRANSPORT_CAPABILITIES t{};
    t.bulkBootloader = caps.bulkBootloader;
    t.bulkWrite = caps.bulkWrite;
    t.vendorRequestProtocol = caps.vendorRequestProtocol;
    // Any nonzero value counts as true, so both 1 and 0xFF enable the handshake.
    t.unlockHandshake = ext.unlockHandshake != 0;
    t.bulkModeSupported = caps.bulkModeSupported;
    t.vendorAccessWidth = ext.vendorAccessWidth;
    // This is the only field that tells an absent extended record apart from one that is present
    // but all zero, because every other extended field reads 0 in both cases.
    t.hasExtendedRecord = caps.extendedCaps != nullptr;
    t.vendorWordOrder = ext.vendorWordOrder != 0;
    return t;
}

COMMAND_CAPABILITIES CommandCapabilitiesFromCaps(const BASIC_DEVICE_CAPS& caps) {
    const EXTENDED_DEVICE_CAPS& ext = extendedOf(caps);
    COMMAND_CAPABILITIES c{};
    c.eepromSpaceSupported = caps.eepromSpaceSupported;
    c.eepromMaxTransfer = caps.eepromMaxTransfer;
    c.eepromAddressUnit = caps.eepromAddressUnit;
    c.flashMaxTransfer = caps.flashMaxTransfer;
    c.flashAddressUnit = caps.flashAddressUnit;
    // The mask is cut to its low 16 bits; for example, 0x1FFFF becomes 0xFFFF.
    c.flashWriteAlignMask = USHORT(caps.flashWriteAlignMask);
    // The address ranges are copied only for the classic bulk bootloader. Without it they stay 0
    // from the value-initialisation. Each one is truncated to 16 bits, so 0x12345 would arrive as
    // 0x2345.
    if (caps.bulkBootloader) {
        c.eepromStartAddress = USHORT(caps.eepromStartAddress);
        c.eepromEndAddress = USHORT(caps.eepromEndAddress);
        c.flashStartAddress = USHORT(caps.flashStartAddress);
        c.flashEndAddress = USHORT(caps.flashEndAddress);
        c.appStartAddress = USHORT(caps.appStartAddress);
        c.space3StartAddress = USHORT(caps.space3StartAddress);
        c.space3EndAddress = USHORT(caps.space3EndAddress);
    }
    c.space3Supported = caps.space3Supported;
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
    c.blVersionViaRequest = ext.blVersionViaRequest;
    c.blVersionIsBcdDevice = ext.blVersionIsBcdDevice;
    c.fwVersionViaRequest = ext.fwVersionViaRequest;
    c.blVersionViaStream = ext.blVersionViaStream;
    // Only the low 32 bits of the extended address are kept.
    c.firmwareVersionAddress64 = ULONG(ext.firmwareVersionAddress64);
    c.blVersionRegister = USHORT(ext.blVersionRegister);
    c.extraMcuCount = caps.extraMcuCount;
    c.echoPayloadLength = ext.echoPayloadLength;
    c.streamLength32 = ext.streamLength32;

    c.txUpdateFamily = caps.txUpdateFamily;
    c.checksumStored = caps.checksumStored;
    c.checksumMemorySpace = caps.checksumMemorySpace;
    c.checksumAddress = caps.checksumAddress;
    c.checksumLength = caps.checksumLength;
    c.dwordReadWidth = ext.dwordReadWidth;

    c.serialNumberReadable = caps.serialNumberReadable;
    c.serialMemorySpace = caps.serialMemorySpace;
    c.serialAddress = caps.serialAddress;
    c.minBootloaderForSerial = USHORT(ext.minBootloaderForSerial);
    // Any nonzero value selects the simulated-EEPROM path for the serial number.
    c.serialViaSimEeprom = ext.serialViaSimEeprom != 0;
    c.serialBase = ext.serialBase;
    c.simEepromIndex = USHORT(ext.simEepromIndex);
    c.longSerialNumber = caps.longSerialNumber;
    c.serialNumberBytes = caps.serialNumberBytes;

    c.dfuRomCompanion = ext.dfuRomCompanion;
    return c;
}

READER_CONFIGURATION ReaderConfigurationFromCaps(const BASIC_DEVICE_CAPS& caps) {
    const EXTENDED_DEVICE_CAPS& ext = extendedOf(caps);
    READER_CONFIGURATION r{};
    r.productCode = caps.productCode;
    r.continuousReader = caps.continuousReader;
    r.answerLength = caps.answerLength;
    r.frameHeaderLength = caps.frameHeaderLength;
    r.flashMaxTransfer = caps.flashMaxTransfer;
    r.captureEnabled = ext.captureEnabled != 0;
    // Each capture ID keeps only its low byte.
    r.captureId[0] = UCHAR(ext.captureId1);
    r.captureId[1] = UCHAR(ext.captureId2);
    r.captureId[2] = UCHAR(ext.captureId3);
    r.captureId[3] = UCHAR(ext.captureId4);
    r.captureId[4] = UCHAR(ext.captureId5);
    // answerId is read only when both the display-module flag is set and the module record exists.
    // If either is missing the ID is 0, so a null module record is never dereferenced.
    r.moduleCaptureId = caps.btDisplayModule && caps.btModuleCaps != nullptr ? caps.btModuleCaps->answerId : 0;
    r.resetPipeWithoutClear = caps.resetPipeWithoutClear;
    return r;
}

}  // namespace kx7bulk
