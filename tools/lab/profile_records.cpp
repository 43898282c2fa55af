#include "tools/lab/profile_records.h"

#include <fmt/format.h>

#include "driverutils/device_caps2.h"
#include "kx7bulk/identity/device_caps.h"
#include "platform/core/ntstatus.h"
#include "tools/lab/lab_error.h"

namespace lab {

ProfileRecords::ProfileRecords(ULONG productCode, const USB_DEVICE_DESCRIPTOR& descriptor, ULONG bulkInMaxPacket,
                               ULONG bulkOutMaxPacket) {
    // No instance string yet: the driver takes it from the device's
    // registry key when it starts.
    const NTSTATUS status = kx7utils_GetBasicDeviceCaps(nullptr, &descriptor, productCode, u"", bulkInMaxPacket,
                                                        bulkOutMaxPacket, &basic_);
    if (!NT_SUCCESS(status)) {
        throw LabError(fmt::format("the bulk driver has no capability profile for product code {} ({})", productCode,
                                   core::statusName(status)));
    }
    // The part every driver writes alike, then the bulk driver's values,
    // which qzutils_GetDeviceCaps2 asks a running driver for.
    DEVICE_CAPS2 record{};
    qzutils_GetDeviceCaps2(nullptr, &descriptor, productCode, u"", &record);
    if (NT_SUCCESS(KX7BulkDeviceCaps2Values(nullptr, descriptor, productCode, record))) {
        driverutils::CopyInstanceName(record.instanceName, u"");
        caps2_ = record;
    }
}

ProfileRecords::~ProfileRecords() { FreeDeviceCapsRecords(&basic_); }

}  // namespace lab
