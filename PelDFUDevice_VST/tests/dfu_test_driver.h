// A framework driver that carries the DFU layers the way the DFU driver
// will: at prepare hardware it makes the USB target, stores the descriptors
// in the utilities' context, selects the configuration, finds the DFU
// interface and functional descriptors, fills FDO_DATA with the test's
// settings and discovers the segments; then it runs the test's one-shot
// preparation step (on the Plug and Play thread, as the driver's own
// preparation does, so a chip that resets meanwhile is removed only after
// it). Tests then call the layers on its device.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "driverutils/device_context.h"
#include "platform/wdf/device.h"

namespace dfut {

inline constexpr const char* kService = "PelSTDFUDev";
inline constexpr ULONG kBootloaderProductCode = 24;

struct Settings {
    ULONG busyWaitIterations = peldfu::kDefaultBusyWaitIterations;
    ULONG readUnProtectIfReadProtected = 0;
    ULONG testReadProtectWithFlashAlso = 0;
    ULONG bootloaderCommandNoPollWait = 0;
    ULONG optionByteWritesAllowed = 0;
    bool discoverSegments = true;
    // Run once, at the end of the next prepare.
    std::function<void(WDFDEVICE)> prepareStep;
};

struct Driver {
    std::mutex mutex;  // the fields below
    driverutils::DriverRecord record{};
    Settings settings;
    std::vector<WDFDEVICE> devices;  // prepared, not yet released
    size_t prepares = 0;
    void reset();
};
Driver& driver();

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace dfut
