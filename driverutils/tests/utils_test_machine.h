// A machine for the utilities' tests: a small framework driver ("utilstest")
// that attaches the utilities' device context to its device the way the
// product drivers do, over a small fake USB device below it (the WDM lower
// filter "fakeusb", which answers the USB stack's internal requests as the
// test sets them up). Each test plugs one device node and ends with it
// unplugged, both drivers unloaded, and no IRP and no pool left.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driverutils/device_context.h"
#include "platform/app/process.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/urb.h"

namespace ut {

inline const GUID kTestInterface = core::guidLiteral("{3F2A7C10-8B44-4D6E-9C21-5A7B0E3D9F14}");

// Parks the request in the device's manual notification queue.
inline constexpr ULONG IOCTL_TEST_PARK_NOTIFICATION =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x910, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What the fake USB device answers and what it saw. Guarded by `mutex`;
// tests set it before sending and read it after.
struct FakeUsb {
    std::mutex mutex;

    // Answers to IOCTL_INTERNAL_USB_SUBMIT_URB.
    NTSTATUS irpStatus = STATUS_SUCCESS;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
    bool pend = false;          // complete later from the work queue (STATUS_PENDING first)
    bool neverComplete = false; // held until cancelled
    std::vector<UCHAR> inData;  // what an IN transfer delivers (at most the buffer's length)
    std::optional<ULONG> reportedLength;  // overrides the transfer length reported back
    // Descriptors by (type << 8 | index); an absent one stalls.
    std::map<USHORT, std::vector<UCHAR>> descriptors;

    USB_TOPOLOGY_ADDRESS topology{};
    NTSTATUS queryInterfaceStatus = STATUS_SUCCESS;

    // What arrived.
    struct Urb {
        USHORT function = 0;
        ULONG flags = 0;
        ULONG length = 0;
        bool hadMdl = false;
        UCHAR request = 0;
        USHORT value = 0;
        USHORT index = 0;
        UCHAR descriptorType = 0;
        UCHAR descriptorIndex = 0;
        USHORT languageId = 0;
        std::vector<UCHAR> outData;  // an OUT transfer's bytes
    };
    std::vector<Urb> urbs;
    std::vector<ULONG> controlCodes;  // every internal control code, in order
    int resets = 0;
    int cycles = 0;
    int interfaceReferences = 0;
    int interfaceDereferences = 0;
    int cancelled = 0;
    PVOID busContext = reinterpret_cast<PVOID>(0x5B5B);

    void reset();
};
FakeUsb& fakeUsb();

// The test driver's knobs and record.
struct TestDriver {
    const driverutils::Options* options = &driverutils::kBulkDriverOptions;
    driverutils::DriverRecord record{};
    WDFDEVICE device = nullptr;
    WDFQUEUE notificationQueue = nullptr;
    std::mutex mutex;
    std::vector<WDFFILEOBJECT> files;  // in the order they were opened
    void reset();
};
TestDriver& testDriver();

NTSTATUS utilsTestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS fakeUsbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

inline const std::string kDefaultInstance = "USB\\VID_3A9C&PID_B10A\\6&2c4e0bd5&0&2";

class UtilsDeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a device with this instance ID; the driver uses `options`.
    void plug(const std::string& instanceId = kDefaultInstance,
              const driverutils::Options& options = driverutils::kBulkDriverOptions);
    void unplug();

    WDFDEVICE device() const { return testDriver().device; }
    PUTILS_DEVICE_CONTEXT context() const { return driverutils::ContextOf(device()); }
    PDEVICE_OBJECT pdo() const;
    km::Pool& pool() { return machine.kernel().pool(); }
    km::Registry& registry() { return machine.kernel().registry(); }

    // Runs `body` as the driver's own code would: charged to the device.
    void asDriver(const std::function<void()>& body);

    // The service's parameters key path.
    static std::string parametersKey();

    sim::Machine machine{kt::seeded()};
    std::string instanceId_;
    bool plugged_ = false;
};

}  // namespace ut
