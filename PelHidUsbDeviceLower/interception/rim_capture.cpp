/*
 * Recognises a rim identification report by its first four bytes and reads the serial number and
 * device-ID bytes from fixed offsets in it. The caller checks IsRimIdentificationReport first,
 * then takes the serial, then updates the device-ID store.
 */
#include "PelHidUsbDeviceLower/interception/rim_capture.h"

#include <algorithm>
#include <cstring>

namespace pelhid {

namespace {

constexpr ULONG kSerial32Offset = 4;
constexpr ULONG kSerial64Offset = 5;
constexpr ULONG kIdBytesOffset = 4;

}  // namespace

bool IsRimIdentificationReport(const UCHAR* report, ULONG length) {
    if (report == nullptr || length < kRimReportMinimumLength) return false;
    if (report[0] != 0x14 || report[1] != 0x20) return false;
    const UCHAR a = report[2];
    const UCHAR b = report[3];
    return (a == 0x90 && b == 0x03) || (a == 0x00 && b == 0x20) || (a == 0x00 && b == 0x07) ||
           (a == 0x00 && b == 0x21);
}

std::optional<ULONG64> SerialFromRimReport(const UCHAR* report, ULONG length, bool serial32, ULONG64 previous) {
    if (serial32) {
        if (length < kSerial32Offset + 4) return std::nullopt;
        ULONG low = 0;
        std::memcpy(&low, report + kSerial32Offset, sizeof(low));
        // Example: previous 0x0000000500000001 with bytes 4-7 reading 0x12345678 gives
        // 0x0000000512345678.
        return (previous & 0xFFFFFFFF00000000ull) | low;
    }
    if (length < kSerial64Offset + 8) return std::nullopt;
    ULONG64 serial = 0;
    std::memcpy(&serial, report + kSerial64Offset, sizeof(serial));
    return serial;
}

void CaptureDeviceIdFromReport(const UCHAR* report, ULONG length, ULONG idType, ULONG idLength,
                               driverutils::DEVICE_ID_STORE* store) {
    if (idType == 0 && idLength == 0) return;
    const ULONG recordType = (idType >= 1 && idType <= driverutils::kDeviceIdMaxType) ? idType : 0;
    // The data starts right after the ID bytes, whose count is the record type: with type 2 it
    // starts at byte 6.
    const ULONG header = kIdBytesOffset + recordType;
    // Unlike the record type, the count of ID bytes copied follows idType itself, capped only by
    // the record's ID-byte capacity.
    const ULONG idCount = std::min(idType, driverutils::kDeviceIdIdBytes);
    driverutils::DeviceIdLock hold(store);
    driverutils::DEVICE_ID_RECORD& record = store->record;
    record.idType = recordType;
    if (idType != 0) {
        // The ID bytes a short report does not hold stay as they were.
        const ULONG available = length > kIdBytesOffset ? length - kIdBytesOffset : 0;
        std::memcpy(record.idBytes, report + kIdBytesOffset, std::min(idCount, available));
        store->valid = 1;
    }
    if (idLength != 0) {
        const ULONG wanted = std::min(idLength, driverutils::kDeviceIdDataBytes);
        // Example: type 2, idLength 10 and a 15-byte report give header 6, 9 bytes available and
        // dataLength 9, taken from bytes 6 to 14.
        const ULONG available = length > header ? length - header : 0;
        const ULONG count = std::min(wanted, available);
        record.dataLength = count;
        if (count != 0) std::memcpy(record.data, report + header, count);
        store->valid = 1;
    }
}

}  // namespace pelhid
