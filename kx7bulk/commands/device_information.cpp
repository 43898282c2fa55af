/*
 * Reads a device's bootloader and firmware versions, checksum, serial numbers and companion ids,
 * picking the path per call from flags in fdo->commands and fdo->capabilities: classic bootloader
 * frames (BulkCommandExchange, ReadData, WriteData), two-byte vendor IN requests, or one packet
 * captured from the continuous reader after a trigger. The streamed reads run streamPreconditions
 * first, then hold the stream mutex through StreamHold while readStream captures and checks the
 * packet. Some reads fall back to the masked values with success. The bootloader PID and the
 * companion ids are also stored in the device context.
 */
#include "kx7bulk/commands/device_information.h"

#include <algorithm>

#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/transport/capture_read.h"
#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/support/scratch_buffer.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/dispatcher.h"

namespace kx7bulk {

namespace {

// Used as both timeouts of the bootloader-version frame.
inline constexpr ULONG kVersionTimeoutMs = 50;
// Upper bound that streamPreconditions puts on the reader's answer length and on the echo payload
// length.
inline constexpr ULONG kMaxStreamBytes = 512;

// Little-endian: bytes 0x34, 0x12 give 0x1234.
USHORT le16(const UCHAR* bytes) { return USHORT(bytes[0] | bytes[1] << 8); }

// *word is written only when the request succeeds, so on failure the caller's value is left as it
// was.
NTSTATUS readWord(WDFDEVICE device, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT* word) {
    UCHAR bytes[2] = {};
    const NTSTATUS status =
        FirmwareSendVendorRequest(device, kVendorDirectionIn, bRequest, wValue, wIndex, kVendorTimeoutMs, bytes, 2);
    if (NT_SUCCESS(status)) *word = le16(bytes);
    return status;
}

// With no extra processors wIndex is 0 whatever processor was passed; otherwise the processor
// number goes into wIndex unchanged.
USHORT processorIndex(PFDO_DATA fdo, UCHAR processor) { return fdo->commands.extraMcuCount != 0 ? processor : 0; }

// Keeps all of w0 but only the low byte of w1 and w2: w0 0x1234, w1 0xAB56, w2 0x0078 give
// 0x78561234.
ULONG combineSerial(USHORT w0, USHORT w1, USHORT w2) {
    return ULONG(w0) | ULONG(w1 & 0xFF) << 16 | ULONG(w2 & 0xFF) << 24;
}

// The checks both streamed reads make before sending. The payload must fit
// the capture buffer: its offset and the bytes read from it.
NTSTATUS streamPreconditions(PFDO_DATA fdo, ULONG payloadBytes) {
    // It waits on the stream mutex and for the device's packets.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_INVALID_DEVICE_REQUEST;
    const COMMAND_CAPABILITIES& c = fdo->commands;
    const READER_CONFIGURATION& r = fdo->readerConfiguration;
    // Refused unless capture is on, an echo payload length is set, both lengths fit
    // kMaxStreamBytes, and the two capture ids that readStream matches are nonzero.
    if (!r.captureEnabled || c.echoPayloadLength == 0 || r.answerLength > kMaxStreamBytes ||
        c.echoPayloadLength > kMaxStreamBytes || r.captureId[2] == 0 || r.captureId[4] == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The header is 8 bytes with 32-bit stream lengths, otherwise 3; with streamLength32 and a
    // 4-byte payload the bulk buffer must hold at least 12 bytes.
    const ULONG offset = c.streamLength32 ? 8 : 3;
    if (offset + payloadBytes > fdo->bulkBufferSize) return STATUS_INVALID_DEVICE_STATE;
    return STATUS_SUCCESS;
}

// One streamed packet after `trigger`, whose first byte must be captureId3
// or captureId5 and which must carry `payloadBytes` after its header; the
// packet is copied to `packet` (the bulk buffer size).
NTSTATUS readStream(WDFDEVICE device, ULONG payloadBytes, const STREAM_TRIGGER& trigger, ScratchBuffer& packet,
                    ULONG* payloadOffset) {
    PFDO_DATA fdo = FdoGetData(device);
    const READER_CONFIGURATION& r = fdo->readerConfiguration;
    // The caller's ScratchBuffer allocation can fail; it is checked here, before any capture is
    // started.
    if (!packet.allocated()) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG received = 0;
    NTSTATUS status =
        ReadCapturedPacket(device, r.captureId[2], r.captureId[4], trigger, packet.data(), packet.size(), &received);
    if (!NT_SUCCESS(status)) return status;
    const UCHAR first = packet.data()[0];
    // A packet captured under another id is refused even when ReadCapturedPacket succeeded.
    if (first != r.captureId[2] && first != r.captureId[4]) return STATUS_INVALID_DEVICE_STATE;
    *payloadOffset = fdo->commands.streamLength32 ? 8 : 3;
    // Bytes the device did not send are not read as payload.
    if (received < *payloadOffset + payloadBytes) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

}  // namespace

// Needs blVersionViaStream and a nonzero blVersionRegister; the register goes into the trigger,
// and the 4-byte payload must fit the bulk buffer.
NTSTATUS ReadLumoDeviceBootLoaderVersion(WDFDEVICE device, PULONG version) {
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    if (!c.blVersionViaStream) return STATUS_INVALID_DEVICE_REQUEST;
    if (c.blVersionRegister == 0) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = streamPreconditions(fdo, 4);
    if (!NT_SUCCESS(status)) return status;
    // The mutex is held from the capture through the copy out of the packet.
    StreamHold hold(fdo);
    ScratchBuffer packet(fdo->bulkBufferSize);
    ULONG offset = 0;
    status = readStream(device, 4, STREAM_TRIGGER{0x20, c.blVersionRegister, nullptr, 0}, packet, &offset);
    if (!NT_SUCCESS(status)) return status;
    // The four payload bytes are read big-endian: 01 02 03 04 give 0x01020304.
    const UCHAR* p = packet.data() + offset;
    *version = ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3];
    return STATUS_SUCCESS;
}

// Only for products with 32-bit stream lengths; an address of zero is refused before anything is
// sent.
NTSTATUS ReadLumoDeviceUpperVersionStreaming(WDFDEVICE device, ULONG address, USHORT* version) {
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    if (!c.streamLength32 || address == 0) return STATUS_INVALID_DEVICE_REQUEST;
    // At least two payload bytes are checked, since the version is taken from the last two bytes
    // of the echo payload.
    NTSTATUS status = streamPreconditions(fdo, std::max<ULONG>(c.echoPayloadLength, 2));
    if (!NT_SUCCESS(status)) return status;
    StreamHold hold(fdo);
    // The address goes little-endian into the first four bytes of an eight-byte stage; the other
    // four are zero.
    UCHAR stage[8] = {UCHAR(address), UCHAR(address >> 8), UCHAR(address >> 16), UCHAR(address >> 24), 0, 0, 0, 0};
    ScratchBuffer packet(fdo->bulkBufferSize);
    ULONG offset = 0;
    status = readStream(device, c.echoPayloadLength, STREAM_TRIGGER{0, 0, stage, sizeof(stage)}, packet, &offset);
    if (!NT_SUCCESS(status)) return status;
    // The last two payload bytes, big-endian: with an echo payload of 6 and the 8-byte header,
    // bytes 12 and 13 of the packet.
    const UCHAR* p = packet.data() + offset + c.echoPayloadLength - 2;
    *version = USHORT(p[0] << 8 | p[1]);
    return STATUS_SUCCESS;
}

NTSTATUS GetBootloaderVersion(WDFDEVICE device, UCHAR processor, USHORT* version) {
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    // Bulk-bootloader products ask with a bootloader-version frame; the others go through vendor
    // requests or the stream.
    if (fdo->capabilities.bulkBootloader) {
        if (!fdo->capabilities.bulkWrite) return STATUS_INVALID_DEVICE_REQUEST;
        // The answer buffer is sized by the reader's answerLength, which must reach 8 bytes:
        // version at bytes 4-5, PID at 6-7.
        ScratchBuffer answer(fdo->readerConfiguration.answerLength);
        if (!answer.allocated()) return STATUS_INSUFFICIENT_RESOURCES;
        BULK_COMMAND command{kCommandBootloaderVersion, nullptr, 0, kVersionTimeoutMs, kVersionTimeoutMs, false};
        const NTSTATUS status = BulkCommandExchange(device, command, answer.data(), nullptr);
        if (!NT_SUCCESS(status)) return status;
        if (answer.size() < 8) return STATUS_INVALID_DEVICE_STATE;
        *version = le16(answer.data() + 4);
        if (c.bootloaderReportsPid) {
            // The device's own copy, and the record's, which applications read.
            fdo->bootloaderPid = le16(answer.data() + 6);
            fdo->caps.bootloaderPid = fdo->bootloaderPid;
        }
        return STATUS_SUCCESS;
    }
    if (!fdo->capabilities.vendorRequestProtocol) return STATUS_INVALID_DEVICE_REQUEST;
    // These reader checks apply to every vendor-protocol path below, including the plain request
    // and the bcdDevice answer.
    if (!fdo->readerConfiguration.captureEnabled || !fdo->readerConfiguration.continuousReader) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (c.blVersionViaRequest) {
        return readWord(device, kVendorBootloaderVersion, 0, processorIndex(fdo, processor), version);
    }
    if (c.blVersionIsBcdDevice) {
        *version = fdo->bcdDevice;
        return STATUS_SUCCESS;
    }
    // A failed streamed read gives kMaskedBootloaderVersion with success; on success only the low
    // 16 bits survive, so 0x01020304 becomes 0x0304.
    ULONG streamed = 0;
    *version = NT_SUCCESS(ReadLumoDeviceBootLoaderVersion(device, &streamed)) ? USHORT(streamed)
                                                                               : kMaskedBootloaderVersion;
    return STATUS_SUCCESS;
}

NTSTATUS GetFirmwareVersion(WDFDEVICE device, UCHAR processor, PULONG version) {
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    if (fdo->capabilities.bulkBootloader) {
        UCHAR bytes[2] = {};
        MEMORY_TRANSFER done{};
        // Two bytes from program flash at firmwareVersionAddress, read with the stride setting.
        const NTSTATUS status = ReadData(device, kSpaceFlash, c.firmwareVersionAddress, bytes, 2, TRUE, &done);
        if (!NT_SUCCESS(status)) return status;
        // Without the little-endian flag the bytes are swapped: a read 0x1234 becomes 0x3412.
        const USHORT value = le16(bytes);
        *version = c.firmwareVersionLittleEndian ? value : USHORT(value << 8 | value >> 8);
        return STATUS_SUCCESS;
    }
    if (!fdo->capabilities.vendorRequestProtocol) return STATUS_INVALID_DEVICE_REQUEST;
    // With no 32-bit address the version is 0, and stays 0 with success when the product has no
    // firmware-version request either.
    if (c.firmwareVersionAddress64 == 0) {
        *version = 0;
        if (!c.fwVersionViaRequest) return STATUS_SUCCESS;
        USHORT word = 0;
        const NTSTATUS status = readWord(device, kVendorFirmwareVersion, 0, processorIndex(fdo, processor), &word);
        if (NT_SUCCESS(status)) *version = word;
        return status;
    }
    // This product code takes the streamed upper-version read; every other one reads the word pair
    // through GetFirmwareVersionLumoDevice.
    if (fdo->productCode == 24) {
        USHORT word = 0;
        const NTSTATUS status = ReadLumoDeviceUpperVersionStreaming(device, c.firmwareVersionAddress64, &word);
        *version = NT_SUCCESS(status) ? word : 0;
        return status;
    }
    // On failure the version is zeroed and the failing status is returned.
    const NTSTATUS status = GetFirmwareVersionLumoDevice(device, version);
    if (!NT_SUCCESS(status)) *version = 0;
    return status;
}

NTSTATUS GetChecksum(WDFDEVICE device, PULONG checksum) {
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    // The txUpdateFamily products are read by GetChecksumLumoDevice instead.
    if (c.txUpdateFamily) return STATUS_INVALID_DEVICE_REQUEST;
    if (!c.checksumStored) return STATUS_NOT_IMPLEMENTED;
    // The output holds four bytes, whatever the product stores.
    UCHAR bytes[4] = {};
    MEMORY_TRANSFER done{};
    // The address is cut to 16 bits and the length capped at 4; with a 2-byte checksum bytes 2 and
    // 3 stay 0.
    const NTSTATUS status = ReadData(device, c.checksumMemorySpace, USHORT(c.checksumAddress), bytes,
                                     std::min<ULONG>(c.checksumLength, 4), TRUE, &done);
    if (!NT_SUCCESS(status)) return status;
    *checksum = ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16 | ULONG(bytes[3]) << 24;
    return STATUS_SUCCESS;
}

NTSTATUS GetChecksumLumoDevice(WDFDEVICE device, PULONG checksum) {
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    // A zero checksumAddress is refused before anything is sent.
    if (!c.txUpdateFamily || c.checksumAddress == 0) return STATUS_INVALID_DEVICE_REQUEST;
    // With a read width of 2 the result is built from two words and holds only 24 significant
    // bits.
    if (c.dwordReadWidth == 2) return ReadLumoDWORDFromMem(device, c.checksumAddress, checksum, FALSE);
    if (c.dwordReadWidth != 4) return STATUS_INVALID_DEVICE_REQUEST;
    UCHAR bytes[4] = {};
    // The address's low half goes in wValue and its high half in wIndex.
    const NTSTATUS status =
        FirmwareSendVendorRequest(device, kVendorDirectionIn, kVendorReadMemory, USHORT(c.checksumAddress),
                                  USHORT(c.checksumAddress >> 16), kVendorTimeoutMs, bytes, 4);
    if (NT_SUCCESS(status)) {
        *checksum = ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16 | ULONG(bytes[3]) << 24;
    }
    return status;
}

NTSTATUS GetSerialNumber(WDFDEVICE device, PULONG serial) {
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    if (!c.serialNumberReadable) return STATUS_INVALID_DEVICE_REQUEST;
    if (fdo->capabilities.bulkBootloader) {
        UCHAR bytes[4] = {};
        MEMORY_TRANSFER done{};
        // Four bytes from the product's serial space, assembled little-endian.
        const NTSTATUS status = ReadData(device, c.serialMemorySpace, c.serialAddress, bytes, 4, TRUE, &done);
        if (NT_SUCCESS(status)) {
            *serial = ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16 | ULONG(bytes[3]) << 24;
        }
        return status;
    }
    if (!fdo->capabilities.vendorRequestProtocol) return STATUS_INVALID_DEVICE_REQUEST;
    // A bootloader older than minBootloaderForSerial gets the masked serial with success, without
    // asking the device.
    if (fdo->bootloaderVersion < c.minBootloaderForSerial) {
        *serial = kMaskedSerialNumber;
        return STATUS_SUCCESS;
    }
    if (c.serialViaSimEeprom) {
        USHORT words[3] = {};
        // Words at serialBase, +2 and +4; the first failing read returns its status and leaves
        // *serial untouched.
        for (ULONG i = 0; i < 3; ++i) {
            const NTSTATUS status =
                ReadSimulatedEEPROMFromDevice(device, USHORT(c.serialBase + 2 * i), c.simEepromIndex, &words[i]);
            if (!NT_SUCCESS(status)) return status;
        }
        *serial = combineSerial(words[0], words[1], words[2]);
        return STATUS_SUCCESS;
    }
    // Any failure here is masked as kMaskedSerialNumber with success.
    if (!NT_SUCCESS(GetSerialNumberLumoDevice(device, serial))) *serial = kMaskedSerialNumber;
    return STATUS_SUCCESS;
}

NTSTATUS GetSerialNumberLumoDevice(WDFDEVICE device, PULONG serial) {
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    if (c.serialBase == 0) return STATUS_INVALID_DEVICE_REQUEST;
    // Only the two-byte word read is handled; other widths fail before anything is sent.
    if (c.dwordReadWidth != 2) return STATUS_UNSUCCESSFUL;
    USHORT words[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
        // wIndex takes the high half of serialBase, not of each word's own address.
        const ULONG address = c.serialBase + 2 * i;
        const NTSTATUS status =
            readWord(device, kVendorReadMemory, USHORT(address), USHORT(c.serialBase >> 16), &words[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    *serial = combineSerial(words[0], words[1], words[2]);
    return STATUS_SUCCESS;
}

NTSTATUS GetSerialNumberLongLong(WDFDEVICE device, PUCHAR bytes) {
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    if (!c.serialNumberReadable || !c.longSerialNumber) return STATUS_INVALID_DEVICE_REQUEST;
    // The length is checked against the caller's 8-byte buffer before the request; wValue carries
    // that byte count.
    if (c.serialNumberBytes > 8) return STATUS_INVALID_DEVICE_STATE;
    return FirmwareSendVendorRequest(device, kVendorDirectionIn, kVendorSerialBytes, USHORT(c.serialNumberBytes), 0,
                                     kVendorTimeoutMs, bytes, c.serialNumberBytes);
}

NTSTATUS SetSerialNumber(WDFDEVICE device, ULONG serial) {
    PFDO_DATA fdo = FdoGetData(device);
    const COMMAND_CAPABILITIES& c = fdo->commands;
    if (!c.serialNumberReadable || !fdo->capabilities.bulkWrite) return STATUS_INVALID_DEVICE_REQUEST;
    const UCHAR bytes[4] = {UCHAR(serial), UCHAR(serial >> 8), UCHAR(serial >> 16), UCHAR(serial >> 24)};
    MEMORY_TRANSFER done{};
    // The serial is written little-endian, matching the order GetSerialNumber reads it in.
    const NTSTATUS status = WriteData(device, c.serialMemorySpace, c.serialAddress, bytes, 4, TRUE, &done);
    if (!NT_SUCCESS(status)) return status;
    // done.bytes counts what the device took, so a short bulk transfer is reported as failure
    // although WriteData succeeded.
    return done.bytes < 4 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS ReadSimulatedEEPROMFromDevice(WDFDEVICE device, USHORT address, USHORT index, USHORT* word) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!fdo->commands.serialViaSimEeprom) return STATUS_INVALID_DEVICE_REQUEST;
    // The mutex wait below needs an IRQL under DISPATCH_LEVEL.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_INVALID_DEVICE_REQUEST;
    // One simulated-EEPROM read at a time per device.
    KeWaitForSingleObject(&fdo->simEepromMutex, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = readWord(device, kVendorReadSimulatedEeprom, address, index, word);
    KeReleaseMutex(&fdo->simEepromMutex, FALSE);
    return status;
}

NTSTATUS ReadLumoDWORDFromMem(WDFDEVICE device, ULONG address, PULONG value, BOOLEAN swap) {
    PFDO_DATA fdo = FdoGetData(device);
    // Only the two-byte word read is handled.
    if (fdo->commands.dwordReadWidth != 2) return STATUS_UNSUCCESSFUL;
    USHORT low = 0, high = 0;
    NTSTATUS status = readWord(device, kVendorReadMemory, USHORT(address), USHORT(address >> 16), &low);
    if (!NT_SUCCESS(status)) return status;
    const ULONG next = address + 2;
    status = readWord(device, kVendorReadMemory, USHORT(next), USHORT(next >> 16), &high);
    if (!NT_SUCCESS(status)) return status;
    // Low 0x5678 and high 0xAB12 give 0x125678; the high word's upper byte is dropped.
    ULONG result = ULONG(low) | ULONG(high & 0xFF) << 16;
    if (swap) {
        // Reverses all four bytes: 0x00125678 becomes 0x78561200.
        result = (result & 0xFF) << 24 | (result & 0xFF00) << 8 | (result >> 8 & 0xFF00) | result >> 24;
    }
    *value = result;
    return STATUS_SUCCESS;
}

NTSTATUS GetFirmwareVersionLumoDevice(WDFDEVICE device, PULONG version) {
    PFDO_DATA fdo = FdoGetData(device);
    if (fdo->commands.firmwareVersionAddress64 == 0) return STATUS_INVALID_DEVICE_REQUEST;
    return ReadLumoDWORDFromMem(device, fdo->commands.firmwareVersionAddress64, version, FALSE);
}

NTSTATUS QueryDFURomDeviceUsbVidPid(WDFDEVICE device, PULONG ids) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!fdo->commands.dfuRomCompanion) return STATUS_INVALID_DEVICE_REQUEST;
    UCHAR bytes[4] = {};
    const NTSTATUS status =
        FirmwareSendVendorRequest(device, kVendorDirectionIn, kVendorCompanionIds, 0, 0, kVendorTimeoutMs, bytes, 4);
    if (!NT_SUCCESS(status)) return status;
    *ids = ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16 | ULONG(bytes[3]) << 24;
    // Kept in the device context as well as returned.
    fdo->dfuRomIds = *ids;
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
