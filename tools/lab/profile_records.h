// The capability records the bulk driver builds for a product, built the
// same way (kx7utils_GetBasicDeviceCaps) outside a running driver: for the
// product table, for a device the driver has not started, and for the
// emulated devices the lab makes. Needs a machine (the records live in its
// pool); the records are freed with the object.
#pragma once

#include <optional>

#include "driverutils/capability_records.h"
#include "platform/usb/descriptors.h"

namespace lab {

class ProfileRecords {
public:
    // Throws LabError when the driver has no profile for the code.
    ProfileRecords(ULONG productCode, const USB_DEVICE_DESCRIPTOR& descriptor, ULONG bulkInMaxPacket,
                   ULONG bulkOutMaxPacket);
    ~ProfileRecords();
    ProfileRecords(const ProfileRecords&) = delete;
    ProfileRecords& operator=(const ProfileRecords&) = delete;

    const BASIC_DEVICE_CAPS& basic() const { return basic_; }
    const EXTENDED_DEVICE_CAPS& extended() const { return *basic_.extendedCaps; }
    const BT_MODULE_CAPS& module() const { return *basic_.btModuleCaps; }
    // For the products that have one (codes 24, 25 and 31).
    const std::optional<DEVICE_CAPS2>& caps2() const { return caps2_; }

private:
    BASIC_DEVICE_CAPS basic_{};
    std::optional<DEVICE_CAPS2> caps2_;
};

}  // namespace lab
