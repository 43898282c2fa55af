// A framework driver that builds in the shared driver utilities the way the
// product drivers do, for scenarios on emulated USB devices: at prepare
// hardware it makes the USB target device, stores the descriptors and the
// product code (from the descriptor) in the utilities' device context and
// reads the topology address. Tests then call the utilities on its device.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "driverutils/device_context.h"
#include "driverutils/options.h"
#include "platform/wdf/tests/wdf_test_driver.h"
#include "platform/wdf/usb_device.h"

namespace uu {

inline constexpr const char* kService = "qzhbulk";

struct Driver {
    wt::Log log;  // "prepare", "release", ...
    std::mutex mutex;  // the fields below
    driverutils::DriverRecord record{};
    std::vector<WDFDEVICE> devices;  // prepared, not yet released
    void reset();
};
Driver& driver();

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace uu
