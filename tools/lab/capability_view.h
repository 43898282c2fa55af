// The capability records `show` prints: read from the running bulk driver
// through its control codes, as an application reads them, or, when the
// driver has not started on the device, built from the product's profile
// the way the driver builds them at start (the versions, the instance name
// and what the start detects are then missing).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driverutils/capability_records.h"
#include "kx7bulk/control/control_codes.h"
#include "platform/usb/descriptors.h"
#include "tools/lab/lab_session.h"

namespace lab {

// One control code sent to the driver, and how it ended.
struct DriverRead {
    ULONG code;
    NTSTATUS status;
    ULONG_PTR information;
};

struct CapabilityView {
    bool fromDriver = false;
    std::string profileReason;  // with the profile: why the driver's records were not read

    BASIC_DEVICE_CAPS basic{};  // as an application sees it: no kernel pointers
    EXTENDED_DEVICE_CAPS extended{};
    // No code returns the module record whole: the driver's answers replace
    // the words it has codes for (named here), the rest is the profile's.
    BT_MODULE_CAPS module{};
    std::vector<std::string> moduleFieldsFromDriver;
    std::optional<DEVICE_CAPS2> caps2;

    // From the driver only, where it serves them.
    std::optional<ULONG> productCode;
    std::optional<std::vector<UCHAR>> serialNumber;  // 4 bytes, or 8 for a serial read as a byte string
    std::optional<kx7bulk::control::VERSION_TRIPLE_RECORD> versionRecord;
    std::vector<DriverRead> reads;  // every code sent, in order
};

// The pipe sizes are those the driver passes to the record (the first bulk
// endpoint of each direction). Throws LabError when the product has no
// profile.
CapabilityView readCapabilityView(LabSession& session, const PluggedDevice& device,
                                  const USB_DEVICE_DESCRIPTOR& descriptor, ULONG bulkInMaxPacket,
                                  ULONG bulkOutMaxPacket);

}  // namespace lab
