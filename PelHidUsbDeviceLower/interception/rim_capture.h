// The identification report a wheel base sends on its interrupt pipe when a
// rim is attached, and what the filter takes from it: the rim's serial
// number and the device-ID record.
#pragma once

#include <optional>

#include "driverutils/device_id_record.h"

namespace pelhid {

inline constexpr ULONG kRimReportMinimumLength = 15;

// At least 15 bytes, 0x14 0x20, then one of the four known report kinds.
bool IsRimIdentificationReport(const UCHAR* report, ULONG length);

// The serial the report carries: the little-endian u32 at bytes 4-7 in the
// low half of `previous` (`serial32`), else the little-endian u64 at bytes
// 5-12. Nothing when the report is too short to hold it (8 resp. 13 bytes).
std::optional<ULONG64> SerialFromRimReport(const UCHAR* report, ULONG length, bool serial32, ULONG64 previous);

// Updates the device-ID record from the report under its lock, as the
// capture configuration says (type 0 and length 0: nothing). The record
// type is `idType` when 1 to 4, else 0; the ID bytes come from byte 4, the
// data from byte 4 + type, at most min(idLength, 128) bytes and never more
// than the report holds past that header.
void CaptureDeviceIdFromReport(const UCHAR* report, ULONG length, ULONG idType, ULONG idLength,
                               driverutils::DEVICE_ID_STORE* store);

}  // namespace pelhid
