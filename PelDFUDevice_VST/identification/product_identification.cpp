/*
 * Identifies which product the bootloader belongs to and writes that product's values into the
 * device's FDO data. It matches either a selector built from two option-byte user bytes or the
 * identity read from the one-time-programmable area against the row tables. IdentifyDfuProduct
 * copies the segment bases into the capability record, chooses the path and the row, and hands the
 * row to applyRow. applyRow runs the helpers for the version, emulated EEPROM, serial, device-ID
 * record and notification subscription in a fixed order, and later steps read values that earlier
 * ones wrote. SwitchToSecondGamepadVariant rewrites a few of those fields afterwards, and
 * ReleaseDfuNotification undoes the subscription.
 */
#include "PelDFUDevice_VST/identification/product_identification.h"

#include <cstring>

#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/segments.h"
#include "PelDFUDevice_VST/memory/memory_readers.h"
#include "driverutils/companion_notification.h"
#include "driverutils/device_context.h"

namespace peldfu {
namespace {

// Searched for as a substring of the internal-flash segment string; a match lets an unknown
// selector fall back to kFallbackSelector, the key of the pedal set 1 row.
constexpr const char16_t* kSelectorFallbackFlashString = u"@Internal Flash  /0x08000000/128*0002Kg";
constexpr ULONG kFallbackSelector = 3;
// Written by writeEeprom only for Gamepad-family rows that have an emulated EEPROM.
constexpr ULONG kGamepadSection1Base = 0x08037800;
constexpr ULONG kGamepadSection1Length = 0x8000;
constexpr ULONG kGamepadField3316 = 4096;
constexpr USHORT kGamepadField3301 = 0x4040;
constexpr UCHAR kIdByte0x80 = 0x80;
constexpr ULONG kSerialByteCount = 8;

// Zero-fills all kNameUnits units and copies at most kNameUnits - 1, so the name ends with a zero
// unit even when the text is longer; a null text leaves it empty.
void copyName(WCHAR* buffer, const char16_t* text) {
    std::memset(buffer, 0, kNameUnits * sizeof(WCHAR));
    if (text == nullptr) return;
    for (ULONG i = 0; i + 1 < kNameUnits && text[i] != 0; ++i) buffer[i] = text[i];
}

// Segment numbers are 1-based, hence segment - 1. Only the text before the first zero unit is
// searched.
bool segmentStringContains(const PFDO_DATA data, ULONG segment, const char16_t* wanted) {
    std::u16string_view text(data->segmentString[segment - 1]);
    const std::size_t end = text.find(u'\0');
    if (end != std::u16string_view::npos) text = text.substr(0, end);
    return text.find(wanted) != std::u16string_view::npos;
}

// A nonzero row revision puts the revision in the high half: revision 0x2000 and product 0xB6FF
// give 0x2000B6FF. The test reads the row's revision and the value uses the identity's;
// FindOneTimeProgrammableRow has already required the two to be equal.
ULONG appProductIdValue(const ProductRow& row, const DFU_PRODUCT_IDENTITY& identity) {
    if (row.revision != 0) return (ULONG{identity.appRevision} << 16) | identity.appProductId;
    return identity.appProductId;
}

// A vendor of 0 or 0xFFFF counts as unset and is replaced as the row's vendorFix says; any other
// value is kept. KeepAsRead returns the unset value as it is.
USHORT fixVendor(const ProductRow& row, USHORT vendor) {
    if (vendor != 0 && vendor != 0xFFFF) return vendor;
    switch (row.vendorFix) {
    case VendorFix::Maker: return kMakerVendorId;
    case VendorFix::ParentCompany: return kParentCompanyVendorId;
    case VendorFix::KeepAsRead: return vendor;
    }
    return vendor;
}

// A failed read is traced and both words become 0, so identification goes on. With
// version32BitValue the second word is the high half: first 0x0102 and second 0x0003 give
// 0x00030102. Otherwise only the first word counts.
void writeVersion(WDFDEVICE device, PFDO_DATA data, const ProductRow& row) {
    DEVICE_CAPS2& caps = data->caps;
    USHORT first = 0;
    USHORT second = 0;
    NTSTATUS status = ST32DFUReadUpperVersionInDeviceMemorySpace(device, row.versionAddress, row.versionBlockOffset,
                                                                 row.versionLength, &first, &second);
    if (!NT_SUCCESS(status)) {
        DFU_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceIdentification, "version read failed: 0x{:08X}",
                  static_cast<ULONG>(status));
        first = 0;
        second = 0;
    }
    caps.firmwareVersion = row.version32BitValue ? (ULONG{second} << 16) | first : first;
    caps.versionCount = row.versionWords;
    caps.versionWord1 = first;
    if (row.versionWords > 1) caps.versionWord2 = second;
    caps.versionIs32Bit = row.versionIs32Bit ? 1 : 0;
}

// A page size alone sets field3116 and the page size, even for a row with no emulated EEPROM.
// Everything after the early return needs one.
void writeEeprom(PFDO_DATA data, const ProductRow& row) {
    DEVICE_CAPS2& caps = data->caps;
    if (row.eepromPageSize != 0) {
        caps.field3116 = 1;
        caps.eepromPageSize = row.eepromPageSize;
    }
    if (!row.eepromPresent) return;
    caps.eepromPresent.asUlong = 1;
    caps.serialFirstId = row.serialFirstId;
    caps.serialByteCount = kSerialByteCount;
    caps.eepromBase = row.eepromBase;
    if (row.family == RowFamily::Gamepad) {
        caps.field3112 = 0;
        caps.eeprom1Base = kGamepadSection1Base;
        caps.eeprom1Length = kGamepadSection1Length;
        caps.field3316 = kGamepadField3316;
        caps.field3301.asUshort = kGamepadField3301;
    }
    if (row.family == RowFamily::Gamepad || row.family == RowFamily::PedalSet) caps.field3303 = 0xFF;
}

// The serial starts at all ones and stays that way for rows that read none. A failed read is only
// traced, and whatever serial then holds is stored.
void writeSerialAndDeviceId(WDFDEVICE device, PFDO_DATA data, const ProductRow& row) {
    DFU_PRODUCT_IDENTITY& identity = data->identity;
    identity.manufacturingSerial = ~ULONG64{0};
    UCHAR idByte = 0;
    if (row.serialRead != SerialRead::None) {
        const BOOLEAN wantIdByte = row.serialRead == SerialRead::WithIdByte;
        ULONG64 serial = 0;
        NTSTATUS status = ST32DFUReadManuSerialNumberInDeviceMemorySpace(device, row.eepromBase, row.serialFirstId,
                                                                         &serial, wantIdByte, &idByte);
        if (!NT_SUCCESS(status)) {
            DFU_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceIdentification, "serial read failed: 0x{:08X}",
                      static_cast<ULONG>(status));
        }
        identity.manufacturingSerial = serial;
    }
    // The row's action picks the record type and the ID byte. FromEeprom keeps the byte the serial
    // read produced, or 0 when no read ran; the other actions force 0x80 or 0. Untouched or an
    // unknown value leaves the record as it was.
    ULONG type;
    switch (row.deviceId) {
    case DeviceIdAction::Untouched: return;
    case DeviceIdAction::Type1IdByteFromEeprom: type = 1; break;
    case DeviceIdAction::Type1IdByte0x80: type = 1; idByte = kIdByte0x80; break;
    case DeviceIdAction::Type1IdByte0: type = 1; idByte = 0; break;
    case DeviceIdAction::Type0IdByte0: type = 0; idByte = 0; break;
    default: return;
    }
    // Type 0 uses no ID byte, so the record's ID bytes stay 0.
    UCHAR idBytes[driverutils::kDeviceIdIdBytes] = {idByte};
    // Lowest byte first: a serial of 0x1122334455667788 puts 0x88 at index 0 and 0x11 at index 7.
    UCHAR serialBytes[8];
    for (ULONG i = 0; i < 8; ++i) serialBytes[i] = static_cast<UCHAR>(identity.manufacturingSerial >> (8 * i));
    driverutils::SetDeviceIdRecord(&data->deviceId, type, idBytes, serialBytes, sizeof(serialBytes));
}

// If registration fails, the opened object is dereferenced so no reference is kept. Only on
// success are both handles stored, for ReleaseDfuNotification to undo.
NTSTATUS subscribe(WDFDEVICE device, PFDO_DATA data) {
    PCALLBACK_OBJECT object = nullptr;
    NTSTATUS status = driverutils::OpenCompanionNotificationObject(driverutils::kStmDfuNotificationObject, &object);
    if (!NT_SUCCESS(status)) return status;
    PVOID registration = ExRegisterCallback(object, &StmDfu32ClassDriverCallbackRoutine, device);
    if (registration == nullptr) {
        ObDereferenceObject(object);
        return STATUS_INVALID_DEVICE_STATE;
    }
    data->notificationObject = object;
    data->notificationRegistration = registration;
    return STATUS_SUCCESS;
}

// The row actions, in order.
NTSTATUS applyRow(WDFDEVICE device, PFDO_DATA data, const ProductRow& row, bool optionByteRow) {
    DEVICE_CAPS2& caps = data->caps;
    DFU_PRODUCT_IDENTITY& identity = data->identity;

    // 1. Application identity and codes.
    if (optionByteRow) {
        // Option-byte rows carry their identity in the row itself; the other paths keep the
        // identity read from the chip or the descriptor and only replace an unset vendor.
        identity.appVendorId = row.optionByteVendorId;
        identity.appProductId = row.optionByteProductId;
    } else {
        identity.appVendorId = fixVendor(row, identity.appVendorId);
    }
    // Must follow the identity writes above, because the value is built from identity.appProductId
    // and appRevision; the AppProductId case below then copies this result.
    caps.appProductId = appProductIdValue(row, identity);
    caps.productCode = row.productCode;
    identity.productCode = row.productCode;
    // Rows with kNoProductIndex leave the record's existing index.
    if (row.productIndex != kNoProductIndex) caps.productIndex.value = row.productIndex;
    switch (row.secondProductIdKind) {
    case SecondProductId::None: break;
    case SecondProductId::AppProductId: caps.secondProductId = caps.appProductId; break;
    case SecondProductId::Value: caps.secondProductId = row.secondProductIdValue; break;
    }
    if (row.field3355) caps.field3355 = 1;

    // 2. Version location, the product interface, the flash size.
    if (row.versionAddress != 0) {
        // Without a version address these fields keep their values and step 3 is skipped.
        caps.versionLocationPresent = 1;
        caps.versionAddress = row.versionAddress;
        caps.versionBlockOffset = row.versionBlockOffset;
    }
    // The product interface is requested for every identified row.
    data->interfaceSlot[kProductInterfaceSlot].registerWanted = TRUE;
    data->interfaceSlot[kProductInterfaceSlot].guid = row.productInterface;
    caps.field3356 = 0x0101;
    // A flash size of 0 in the row keeps the record's existing value.
    if (row.flashSize != 0) caps.flashSize = row.flashSize;

    // 3. The version words.
    if (row.versionAddress != 0) writeVersion(device, data, row);

    // 4. and 5., 6. The emulated EEPROM, the serial, the device-ID record.
    writeEeprom(data, row);
    writeSerialAndDeviceId(device, data, row);

    // 7. The bulk driver's question.
    if (row.callback) {
        // A failed subscription returns at once: steps 1 to 6 stay written, and steps 8 and 9 are
        // skipped.
        NTSTATUS status = subscribe(device, data);
        if (!NT_SUCCESS(status)) return status;
    }

    // 8. The parent company's extra interface.
    if (row.hasExtraInterface) {
        data->interfaceSlot[kExtraInterfaceSlot].registerWanted = TRUE;
        data->interfaceSlot[kExtraInterfaceSlot].guid = row.extraInterface;
        caps.interfaceGuid = row.extraInterface;
        // A null hardware name leaves the record's name as it was. Otherwise the name is
        // zero-filled and at most kHardwareNameUnits - 1 units are copied, so it stays terminated.
        if (row.hardwareName != nullptr) {
            std::memset(caps.hardwareName, 0, sizeof(caps.hardwareName));
            for (ULONG i = 0; i + 1 < kHardwareNameUnits && row.hardwareName[i] != 0; ++i) {
                caps.hardwareName[i] = row.hardwareName[i];
            }
        }
    }

    // 9. The names.
    copyName(identity.productName, row.productName);
    copyName(identity.manufacturerName, row.makerName);
    return STATUS_SUCCESS;
}

// Without a context or a stored device descriptor, the identity stays as it was.
void takeDescriptorIdentity(WDFDEVICE device, DFU_PRODUCT_IDENTITY& identity) {
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    if (context == nullptr || context->deviceDescriptor == nullptr) return;
    identity.appVendorId = context->deviceDescriptor->idVendor;
    identity.appProductId = context->deviceDescriptor->idProduct;
}

}  // namespace

// Bytes 4 and 6 are ORed, not shifted, so 0x01 and 0x02 give 3, the same result as 0x03 and 0x00.
ULONG OptionByteSelector(const UCHAR* optionBytes) { return ULONG{optionBytes[4]} | optionBytes[6]; }

NTSTATUS IdentifyDfuProduct(WDFDEVICE device) {
    PFDO_DATA data = DfuDataOf(device);
    if (data == nullptr) return STATUS_INVALID_DEVICE_STATE;
    DEVICE_CAPS2& caps = data->caps;
    DFU_PRODUCT_IDENTITY& identity = data->identity;
    // The segment constants are 1-based. These copies are made before any lookup, so they stay
    // even when no row matches.
    caps.flashBase = data->segmentBase[kSegmentInternalFlash - 1];
    caps.otpBase = data->segmentBase[kSegmentOneTimeProgrammable - 1];
    caps.optionBytesBase = data->segmentBase[kSegmentOptionBytes - 1];
    caps.segment4Base = data->segmentBase[kSegmentFourth - 1];

    const ProductRow* row = nullptr;
    bool byOptionBytes = false;
    // The option-byte path needs no one-time-programmable area, a nonzero option-bytes base and a
    // valid option-byte copy. identifiedByOptionBytes is written only on this path.
    if (caps.otpPresent == 0 && caps.optionBytesBase != 0 && data->optionBytesValid) {
        ULONG selector = OptionByteSelector(data->optionBytes);
        identity.optionByteSelector = selector;
        row = FindOptionByteRow(selector);
        // The fallback applies only to chips without a one-time-programmable segment whose
        // internal-flash string matches. It records selector 3 in place of the one read.
        if (row == nullptr && caps.otpBase == 0 &&
            segmentStringContains(data, kSegmentInternalFlash, kSelectorFallbackFlashString)) {
            identity.optionByteSelector = kFallbackSelector;
            row = FindOptionByteRow(kFallbackSelector);
        }
        byOptionBytes = row != nullptr;
        caps.identifiedByOptionBytes = byOptionBytes ? 1 : 0;
    }
    // With the area present, the identity comes from it; a failed read zeroes all three values and
    // goes on.
    if (!byOptionBytes && caps.otpPresent == 1) {
        USHORT product = 0, vendor = 0, revision = 0;
        NTSTATUS status = ST32DFUReadAppPIDVIDInDeviceMemorySpace(device, &product, &vendor, &revision);
        if (!NT_SUCCESS(status)) {
            DFU_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceIdentification, "identity read failed: 0x{:08X}",
                      static_cast<ULONG>(status));
            product = vendor = revision = 0;
        }
        // One product value and one vendor value are remapped as the FDO data says before the
        // lookup, so the mapped value is both matched and stored.
        if (product == data->mapFromOtpPid) product = static_cast<USHORT>(data->mapToOtpPid);
        if (vendor == data->mapFromOtpVid) vendor = static_cast<USHORT>(data->mapToOtpVid);
        identity.appVendorId = vendor;
        identity.appProductId = product;
        identity.appRevision = revision;
        row = FindOneTimeProgrammableRow(product, revision);
        // When no row matches, the descriptor's vendor and product replace the ones read, while
        // the revision read stays.
        if (row == nullptr) takeDescriptorIdentity(device, identity);
    } else if (!byOptionBytes) {
        takeDescriptorIdentity(device, identity);
    }
    // An unknown chip is not an error: only the segment bases and the identity have been written.
    if (row == nullptr) {
        DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceIdentification, "chip not identified");
        return STATUS_SUCCESS;
    }
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceIdentification, "identified as product code {}",
              row->productCode);
    return applyRow(device, data, *row, byOptionBytes);
}

// Writes the code-34 row's product code, product 0xD00F and version location, and only these
// fields, so the rest of the record keeps what the first row wrote. It also copies the
// manufacturing serial into serialNumber, which applyRow doesn't set.
void SwitchToSecondGamepadVariant(PFDO_DATA data) {
    constexpr ULONG kSecondVariantCode = 34;
    constexpr USHORT kSecondVariantProduct = 0xD00F;
    data->identity.productCode = kSecondVariantCode;
    data->caps.productCode = kSecondVariantCode;
    data->caps.appProductId = kSecondVariantProduct;
    data->caps.serialNumber = data->identity.manufacturingSerial;
    data->identity.appVendorId = kMakerVendorId;
    data->identity.appProductId = kSecondVariantProduct;
    data->caps.versionLocationPresent = 1;
    data->caps.versionAddress = 0x0801F800;
    data->caps.versionBlockOffset = 0;
}

// Unregisters before dropping the object reference, and nulls each handle so a second call does
// nothing.
void ReleaseDfuNotification(PFDO_DATA data) {
    if (data->notificationRegistration != nullptr) {
        ExUnregisterCallback(data->notificationRegistration);
        data->notificationRegistration = nullptr;
    }
    if (data->notificationObject != nullptr) {
        ObDereferenceObject(data->notificationObject);
        data->notificationObject = nullptr;
    }
}

}  // namespace peldfu
