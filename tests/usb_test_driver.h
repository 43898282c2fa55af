// A small framework driver for USB scenarios: at prepare hardware it makes
// the USB target device, selects the configuration and keeps the pipes of
// the first interface (bulk and interrupt, each way). Tests then move data
// through it synchronously, or start reads that complete later and are
// recorded here.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/wdf/device.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/request.h"
#include "platform/wdf/tests/wdf_test_driver.h"
#include "platform/wdf/usb_device.h"
#include "platform/wdf/usb_interface.h"
#include "platform/wdf/usb_pipe.h"

namespace ut {

inline constexpr const char* kService = "usbtest";

struct UsbTestDevice {
    WDFUSBDEVICE usb;
    WDFUSBPIPE bulkIn;
    WDFUSBPIPE bulkOut;
    WDFUSBPIPE interruptIn;
    WDFUSBPIPE interruptOut;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(UsbTestDevice, usbTestDevice)

// A read started with startRead, as it came back.
struct FinishedRead {
    NTSTATUS status;
    USBD_STATUS usbdStatus;
    std::size_t length;
    std::vector<UCHAR> data;
};

struct Driver {
    wt::Log log;  // "prepare", "release", ...
    std::mutex mutex;  // the fields below
    std::vector<WDFDEVICE> devices;         // prepared and not yet released
    std::vector<NTSTATUS> prepareStatuses;  // each prepare's result
    std::vector<FinishedRead> reads;
    void reset();
};
Driver& driver();

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// Starts an asynchronous read of `length` bytes on `pipe`; it lands in
// driver().reads when it completes.
NTSTATUS startRead(WDFUSBPIPE pipe, std::size_t length);

}  // namespace ut
