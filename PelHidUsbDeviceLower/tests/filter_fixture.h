// The filter's scenarios: a machine with the filter installed as the lower
// filter of a small framework function driver ("usbtest", which selects the
// configuration at start and reads the interrupt pipe on request, as the
// HID stack does), over an emulated HID controller that answers the
// filter's feature reports and vendor requests as the test sets them up.
// Every scenario ends with the devices unplugged and no IRP and no pool left.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PelHidUsbDeviceLower/device/filter_context.h"
#include "PelHidUsbDeviceLower/lifecycle/driver_package.h"
#include "devices/usb_device.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "platform/wdf/usb_device.h"
#include "tests/usb_test_driver.h"

namespace filter_scenario {

inline const std::string kParametersKey =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\PelHidUsbDevLowerKVS\\Parameters";

struct ControllerSetup {
    USHORT productId = 0xB371;
    USHORT bcdDevice = 0x0100;
    USHORT bcdUSB = 0x0200;
    std::u16string manufacturer = u"Orvane";
    std::u16string product = u"Test Stick";
    std::u16string serial = u"12345678";
    bool outEndpoint = true;    // interrupt OUT 0x02 besides interrupt IN 0x81
    bool thirdEndpoint = false; // interrupt IN 0x83 as well
};

// An emulated HID controller: feature reports by report ID (GET_REPORT
// answers them, absent ones stall), vendor requests 0x52 (the hidden read),
// 0x56 (wheel version), 0x49 (wheel type), 0x53 (set wheel type).
class HidController : public devices::UsbDevice {
public:
    explicit HidController(const ControllerSetup& setup) : devices::UsbDevice(describe(setup)) {
        handle(devices::RequestType::Class, devices::Recipient::Interface, 0x01, [this](const usb::Transfer& t) {
            std::lock_guard lk(mutex_);
            auto it = features.find(UCHAR(t.setup.wValue & 0xFF));
            if ((t.setup.wValue >> 8) != 3 || it == features.end()) return devices::Reply::stall();
            return devices::Reply::data(it->second);
        });
        handle(devices::RequestType::Vendor, devices::Recipient::Device, 0x52, [this](const usb::Transfer& t) {
            std::lock_guard lk(mutex_);
            vendorReadSetups.push_back(t.setup);
            if (!vendorReadAnswer) return devices::Reply::stall();
            return devices::Reply::data(*vendorReadAnswer);
        });
        handle(devices::RequestType::Vendor, devices::Recipient::Device, 0x56, [this](const usb::Transfer&) {
            std::lock_guard lk(mutex_);
            if (!wheelVersion) return devices::Reply::stall();
            return devices::Reply::data(*wheelVersion);
        });
        handle(devices::RequestType::Vendor, devices::Recipient::Device, 0x49, [this](const usb::Transfer&) {
            std::lock_guard lk(mutex_);
            ++wheelTypeQueries;
            if (!wheelType || wheelTypeQueries <= wheelTypeFailures) return devices::Reply::stall();
            return devices::Reply::data(*wheelType);
        });
        handle(devices::RequestType::Vendor, devices::Recipient::Device, 0x53, [this](const usb::Transfer& t) {
            std::lock_guard lk(mutex_);
            typesSet.push_back(t.setup.wValue);
            return devices::Reply::ok();
        });
    }

    static devices::DeviceDescription describe(const ControllerSetup& setup) {
        devices::DeviceIdentity identity;
        identity.idVendor = 0x3A9C;
        identity.idProduct = setup.productId;
        identity.bcdDevice = setup.bcdDevice;
        identity.bcdUSB = setup.bcdUSB;
        identity.iManufacturer = setup.manufacturer.empty() ? 0 : 1;
        identity.iProduct = setup.product.empty() ? 0 : 2;
        identity.iSerialNumber = setup.serial.empty() ? 0 : 3;
        devices::DeviceDescription d;
        d.device = devices::makeDeviceDescriptor(identity);
        if (!setup.manufacturer.empty()) d.strings[1] = setup.manufacturer;
        if (!setup.product.empty()) d.strings[2] = setup.product;
        if (!setup.serial.empty()) d.strings[3] = setup.serial;
        if (setup.bcdUSB >= 0x0200) d.qualifier = devices::makeQualifier(d.device);
        devices::AlternateSettingDescription hid;
        hid.interfaceClass = 3;
        hid.endpoints.push_back({0x81, usb::EndpointType::Interrupt, 64, 1, {}});
        if (setup.outEndpoint) hid.endpoints.push_back({0x02, usb::EndpointType::Interrupt, 64, 1, {}});
        if (setup.thirdEndpoint) hid.endpoints.push_back({0x83, usb::EndpointType::Interrupt, 64, 1, {}});
        d.configuration.interfaces.push_back({0, {hid}});
        return d;
    }

    // Guarded by mutex_ while the device runs; set them before the plug or
    // through the setters.
    std::map<UCHAR, std::vector<UCHAR>> features;
    std::optional<std::vector<UCHAR>> vendorReadAnswer;
    std::optional<std::vector<UCHAR>> wheelVersion;
    std::optional<std::vector<UCHAR>> wheelType;
    std::vector<USB_SETUP_PACKET> vendorReadSetups;
    std::vector<USHORT> typesSet;
    int wheelTypeQueries = 0;
    int wheelTypeFailures = 0;  // the first queries stall

    void setFeature(UCHAR id, std::vector<UCHAR> bytes) {
        std::lock_guard lk(mutex_);
        features[id] = std::move(bytes);
    }
    void clearFeatures() {
        std::lock_guard lk(mutex_);
        features.clear();
    }
    void setVendorReadAnswer(std::vector<UCHAR> bytes) {
        std::lock_guard lk(mutex_);
        vendorReadAnswer = std::move(bytes);
    }
    void setWheelVersion(std::optional<std::vector<UCHAR>> bytes) {
        std::lock_guard lk(mutex_);
        wheelVersion = std::move(bytes);
    }
    std::vector<USB_SETUP_PACKET> vendorReads() {
        std::lock_guard lk(mutex_);
        return vendorReadSetups;
    }

private:
    std::mutex mutex_;
};

// A 64-byte identification report with the fields the filter reads.
inline std::vector<UCHAR> identificationReport(UCHAR reportId, std::vector<std::pair<int, UCHAR>> bytes) {
    std::vector<UCHAR> report(64, 0);
    report[0] = reportId;
    for (auto [at, value] : bytes) report[at] = value;
    return report;
}

class FilterScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ut::driver().reset();
        ASSERT_TRUE(machine.pnp().registerService(ut::kService, &ut::driverEntry));
        ASSERT_TRUE(pelhid::InstallHidFilterDriverPackage(machine.pnp(), ut::kService));
        machine.kernel().registry().createKey(kParametersKey);
    }

    void TearDown() override {
        if (machine.scheduler().failed()) return;
        unplug();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    void setParameter(std::string_view name, ULONG value) {
        ASSERT_EQ(machine.kernel().registry().setDword(kParametersKey, name, value), STATUS_SUCCESS);
    }

    // Plugs the controller into root port 1 and lets the stack start. The
    // filter device, or null when none was attached.
    WDFDEVICE plug(std::shared_ptr<HidController> model, usb::PlugOptions options = {}) {
        controller = model;
        port = machine.usb().plug(model, 1, std::move(options));
        machine.settle();
        startStatus = port->operation() ? port->operation()->status() : STATUS_PENDING;
        return filterDevice();
    }

    void unplug() {
        if (port) machine.usb().unplug(port);
        port.reset();
        machine.settle();
    }

    WDFDEVICE filterDevice() const {
        if (!port) return nullptr;
        PDEVICE_OBJECT pdo = port->pdo();
        if (pdo == nullptr || pdo->AttachedDevice == nullptr) return nullptr;
        PDEVICE_OBJECT filter = pdo->AttachedDevice;
        if (filter->DriverObject == nullptr) return nullptr;
        return wdf::Device::of(filter);
    }
    pelhid::PDEVICE_EXTENSION extension() const { return pelhid::FilterGetData(filterDevice()); }
    DEVICE_CAPS2& caps() const { return extension()->caps; }

    // The function driver's device (above the filter), null when it did not start.
    WDFDEVICE upperDevice() const {
        std::lock_guard lk(ut::driver().mutex);
        return ut::driver().devices.empty() ? nullptr : ut::driver().devices.back();
    }
    ut::UsbTestDevice* upper() const { return ut::usbTestDevice(upperDevice()); }

    static LONG flag(volatile LONG* value) { return InterlockedCompareExchange(value, 0, 0); }

    std::uint64_t capsAt(unsigned offset, unsigned width) const {
        std::uint64_t value = 0;
        std::memcpy(&value, reinterpret_cast<const unsigned char*>(&caps()) + offset, width);
        return value;
    }

    // Enabled device interfaces of a class.
    std::size_t interfacesOf(const GUID& guid) { return machine.pnp().interfaces().list(guid).size(); }

    sim::Machine machine{kt::seeded()};
    std::shared_ptr<usb::UsbDevice> port;
    std::shared_ptr<HidController> controller;
    NTSTATUS startStatus = STATUS_PENDING;
};

}  // namespace filter_scenario
