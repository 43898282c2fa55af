/*
 * Turns capability records into lists of named, typed fields for display. Each decode function
 * lists its record's members through LAB_FIELD. LAB_FIELD uses offsetof and sizeof to capture each
 * member's name, offset and size, and chooses a Kind from the member's declared type at compile
 * time. decode then walks those layouts over the raw record bytes in the order they are listed.
 * Numbers are copied into a 64-bit value, WCHAR arrays become UTF-8 text, GUIDs become their
 * string form and any other array becomes hex text. formatNumber renders a decoded number for
 * printing.
 */
#include "tools/lab/caps_fields.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "platform/core/guid.h"
#include "platform/core/unicode.h"
#include "tools/lab/hex_text.h"

namespace lab {
namespace {

// One member's place in its record. width is the member's full size in bytes, so an array of 32
// WCHARs has a width of 64.
struct FieldLayout {
    const char* name;
    std::size_t offset;
    std::size_t width;
    DecodedField::Kind kind;
};

// The order of the tests matters. GUID comes first, WCHAR arrays come before other arrays, and
// anything that is not an array falls through to Number.
template <typename T>
constexpr DecodedField::Kind kindOf() {
    if constexpr (std::is_same_v<T, GUID>) {
        return DecodedField::Kind::Guid;
    } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, WCHAR>) {
        return DecodedField::Kind::Text;
    } else if constexpr (std::is_array_v<T>) {
        return DecodedField::Kind::Bytes;
    } else {
        // A Number is copied into the 64-bit DecodedField::number, so a wider member would overrun
        // it; this check keeps such a layout from compiling.
        static_assert(sizeof(T) <= 8, "a number field wider than 64 bits");
        return DecodedField::Kind::Number;  // integers, and the unions of DEVICE_CAPS2 read as their width
    }
}

// #field turns the member name into a string, so the name shown always matches the declaration and
// cannot drift from the offset beside it.
#define LAB_FIELD(Record, field) \
    FieldLayout { #field, offsetof(Record, field), sizeof(Record::field), kindOf<decltype(Record::field)>() }

std::vector<DecodedField> decode(const void* record, std::initializer_list<FieldLayout> layouts) {
    const auto* bytes = static_cast<const UCHAR*>(record);
    std::vector<DecodedField> fields;
    for (const FieldLayout& layout : layouts) {
        // number starts at zero, so a field narrower than 8 bytes leaves the upper bytes zero
        // after the partial copy.
        DecodedField field{layout.name, layout.offset, layout.width, layout.kind, 0, {}};
        const UCHAR* at = bytes + layout.offset;
        switch (layout.kind) {
        case DecodedField::Kind::Number:
            // Only width bytes are copied. A 2-byte field holding 0x34 then 0x12 gives number
            // 0x1234.
            std::memcpy(&field.number, at, layout.width);  // little-endian host, as the records
            break;
        case DecodedField::Kind::Text: {
            std::u16string text;
            // The test i + 1 < width stops before an odd trailing byte. Reading ends at the first
            // zero unit, and an array with no terminator is taken whole.
            for (std::size_t i = 0; i + 1 < layout.width; i += 2) {
                char16_t unit;
                std::memcpy(&unit, at + i, 2);
                if (unit == 0) break;
                text += unit;
            }
            // Only the UTF-16 units before the terminator are converted, so the padding after the
            // name never appears in the text.
            field.text = core::toUtf8(text);
            break;
        }
        case DecodedField::Kind::Guid: {
            GUID guid;
            std::memcpy(&guid, at, sizeof(guid));
            // The GUID is copied out first, so the record bytes are never read in place as a GUID.
            field.text = core::toString(guid);
            break;
        }
        case DecodedField::Kind::Bytes:
            // Exactly width bytes are shown, trailing zeros included, because byte arrays carry no
            // terminator.
            field.text = formatHex(std::span<const UCHAR>(at, layout.width));
            break;
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

}  // namespace

std::string formatNumber(std::uint64_t value) {
    // Values below 10 are shown bare. From 10 on, both forms are shown: 255 becomes "0xFF (255)".
    return value < 10 ? fmt::format("{}", value) : fmt::format("0x{:X} ({})", value, value);
}

// The returned fields follow the order of this list, not their order in memory. A member left out
// of the list is never shown.
std::vector<DecodedField> decodeBasic(const BASIC_DEVICE_CAPS& c) {
    using R = BASIC_DEVICE_CAPS;
    return decode(&c, {
        LAB_FIELD(R, version), LAB_FIELD(R, size), LAB_FIELD(R, productCode), LAB_FIELD(R, instanceName),
        LAB_FIELD(R, vendorRequestProtocol), LAB_FIELD(R, vendorRequestProtocolCopy), LAB_FIELD(R, bulkBootloader),
        LAB_FIELD(R, bulkWrite), LAB_FIELD(R, firmwareVersionAddress), LAB_FIELD(R, serialNumberReadable),
        LAB_FIELD(R, serialFillByte), LAB_FIELD(R, serialMemorySpace), LAB_FIELD(R, serialAddress),
        LAB_FIELD(R, serialLength), LAB_FIELD(R, checksumStored), LAB_FIELD(R, checksumMemorySpace),
        LAB_FIELD(R, checksumAddress), LAB_FIELD(R, checksumLength), LAB_FIELD(R, bootloaderAtStart),
        LAB_FIELD(R, updateAlternate), LAB_FIELD(R, firmwareUpdateSupported), LAB_FIELD(R, padImage),
        LAB_FIELD(R, frameHeaderLength), LAB_FIELD(R, flashMaxTransfer), LAB_FIELD(R, flashStartAddress),
        LAB_FIELD(R, appStartAddress), LAB_FIELD(R, flashEndAddress), LAB_FIELD(R, flashWriteAlignMask),
        LAB_FIELD(R, flashFillByte), LAB_FIELD(R, bootloaderVersion), LAB_FIELD(R, firmwareVersion),
        LAB_FIELD(R, eepromUpdateFlag), LAB_FIELD(R, eepromSpaceSupported), LAB_FIELD(R, eepromStartAddress),
        LAB_FIELD(R, eepromEndAddress), LAB_FIELD(R, eepromSize), LAB_FIELD(R, eepromHeaderLength),
        LAB_FIELD(R, eepromMaxTransfer), LAB_FIELD(R, space3Supported), LAB_FIELD(R, space3StartAddress),
        LAB_FIELD(R, space3EndAddress), LAB_FIELD(R, space3Word636), LAB_FIELD(R, space3HeaderLength),
        LAB_FIELD(R, space3MaxTransfer), LAB_FIELD(R, space3AlignMask), LAB_FIELD(R, bcdUSB), LAB_FIELD(R, idVendor),
        LAB_FIELD(R, idProduct), LAB_FIELD(R, bcdDevice), LAB_FIELD(R, byte660), LAB_FIELD(R, interfaceGuid),
        LAB_FIELD(R, needsBulkIn), LAB_FIELD(R, bulkInMaxPacket), LAB_FIELD(R, needsBulkOut),
        LAB_FIELD(R, bulkOutMaxPacket), LAB_FIELD(R, continuousReader), LAB_FIELD(R, answerLength),
        LAB_FIELD(R, resetPipeWithoutClear), LAB_FIELD(R, checkBlankChecksum), LAB_FIELD(R, readStride),
        LAB_FIELD(R, writeStride), LAB_FIELD(R, firmwareVersionLittleEndian), LAB_FIELD(R, bootloaderReportsPid),
        LAB_FIELD(R, blankChecksumByte), LAB_FIELD(R, txUpdateFamily), LAB_FIELD(R, longSerialNumber),
        LAB_FIELD(R, btDisplayModule), LAB_FIELD(R, wideAddressFamily), LAB_FIELD(R, readAddressAlignMask),
        LAB_FIELD(R, word732), LAB_FIELD(R, flashAddressUnit), LAB_FIELD(R, eepromAddressUnit),
        LAB_FIELD(R, readWordBytes), LAB_FIELD(R, readPadBytes), LAB_FIELD(R, writeWordBytes),
        LAB_FIELD(R, writePadBytes), LAB_FIELD(R, flashWriteChunk), LAB_FIELD(R, bootloaderPid),
        LAB_FIELD(R, blankChecksumMask), LAB_FIELD(R, serialNumberBytes), LAB_FIELD(R, extraMcuCount),
        LAB_FIELD(R, bulkModeSupported), LAB_FIELD(R, bulkAnswerProbed), LAB_FIELD(R, resetBulkModeAtStart),
        LAB_FIELD(R, moduleDeviceAddress),
    });
}

// The extended record is decoded the same way; its offsets come from its own declaration,
// independent of the basic record.
std::vector<DecodedField> decodeExtended(const EXTENDED_DEVICE_CAPS& c) {
    using R = EXTENDED_DEVICE_CAPS;
    return decode(&c, {
        LAB_FIELD(R, vendorWordOrder), LAB_FIELD(R, upperRegionPresent), LAB_FIELD(R, upperRegionPages),
        LAB_FIELD(R, word12), LAB_FIELD(R, upperPageSize), LAB_FIELD(R, echoPayloadLength), LAB_FIELD(R, serialBase),
        LAB_FIELD(R, minBootloaderForSerial), LAB_FIELD(R, unlockHandshake), LAB_FIELD(R, captureEnabled),
        LAB_FIELD(R, captureId1), LAB_FIELD(R, captureId2), LAB_FIELD(R, captureId3), LAB_FIELD(R, captureId4),
        LAB_FIELD(R, captureId5), LAB_FIELD(R, addressExtensionByte), LAB_FIELD(R, flashBlockSize),
        LAB_FIELD(R, word68), LAB_FIELD(R, blVersionViaStream), LAB_FIELD(R, blVersionRegister),
        LAB_FIELD(R, finishCommandSupported), LAB_FIELD(R, blVersionViaRequest), LAB_FIELD(R, fwVersionViaRequest),
        LAB_FIELD(R, noFinishAfterUpdate), LAB_FIELD(R, streamLength32), LAB_FIELD(R, dfuRomCompanion),
        LAB_FIELD(R, blVersionIsBcdDevice), LAB_FIELD(R, byte87), LAB_FIELD(R, noWriteEcho),
        LAB_FIELD(R, bulkFsService), LAB_FIELD(R, firmwareVersionAddress64), LAB_FIELD(R, packetTimeout),
        LAB_FIELD(R, simEepromIndex), LAB_FIELD(R, word120), LAB_FIELD(R, serialViaSimEeprom),
        LAB_FIELD(R, upperRegionExcluded), LAB_FIELD(R, vendorAccessWidth), LAB_FIELD(R, dwordReadWidth),
        LAB_FIELD(R, echoAddressOffset), LAB_FIELD(R, word144),
    });
}

// Decodes a single MCU entry. Any loop over several entries has to call this once per entry.
std::vector<DecodedField> decodeMcuEntry(const MCU_CAPS_ENTRY& c) {
    using R = MCU_CAPS_ENTRY;
    return decode(&c, {
        LAB_FIELD(R, present), LAB_FIELD(R, upperRegionPresent), LAB_FIELD(R, upperRegionExcluded),
        LAB_FIELD(R, upperRegionPages), LAB_FIELD(R, upperPageSize), LAB_FIELD(R, flashBlockSize),
        LAB_FIELD(R, addressExtensionByte), LAB_FIELD(R, flashStartAddress), LAB_FIELD(R, appStartAddress),
        LAB_FIELD(R, flashEndAddress), LAB_FIELD(R, bootloaderVersionValid), LAB_FIELD(R, bootloaderVersion),
        LAB_FIELD(R, firmwareVersionValid), LAB_FIELD(R, firmwareVersion), LAB_FIELD(R, streamLength32),
        LAB_FIELD(R, echoAddressOffset), LAB_FIELD(R, noWriteEcho), LAB_FIELD(R, packetTimeout),
        LAB_FIELD(R, echoPayloadLength),
    });
}

// The module record passed here is usually the merged one, so driver words and profile words
// decode alike. The view's moduleFieldsFromDriver list is what tells them apart.
std::vector<DecodedField> decodeModule(const BT_MODULE_CAPS& c) {
    using R = BT_MODULE_CAPS;
    return decode(&c, {
        LAB_FIELD(R, moduleServiceEnabled), LAB_FIELD(R, moduleConnected), LAB_FIELD(R, initialBaud),
        LAB_FIELD(R, targetBaud), LAB_FIELD(R, postResetDelayMs), LAB_FIELD(R, baseDelayMs), LAB_FIELD(R, answerId),
        LAB_FIELD(R, clockSelector), LAB_FIELD(R, moduleHardwareRevision), LAB_FIELD(R, firstSectorAddress),
        LAB_FIELD(R, storeSize), LAB_FIELD(R, readChunk), LAB_FIELD(R, writeBlock), LAB_FIELD(R, fillByte),
        LAB_FIELD(R, checkUartFreeSpace), LAB_FIELD(R, injectBatchNvdsWaits), LAB_FIELD(R, moduleFirmwareVersion),
        LAB_FIELD(R, sectorSize), LAB_FIELD(R, word72), LAB_FIELD(R, detectionDone),
    });
}

// The unions in DEVICE_CAPS2 decode as Numbers of their full width, as kindOf decides, so each one
// shows as a single value rather than as its members.
std::vector<DecodedField> decodeCaps2(const DEVICE_CAPS2& c) {
    using R = DEVICE_CAPS2;
    return decode(&c, {
        LAB_FIELD(R, version), LAB_FIELD(R, productCode), LAB_FIELD(R, instanceName), LAB_FIELD(R, productName),
        LAB_FIELD(R, field1414), LAB_FIELD(R, reportSizes), LAB_FIELD(R, featureReportSize), LAB_FIELD(R, field1421),
        LAB_FIELD(R, field1422), LAB_FIELD(R, interfaceGuid), LAB_FIELD(R, field1772), LAB_FIELD(R, field1773),
        LAB_FIELD(R, field1774), LAB_FIELD(R, field1775), LAB_FIELD(R, field1776), LAB_FIELD(R, field1778),
        LAB_FIELD(R, appProductId), LAB_FIELD(R, field1784), LAB_FIELD(R, hardwareName), LAB_FIELD(R, eepromPresent),
        LAB_FIELD(R, serialFirstId), LAB_FIELD(R, serialByteCount), LAB_FIELD(R, eepromFillByte),
        LAB_FIELD(R, field3112), LAB_FIELD(R, field3116), LAB_FIELD(R, eepromPageSize), LAB_FIELD(R, field3126),
        LAB_FIELD(R, firmwareVersion), LAB_FIELD(R, bcdUSB), LAB_FIELD(R, idVendor), LAB_FIELD(R, idProduct),
        LAB_FIELD(R, bcdDevice), LAB_FIELD(R, field3168), LAB_FIELD(R, field3183), LAB_FIELD(R, otpPresent),
        LAB_FIELD(R, marker), LAB_FIELD(R, field3212), LAB_FIELD(R, alternateSettings), LAB_FIELD(R, field3231),
        LAB_FIELD(R, versionCount), LAB_FIELD(R, versionWord1), LAB_FIELD(R, versionWord2), LAB_FIELD(R, flashBase),
        LAB_FIELD(R, otpBase), LAB_FIELD(R, serialNumber), LAB_FIELD(R, versionLocationPresent),
        LAB_FIELD(R, segmentStringsPresent), LAB_FIELD(R, versionBlockOffset), LAB_FIELD(R, versionAddress),
        LAB_FIELD(R, field3296), LAB_FIELD(R, field3301), LAB_FIELD(R, field3303), LAB_FIELD(R, eepromBase),
        LAB_FIELD(R, flashSize), LAB_FIELD(R, eeprom1Base), LAB_FIELD(R, field3316), LAB_FIELD(R, eeprom1Length),
        LAB_FIELD(R, identifiedByOptionBytes), LAB_FIELD(R, optionBytesBase), LAB_FIELD(R, segment4Base),
        LAB_FIELD(R, productIndex), LAB_FIELD(R, secondProductId), LAB_FIELD(R, field3354), LAB_FIELD(R, field3355),
        LAB_FIELD(R, field3356), LAB_FIELD(R, versionIs32Bit), LAB_FIELD(R, field3438),
    });
}

}  // namespace lab
