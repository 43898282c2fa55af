// The fixture of the device lifecycle's scenarios: a machine with qzhbulk
// installed for every product of its table, emulated controllers made from
// the device catalogue (a classic-bootloader controller or a second-family
// one, as the product is), and what the scenarios read back: the device's
// events, flags, records, registry keys and interfaces. Every scenario ends
// with the devices unplugged and no IRP and no pool left.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/classic_bootloader_device.h"
#include "devices/product_catalogue.h"
#include "devices/second_family_device.h"
#include "driverutils/device_context.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/lifecycle/driver_package.h"
#include "kx7bulk/identity/product_table.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"

namespace lifecycle_scenario {

inline constexpr const char* kServiceKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qzhbulk";
inline const std::string kParametersKey = std::string(kServiceKey) + "\\Parameters";
inline constexpr UCHAR kClassicBootloaderFrame = devices::ClassicBootloaderDevice::kEnter;
inline constexpr USHORT kVersionRegister = 0x27FC;
inline constexpr USHORT kClassicSerialAddress = 0x8003;
// The flags of a started device.
inline constexpr LONG kStartedFlags =
    kx7bulk::FDO_FLAG_DEVICE_REACHABLE | kx7bulk::FDO_FLAG_HARDWARE_PREPARED | kx7bulk::FDO_FLAG_IO_ACCEPTED;

// How an emulated controller answers at start.
struct ControllerSetup {
    USHORT productId = 0;
    std::u16string serialString = u"A1B2C3D4E5";
    // The catalogue's controllers have neither; empty leaves them out.
    std::u16string manufacturerString;
    std::u16string productString;
    ULONG classicSerial = 0x00C0FFEE;      // in the classic controllers' EEPROM
    USHORT bootloaderPid = 0x1234;         // in the classic bootloader-version answer
    USHORT streamedBootloaderVersion = 9;  // products that stream it (code 6)
    ULONG companionAnswer = 0;             // the DFU ROM companion request (code 24)
    std::optional<USHORT> bulkModeAnswer;  // the mode a bulk-mode product reports
    // The display-module products' feature report 0xF2: firmware word and
    // flags byte (bit 0 set: no module).
    USHORT moduleReportVersion = 0x0150;
    UCHAR moduleReportFlags = 0;
};

inline const devices::ProductDeviceFacts& factsFor(USHORT productId) {
    const devices::ProductDeviceFacts* facts = devices::FindProductDevice(productId);
    if (facts == nullptr) throw std::invalid_argument("no such product in the catalogue");
    return *facts;
}

// The controller a product is: the classic bootloader for the products
// that speak bulk frames, the second family for the others.
inline std::shared_ptr<devices::GenericBulkDevice> makeController(const ControllerSetup& setup) {
    const devices::ProductDeviceFacts& facts = factsFor(setup.productId);
    devices::GenericBulkOptions bus = devices::GenericOptionsFor(facts);
    bus.serial = setup.serialString;
    bus.manufacturer = setup.manufacturerString;
    bus.product = setup.productString;
    if (facts.echoPayloadLength == 0) {
        devices::ClassicBootloaderOptions options;
        options.bus = bus;
        options.answerLength = setup.productId == 0x0403 ? 0x24 : 0x0C;
        options.bootloaderPid = setup.bootloaderPid;
        auto device = std::make_shared<devices::ClassicBootloaderDevice>(options);
        const ULONG serial = setup.classicSerial;
        const UCHAR bytes[4] = {UCHAR(serial), UCHAR(serial >> 8), UCHAR(serial >> 16), UCHAR(serial >> 24)};
        device->poke(kClassicSerialAddress, bytes);
        return device;
    }
    devices::SecondFamilyOptions options;
    options.bus = bus;
    options.captureId = facts.answerPacketId;
    options.streamLength32 = facts.echoPayloadOffset == 8;
    options.echoPayloadLength = facts.echoPayloadLength;
    options.unlockAnswer = facts.unlockAnswer.value_or(0);
    options.companionIds = setup.companionAnswer;
    options.bulkModeAnswer = setup.bulkModeAnswer;
    options.firmwareVersions = {0x0203, 0x0304};
    options.bootloaderVersions = {0x0102, 0x0105};
    options.registers[kVersionRegister] = setup.streamedBootloaderVersion;
    auto device = std::make_shared<devices::SecondFamilyDevice>(options);
    const UCHAR flags = setup.moduleReportFlags;
    const USHORT version = setup.moduleReportVersion;
    device->handle(devices::RequestType::Class, devices::Recipient::Interface, 0x01,
                   [flags, version](const usb::Transfer& transfer) {
                       if (transfer.setup.wValue != 0x03F2) return devices::Reply::stall();
                       std::vector<UCHAR> report(64, 0);
                       report[0] = 0xF2;
                       report[6] = UCHAR(version);
                       report[7] = UCHAR(version >> 8);
                       report[19] = flags;
                       return devices::Reply::data(report);
                   });
    return device;
}

class LifecycleScenario : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kx7bulk::InstallBulkDriverPackage(machine.pnp())); }

    void TearDown() override {
        if (machine.scheduler().failed()) return;
        unplugAll();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    void unplugAll() {
        for (USHORT p = 1; p <= usb::Bus::kDefaultRootPorts; ++p) {
            if (auto plugged = machine.usb().rootHub().deviceAt(p)) machine.usb().unplug(plugged);
        }
        machine.settle();
    }

    // Plugs the model into `port` and waits until its start has finished;
    // the framework device while it is there (null when the start failed).
    WDFDEVICE plug(std::shared_ptr<devices::GenericBulkDevice> model, USHORT portNumber = 1,
                   usb::PlugOptions options = {}) {
        auto plugged = machine.usb().plug(model, portNumber, std::move(options));
        ports[portNumber] = plugged;
        machine.settle();
        lastStatus = plugged->operation() ? plugged->operation()->status() : STATUS_PENDING;
        return deviceAt(portNumber);
    }

    WDFDEVICE deviceAt(USHORT portNumber) {
        auto plugged = ports[portNumber];
        if (!plugged) return nullptr;
        PDEVICE_OBJECT pdo = plugged->pdo();
        if (pdo == nullptr || pdo->AttachedDevice == nullptr) return nullptr;
        return wdf::Device::of(pdo->AttachedDevice);
    }

    std::string instanceAt(USHORT portNumber) { return ports[portNumber]->instanceId(); }

    static kx7bulk::PFDO_DATA fdo(WDFDEVICE device) { return kx7bulk::FdoGetData(device); }
    static LONG flags(WDFDEVICE device) { return InterlockedCompareExchange(&fdo(device)->flags, 0, 0); }

    // The rendered texts of the driver's entries, oldest first, from
    // `first` on.
    std::vector<std::string> eventTexts(std::size_t first = 0) {
        std::vector<std::string> texts;
        auto entries = machine.kernel().eventLog().entries();
        for (std::size_t i = first; i < entries.size(); ++i) texts.push_back(entries[i].text);
        return texts;
    }
    // The entries as (message ID, insertion string), oldest first.
    struct Event {
        ULONG id;
        std::string insertion;
        bool operator==(const Event&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Event& e) {
            return out << fmt::format("{{{:#x}, \"{}\"}}", e.id, e.insertion);
        }
    };
    std::vector<Event> events(std::size_t first = 0) {
        std::vector<Event> result;
        auto entries = machine.kernel().eventLog().entries();
        for (std::size_t i = first; i < entries.size(); ++i)
            result.push_back(Event{entries[i].messageId, entries[i].strings.empty() ? std::string() : entries[i].strings[0]});
        return result;
    }
    std::vector<ULONG> eventIds(std::size_t first = 0) {
        std::vector<ULONG> ids;
        auto entries = machine.kernel().eventLog().entries();
        for (std::size_t i = first; i < entries.size(); ++i) ids.push_back(entries[i].messageId);
        return ids;
    }
    std::size_t eventCount() { return machine.kernel().eventLog().entries().size(); }
    // The major function code of each entry from `first` on; the driver's
    // entries name no IRP, so each is 0.
    std::vector<int> majorFunctions(std::size_t first = 0) {
        std::vector<int> codes;
        auto entries = machine.kernel().eventLog().entries();
        for (std::size_t i = first; i < entries.size(); ++i) codes.push_back(entries[i].majorFunctionCode);
        return codes;
    }

    std::vector<pnp::InterfaceInfo> interfaces(const GUID& guid) { return machine.pnp().interfaces().list(guid); }

    NTSTATUS finish(const pnp::OperationPtr& operation) {
        machine.settle();
        return operation->finished() ? operation->status() : STATUS_PENDING;
    }

    sim::Machine machine{kt::seeded()};
    std::map<USHORT, std::shared_ptr<usb::UsbDevice>> ports;
    NTSTATUS lastStatus = STATUS_PENDING;
};

}  // namespace lifecycle_scenario
