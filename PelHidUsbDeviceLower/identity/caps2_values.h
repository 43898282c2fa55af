// The filter's own values of DEVICE_CAPS2, per product code (and, for the
// four codes that cover two products, per product ID): report sizes, the
// feature-report buffer size every identification read uses, the product's
// interface GUID, the product ID applications see, the serial-number shape
// and the constant fields applications read.
#pragma once

#include <optional>
#include <span>

#include "driverutils/capability_records.h"
#include "platform/core/guid.h"
#include "platform/core/ntstatus.h"
#include "platform/usb/descriptors.h"

namespace pelhid {

// 3296 follows the device's bcdDevice (code 26): low byte 1 for 0x0200.
inline constexpr USHORT kField3296ByBcdDevice = 0xFFFF;

struct Caps2Row {
    ULONG productCode;
    USHORT productId;  // 0: any; else one of the two products of the code
    UCHAR reportSizes[2];
    UCHAR featureReportSize;
    GUID interfaceGuid;
    ULONG appProductId;  // 0: the descriptor's idProduct
    UCHAR eepromPresent;
    ULONG serialByteCount;
    USHORT field3296;
    ULONG flashSize;
    ULONG secondProductId;  // the first product ID of a two-ID code
};

std::span<const Caps2Row> caps2Table();

// Whether a code covers two products told apart by their product ID.
bool IsTwoProductCode(ULONG productCode);

// Writes the product's values into a record whose common part is filled.
// Code 12 has no GUID. A two-product code with another product ID:
// STATUS_INVALID_DEVICE_STATE; a code not in the table:
// STATUS_INVALID_PARAMETER; nothing written in either case.
NTSTATUS FillFilterCaps2Values(const USB_DEVICE_DESCRIPTOR& descriptor, ULONG productCode, DEVICE_CAPS2& record);

}  // namespace pelhid
