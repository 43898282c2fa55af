/*
 * Reads a device's identification at hardware preparation and again on demand, and writes what it
 * finds into the context's capability record, serial fields and device-ID record.
 * RunPerProductStep looks up the product's IdentificationRow and creates interfaces A and B. It
 * then takes one of three paths: fixed values for rims, a vendor wheel-version request for wheel
 * bases, or a HID feature report that applyFeatureResults decodes by the row's kind.
 * RunRawChildIdentification rereads through the kRerunRows table, and UpdateCapsBasedOnGetFeature
 * refreshes from the same report without touching the device-ID record. Every entry point picks
 * its row by product code and the descriptor's idProduct, so the descriptor must already be in the
 * context.
 */
#include "PelHidUsbDeviceLower/identification/identification_reads.h"

#include <algorithm>
#include <cstring>

#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "PelHidUsbDeviceLower/identification/caps2_hook.h"
#include "PelHidUsbDeviceLower/identity/product_names.h"
#include "PelHidUsbDeviceLower/serial/serial_numbers.h"
#include "driverutils/device_interface.h"
#include "driverutils/usb_control.h"
#include "platform/core/trace.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"

namespace pelhid {

namespace {

// Pool tag of the buffers that the raw-child reread and the refresh allocate. Each of those
// buffers is freed with the same tag before its function returns.
constexpr ULONG kRefreshTag = MakeTag("PHrf");
// R5 products read this report ID instead of their row's, so the request's wValue becomes 0x0300.
constexpr UCHAR kFeatureReportR5 = 0x00;
// Stands in for "no serial" in the device-ID record. Callers pass at most 8 bytes of it, since
// serialCount caps the count and the other counts are 4 or 8.
const UCHAR kAllOnes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Little-endian 16-bit value from offset and offset + 1. For example, the bytes 0x34, 0x12 give
// 0x1234. The caller keeps offset + 1 inside the buffer.
USHORT word(const UCHAR* report, ULONG offset) { return USHORT(report[offset] | (report[offset + 1] << 8)); }

void trace(core::trace::Level level, std::string_view what, NTSTATUS status) {
    FSIM_TRACE(level, kTraceIdentification, kTraceComponent, "{}: {:#x}", what, ULONG(status));
}

// Keeps the as-read serial, the current serial and the record's serial equal. Every path below
// that changes the serial goes through here.
void setSerial(PDEVICE_EXTENSION extension, ULONG64 serial) {
    extension->serialAsRead = serial;
    extension->currentSerial = serial;
    extension->caps.serialNumber = serial;
}

// The serial the report holds: `count` bytes from `offset`, little-endian.
ULONG64 serialFrom(const UCHAR* report, ULONG offset, ULONG count) {
    // Starting from zero means a count below 8 leaves the upper bytes clear. On a little-endian
    // host, count 4 with the bytes 01 02 03 04 gives 0x04030201.
    ULONG64 serial = 0;
    std::memcpy(&serial, report + offset, count);
    return serial;
}

// Capped at 8 so that serialFrom never copies past the 64-bit value, whatever byte count the
// record holds.
ULONG serialCount(const PDEVICE_EXTENSION extension) { return std::min<ULONG>(extension->caps.serialByteCount, 8); }

// For codes 8 and 9, any idProduct other than the pair's first one (0x0405 or 0x0407) counts as
// the second. Every other code gives false.
bool isSecondOfPair(PDEVICE_EXTENSION extension) {
    const USHORT pid = extension->deviceDescriptor.idProduct;
    if (extension->productCode == 8) return pid != 0x0405;
    if (extension->productCode == 9) return pid != 0x0407;
    return false;
}

void setVersions(DEVICE_CAPS2& caps, ULONG count, ULONG version, ULONG word1, ULONG word2) {
    caps.versionCount = count;
    caps.firmwareVersion = version;
    caps.versionWord1 = word1;
    // With one word, versionWord2 keeps whatever it held before.
    if (count == 2) caps.versionWord2 = word2;
}

// The results of a feature identification report. `withRecord`: also the
// device-ID record (prepare, not the refresh).
void applyFeatureResults(PDEVICE_EXTENSION extension, const IdentificationRow& row, const UCHAR* report,
                         bool withRecord) {
    DEVICE_CAPS2& caps = extension->caps;
    const ULONG code = extension->productCode;
    const ULONG count = serialCount(extension);
    const USHORT w4 = word(report, 4);
    const USHORT w6 = word(report, 6);
    switch (row.kind) {
        // Serial from byte 8, with no ID byte in the record. Bit 0 of byte 3 is the product
        // index's high half, and one version word comes from bytes 6-7.
        case ReadKind::R1: {
            setSerial(extension, serialFrom(report, 8, count));
            if (withRecord) driverutils::SetDeviceIdRecord(&extension->deviceId, 0, nullptr, report + 8, count);
            caps.productIndex.halves.low = ProductIndexCode(code);
            caps.productIndex.halves.high = report[3] & 1;
            setVersions(caps, 1, w6, w6, 0);
            break;
        }
        // Byte 8 is the ID byte, so the serial starts at byte 9. The high half of the product
        // index comes from the idProduct pair rule.
        case ReadKind::R2: {
            setSerial(extension, serialFrom(report, 9, count));
            if (withRecord) driverutils::SetDeviceIdRecord(&extension->deviceId, 1, report + 8, report + 9, count);
            caps.productIndex.halves.low = ProductIndexCode(code);
            caps.productIndex.halves.high = isSecondOfPair(extension) ? 1 : 0;
            setVersions(caps, 1, w6, w6, 0);
            break;
        }
        // No serial is taken from the report. The record gets ID byte 0x80 and all-ones, and
        // beforeFeatureRead has already set the product index. For example, w4 = 0x0102 and w6 =
        // 0x0304 give firmwareVersion 0x01020304, word 1 0x0304 and word 2 0x0102.
        case ReadKind::R3: {
            const UCHAR idByte = 0x80;
            if (withRecord) driverutils::SetDeviceIdRecord(&extension->deviceId, 1, &idByte, kAllOnes, count);
            caps.versionIs32Bit = 1;
            setSerial(extension, kInvalidSerial);
            setVersions(caps, 2, (ULONG(w4) << 16) | w6, w6, w4);
            break;
        }
        // Leaves the serial and the record as they are. The row gives where the words are and how
        // many: one word leaves versionWord2 unset, two set word 2 from firstWordOffset + 2.
        case ReadKind::R4: {
            caps.productIndex.halves.low = ProductIndexCode(code);
            caps.productIndex.halves.high =
                (code == 35 && extension->deviceDescriptor.idProduct == 0x0417) ? 1 : 0;
            const USHORT first = word(report, row.firstWordOffset);
            const USHORT second = row.wordCount == 2 ? word(report, row.firstWordOffset + 2) : 0;
            setVersions(caps, row.wordCount, first, first, second);
            break;
        }
        case ReadKind::R5: {
            // Big-endian: byte 6 is the high byte, so 0x01, 0x02 gives 0x0102. The index's low
            // half is fixed at 5 rather than taken from the product code.
            const USHORT version = USHORT((report[6] << 8) | report[7]);
            if (withRecord) driverutils::SetDeviceIdRecord(&extension->deviceId, 0, nullptr, kAllOnes, 8);
            caps.productIndex.halves.low = 5;
            caps.productIndex.halves.high = report[3];
            setSerial(extension, kInvalidSerial);
            setVersions(caps, 1, version, version, 0);
            break;
        }
        // RIM and the wheel kinds never reach here, because their callers take other paths before
        // any report is read.
        default:
            break;
    }
}

// What the R3 products write before their read.
void beforeFeatureRead(PDEVICE_EXTENSION extension, const IdentificationRow& row) {
    if (row.kind != ReadKind::R3) return;
    // Set before the read so the index is in place even when the read fails. PID 0x040B gives high
    // half 2, and every other PID gives 1.
    extension->caps.productIndex.halves.low = 16;
    extension->caps.productIndex.halves.high = extension->deviceDescriptor.idProduct == 0x040B ? 2 : 1;
}

ULONG featureReadLength(const IdentificationRow& row, ULONG bufferLength, bool refresh) {
    // Feature report 0x00 is read one byte shorter by the refresh.
    if (refresh && row.kind == ReadKind::R5 && bufferLength > 0) return bufferLength - 1;
    return bufferLength;
}

bool isWheelBaseRead(ReadKind kind) {
    return kind == ReadKind::W8 || kind == ReadKind::W4 || kind == ReadKind::W8OrW4ByBcdDevice;
}

bool wheelReadIsW8(PDEVICE_EXTENSION extension, const IdentificationRow& row) {
    // For this kind, bcdDevice 0x0200 means an 8-byte identity; any other revision means 4.
    if (row.kind == ReadKind::W8OrW4ByBcdDevice) return extension->deviceDescriptor.bcdDevice == 0x0200;
    return row.kind == ReadKind::W8;
}

NTSTATUS readWheelVersion(PDEVICE_EXTENSION extension, UCHAR answer[kWheelVersionBytes]) {
    // Zeroed first, so a short answer (the request allows short transfers) leaves the missing
    // bytes zero.
    std::memset(answer, 0, kWheelVersionBytes);
    ULONG transferred = 0;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        extension->device, URB_FUNCTION_VENDOR_DEVICE, kWheelVersionRequest, 0, 0,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, answer, nullptr, kWheelVersionBytes, &transferred,
        kWheelVersionTimeoutMs, &usbd, 0);
    // A transfer that completed but carries a failing USBD status is reported as
    // STATUS_UNSUCCESSFUL, so callers need to check only the NTSTATUS.
    if (NT_SUCCESS(status) && !USBD_SUCCESS(usbd)) status = STATUS_UNSUCCESSFUL;
    return status;
}

// The wheel-version answer into the version fields.
void applyWheelVersion(PDEVICE_EXTENSION extension, const IdentificationRow& row, const UCHAR* answer) {
    // Two little-endian words at answer bytes 1-2 and 3-4. For example, 10 00 20 00 with two words
    // gives a 32-bit version of 0x00200010, word 1 0x0010 and word 2 0x0020.
    const USHORT v1 = word(answer, 1);
    const USHORT v2 = word(answer, 3);
    extension->caps.versionIs32Bit = 1;
    if (row.wordCount == 2) {
        setVersions(extension->caps, 2, (ULONG(v2) << 16) | v1, v1, v2);
    } else {
        setVersions(extension->caps, 1, v1, v1, 0);
    }
}

void registerInterfaceB(PDEVICE_EXTENSION extension, const GUID& guid) {
    // A nonzero flag means interface B is already enabled, so a second prepare does not register
    // it again.
    if (ReadFlag(&extension->interfaceEnabled) != 0) return;  // registered once
    extension->interfaceGuid = guid;
    extension->interfaceGuidSet = TRUE;
    const NTSTATUS status = driverutils::RegisterAndEnableGUID(extension->device, &extension->interfaceGuid,
                                                               &extension->symbolicLink,
                                                               &extension->interfaceEnabled);
    if (!NT_SUCCESS(status)) {
        // On failure the GUID is marked unset, and the step goes on without interface B.
        extension->interfaceGuidSet = FALSE;
        trace(core::trace::TRACE_LEVEL_ERROR, "interface B not registered", status);
    }
}

void wheelBaseStep(PDEVICE_EXTENSION extension, const IdentificationRow& row) {
    const bool w8 = wheelReadIsW8(extension, row);
    // Tells the interception what to capture from the identification reports: type 1 with 8 bytes
    // for W8, type 0 with 4 bytes for W4.
    extension->idCaptureType = w8 ? 1 : 0;
    extension->idCaptureLength = w8 ? 8 : 4;
    extension->caps.productIndex.halves.low = ProductIndexCode(extension->productCode);
    extension->caps.productIndex.halves.high = 0;
    // The placeholder serial and record are written before the version read, so they stay in place
    // even when that read fails. W4 fills only the low 32 bits.
    const ULONG64 serial = w8 ? kInvalidSerial : 0xFFFFFFFFull;
    setSerial(extension, serial);
    driverutils::SetDeviceIdRecord(&extension->deviceId, 0, nullptr, kAllOnes, w8 ? 8 : 4);
    UCHAR answer[kWheelVersionBytes];
    const NTSTATUS status = readWheelVersion(extension, answer);
    if (!NT_SUCCESS(status)) {
        trace(core::trace::TRACE_LEVEL_WARNING, "wheel version not read", status);
        return;
    }
    applyWheelVersion(extension, row, answer);
}

void rimStep(PDEVICE_EXTENSION extension) {
    // Here the low half is the raw product code, not ProductIndexCode, so code 24 stays 24.
    // Nothing is read from the device: the serial comes later from the captured reports.
    extension->caps.productIndex.halves.low = extension->productCode;
    SetWideString(extension->productString, kStringUnits, kRimProductName);
    SetWideString(extension->caps.productName, kProductNameUnits, kRimProductName);
    extension->idCaptureType = 1;
    extension->idCaptureLength = 8;
    setSerial(extension, kInvalidSerial);
    driverutils::SetDeviceIdRecord(&extension->deviceId, 0, nullptr, kAllOnes, 8);
}

}  // namespace

NTSTATUS ReadFeatureReport(PDEVICE_EXTENSION extension, UCHAR reportId, UCHAR* buffer, ULONG length) {
    // A null or empty buffer fails before any transfer is sent.
    if (buffer == nullptr || length == 0) return STATUS_INVALID_DEVICE_STATE;
    std::memset(buffer, 0, length);
    buffer[0] = reportId;
    ULONG transferred = 0;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    // HID GET_REPORT (class request 0x01) on interface 0, with wValue high byte 3 for a feature
    // report and the low byte as the ID. Byte 0 is preset to the ID, and the bytes not sent stay
    // zero.
    NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        extension->device, URB_FUNCTION_CLASS_INTERFACE, 0x01, USHORT(0x0300 | reportId), 0,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer, nullptr, length, &transferred,
        kFeatureTimeoutMs, &usbd, 0);
    if (NT_SUCCESS(status) && !USBD_SUCCESS(usbd)) status = STATUS_UNSUCCESSFUL;
    return status;
}

void RunPerProductStep(PDEVICE_EXTENSION extension, UCHAR* featureBuffer, ULONG featureLength) {
    const IdentificationRow* row = IdentificationFor(extension->productCode, extension->deviceDescriptor.idProduct);
    // A product without a row gets neither interfaces nor identification, only a trace.
    if (row == nullptr) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceIdentification, kTraceComponent,
                   "product {} has no identification step", extension->productCode);
        return;
    }
    // Failures are traced and never stop the step. The function returns nothing, so callers cannot
    // see them.
    NTSTATUS status = WdfDeviceCreateDeviceInterface(extension->device, &row->interfaceA, nullptr);
    if (!NT_SUCCESS(status)) trace(core::trace::TRACE_LEVEL_ERROR, "interface A not created", status);
    registerInterfaceB(extension, row->interfaceB);

    if (row->kind == ReadKind::RIM) {
        rimStep(extension);
        return;
    }
    if (isWheelBaseRead(row->kind)) {
        wheelBaseStep(extension, *row);
        return;
    }
    beforeFeatureRead(extension, *row);
    const UCHAR reportId = row->kind == ReadKind::R5 ? kFeatureReportR5 : row->reportId;
    status = ReadFeatureReport(extension, reportId, featureBuffer, featureLength);
    if (!NT_SUCCESS(status)) {
        trace(core::trace::TRACE_LEVEL_WARNING, "identification report not read", status);
        return;
    }
    // R2's serial spans bytes 9 to 16, so 17 bytes is the least that applyFeatureResults reads. A
    // shorter buffer leaves the caps exactly as beforeFeatureRead left them.
    if (featureLength < 17) {
        // Too short to hold the fields read: treated as a failed read.
        trace(core::trace::TRACE_LEVEL_WARNING, "identification report buffer too short", STATUS_BUFFER_TOO_SMALL);
        return;
    }
    // In prepare the device-ID record is written too, unlike the refresh.
    applyFeatureResults(extension, *row, featureBuffer, true);
}

namespace {

// What the raw child's preparation takes from a product's feature report
// when it reads the device again. It differs from the first read in places:
// code 21 reports its two words the other way round, the rims read report
// 0xF2 for their versions, codes 16 and 35 leave the serial alone.
enum class RerunSerial {
    Unchanged,       // serial and device-ID record left as they are
    AllOnes,         // serial fields all ones, record left
    AllOnesIdByte3,  // serial all ones, record type 1 with report byte 3 as ID byte
    Policy,          // the report's serial through the whole serial-number policy
    ResetOnly,       // the report's serial, only the reset to invalid
};

struct RerunRow {
    ULONG productCode;
    RerunSerial serial;
    UCHAR word1;      // report offset of the first version word (3240)
    UCHAR word2;      // of the second (3244); 0: one word
    UCHAR highWord;   // two words: the one in the upper half of 3152
    bool bigEndian;   // the one word with its two bytes swapped
    int wide;         // 3358: 1, 0, or -1 left as it is
};

constexpr RerunRow kRerunRows[] = {
    {5, RerunSerial::AllOnes, 6, 0, 0, true, -1},
    {8, RerunSerial::Policy, 6, 0, 0, false, -1},
    {9, RerunSerial::Policy, 6, 0, 0, false, -1},
    {10, RerunSerial::Policy, 6, 0, 0, false, -1},
    {16, RerunSerial::Unchanged, 6, 4, 4, false, 1},
    {21, RerunSerial::Policy, 4, 6, 6, false, 1},
    {28, RerunSerial::Policy, 4, 0, 0, false, 0},
    {29, RerunSerial::Policy, 4, 0, 0, false, 0},
    {30, RerunSerial::ResetOnly, 6, 4, 6, false, 1},
    {31, RerunSerial::ResetOnly, 6, 4, 6, false, 1},
    {34, RerunSerial::ResetOnly, 6, 4, 6, false, 1},
    {35, RerunSerial::Unchanged, 4, 0, 0, false, 0},
    {38, RerunSerial::AllOnesIdByte3, 1, 0, 0, false, -1},
};

// Linear search with the first match winning. A code missing from the table gives nullptr, which
// the caller treats as nothing to reread.
const RerunRow* rerunRowFor(ULONG code) {
    for (const RerunRow& row : kRerunRows) {
        if (row.productCode == code) return &row;
    }
    return nullptr;
}

// 3340: which of a product's variants the device is.
ULONG variantOf(PDEVICE_EXTENSION extension, const UCHAR* report) {
    const USHORT pid = extension->deviceDescriptor.idProduct;
    // Code 5 takes report byte 3 as its variant. Codes 8, 9, 16 and 35 follow the same idProduct
    // rules as the first read, and every other code gives variant 0.
    switch (extension->productCode) {
        case 5: return report[3];
        case 8:
        case 9: return isSecondOfPair(extension) ? 1 : 0;
        case 16: return pid == 0x040B ? 2 : 1;
        case 35: return pid == 0x0417 ? 1 : 0;
        default: return 0;
    }
}

void applyRerunVersions(DEVICE_CAPS2& caps, const RerunRow& row, const UCHAR* report) {
    // One word, swapped when bigEndian: for code 5, bytes 6-7 of 0x01, 0x02 give 0x0102.
    if (row.word2 == 0) {
        const USHORT only =
            row.bigEndian ? USHORT((report[row.word1] << 8) | report[row.word1 + 1]) : word(report, row.word1);
        setVersions(caps, 1, only, only, 0);
    } else {
        const USHORT first = word(report, row.word1);
        const USHORT second = word(report, row.word2);
        // highWord supplies the upper half, and whichever offset it is not supplies the lower. For
        // code 21 (4, 6, high 6), bytes 4-5 = 0x0001 and 6-7 = 0x0002 give 0x00020001.
        const UCHAR lowWord = row.highWord == row.word1 ? row.word2 : row.word1;
        setVersions(caps, 2, (ULONG(word(report, row.highWord)) << 16) | word(report, lowWord), first, second);
    }
    // wide = -1 leaves versionIs32Bit as the first read set it.
    if (row.wide >= 0) caps.versionIs32Bit = static_cast<UCHAR>(row.wide);
}

NTSTATUS rawChildFeatureRead(PDEVICE_EXTENSION extension, const IdentificationRow& identification,
                             const RerunRow& row, UCHAR* buffer, ULONG length) {
    const ULONG code = extension->productCode;
    beforeFeatureRead(extension, identification);
    const bool rim = identification.kind == ReadKind::RIM;
    // The rim kind reads kSerialReportId here, while R5 reads report 0, like the first read.
    const UCHAR reportId =
        identification.kind == ReadKind::R5 ? kFeatureReportR5 : (rim ? kSerialReportId : identification.reportId);
    const NTSTATUS status =
        ReadFeatureReport(extension, reportId, buffer, featureReadLength(identification, length, true));
    if (!NT_SUCCESS(status)) return status;

    DEVICE_CAPS2& caps = extension->caps;
    // Product index and versions are written before the serial is handled, so they stay even if
    // the policy changes the buffer.
    caps.productIndex.halves.low = ProductIndexCode(code);
    caps.productIndex.halves.high = variantOf(extension, buffer);
    applyRerunVersions(caps, row, buffer);
    const ULONG count = serialCount(extension);
    switch (row.serial) {
        case RerunSerial::Unchanged:
            // These products ignore resetSerialNumberToInvalid; the setting is only traced.
            if (extension->parameters.resetSerialNumberToInvalid != 0) {
                trace(core::trace::TRACE_LEVEL_INFORMATION, "serial reset not applied to this product", status);
            }
            break;
        case RerunSerial::AllOnes: setSerial(extension, kInvalidSerial); break;
        case RerunSerial::AllOnesIdByte3: {
            const UCHAR idByte = buffer[3];
            setSerial(extension, kInvalidSerial);
            driverutils::SetDeviceIdRecord(&extension->deviceId, 1, &idByte, kAllOnes, count);
            break;
        }
        case RerunSerial::Policy:
        case RerunSerial::ResetOnly:
            // The policy writes its reports into the buffer: the report's
            // fields are taken first.
            ApplySerialPolicy(extension, buffer, length, serialFrom(buffer, 9, count), buffer[8],
                              row.serial == RerunSerial::ResetOnly);
            break;
    }
    return status;
}

}  // namespace

NTSTATUS RunRawChildIdentification(PDEVICE_EXTENSION extension) {
    const ULONG code = extension->productCode;
    const IdentificationRow* row = IdentificationFor(code, extension->deviceDescriptor.idProduct);
    // Codes 4 and 7 and products without a row succeed without any transfer.
    if (row == nullptr || code == 4 || code == 7) return STATUS_SUCCESS;  // interfaces only
    if (isWheelBaseRead(row->kind)) {
        UCHAR answer[kWheelVersionBytes];
        const NTSTATUS status = readWheelVersion(extension, answer);
        // Wheel bases only reread their version, and the read's status is returned either way.
        if (NT_SUCCESS(status)) applyWheelVersion(extension, *row, answer);
        return status;
    }
    const RerunRow* rerun = rerunRowFor(code);
    if (rerun == nullptr) return STATUS_SUCCESS;
    const ULONG length = extension->caps.featureReportSize;
    // A report size below the serial report's minimum fails before any allocation or transfer.
    if (length < kSerialReportMinimum) return STATUS_INVALID_DEVICE_STATE;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, length, kRefreshTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = rawChildFeatureRead(extension, *row, *rerun, buffer, length);
    // Freed on every path after the allocation, including a failed read.
    ExFreePoolWithTag(buffer, kRefreshTag);
    return status;
}

NTSTATUS UpdateCapsBasedOnGetFeature(WDFDEVICE device) {
    PDEVICE_EXTENSION extension = FilterGetData(device);
    if (extension == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const ULONG code = extension->productCode;
    const IdentificationRow* row = IdentificationFor(code, extension->deviceDescriptor.idProduct);
    // RIM rows and codes 23 and 24 cannot be refreshed. They get STATUS_INVALID_DEVICE_REQUEST
    // before the state is even checked.
    const bool refreshable = row != nullptr && row->kind != ReadKind::RIM && code != 23 && code != 24;
    if (!refreshable) return STATUS_INVALID_DEVICE_REQUEST;
    // Until the caps record has been marked valid and the descriptor read, a refresh has nothing
    // to update and fails with STATUS_INVALID_DEVICE_STATE.
    if (ReadFlag(&extension->capsValid) == 0 || !extension->deviceDescriptorRead) return STATUS_INVALID_DEVICE_STATE;

    const ULONG length = extension->caps.featureReportSize;
    // Same 17-byte minimum as prepare, checked before allocating.
    if (length < 17) return STATUS_INVALID_DEVICE_STATE;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, length, kRefreshTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    if (isWheelBaseRead(row->kind)) {
        // Only the versions and the product index: the serial and the
        // device-ID record hold what the rim reports captured.
        extension->caps.productIndex.halves.low = ProductIndexCode(code);
        extension->caps.productIndex.halves.high = 0;
        UCHAR answer[kWheelVersionBytes];
        const NTSTATUS read = readWheelVersion(extension, answer);
        // A failed version read is only traced. status stays STATUS_SUCCESS, so the call still
        // succeeds.
        if (NT_SUCCESS(read)) {
            applyWheelVersion(extension, *row, answer);
        } else {
            trace(core::trace::TRACE_LEVEL_WARNING, "wheel version not read", read);
        }
    } else {
        beforeFeatureRead(extension, *row);
        const UCHAR reportId = row->kind == ReadKind::R5 ? kFeatureReportR5 : row->reportId;
        status = ReadFeatureReport(extension, reportId, buffer, featureReadLength(*row, length, true));
        // withRecord is false, so the device-ID record is not touched. R1 and R2 still overwrite
        // the serial fields from the report.
        if (NT_SUCCESS(status)) applyFeatureResults(extension, *row, buffer, false);
    }
    ExFreePoolWithTag(buffer, kRefreshTag);
    return status;
}

}  // namespace pelhid
