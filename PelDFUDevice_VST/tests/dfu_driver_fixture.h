// The fixture of the DFU driver's scenarios: the real driver installed on a
// machine, emulated ST bootloaders plugged as products, an application that
// opens the shared DFU interface and sends control codes, and readers of
// the driver's events and interfaces.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/lifecycle/driver_package.h"
#include "devices/dfuse_products.h"
#include "platform/app/process.h"
#include "platform/app/testing/control_call.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "platform/wdf/device.h"

namespace dfud {

using app_testing::Bytes;
using app_testing::kUntouched;
// Registry key of the driver service's Parameters. A scenario writes DWORD values here before
// plugging a chip, and they change how that chip is identified: mapFromOtpPID and mapToOtpPID make
// a record read as 0x0406 count as 0x0405.
inline const std::string kParameters =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\PelSTDFUDev\\Parameters";

using app_testing::Reply;
using app_testing::wordBytes;

// Each scenario gets one fresh machine. `ports` and `chips` are keyed alike, by root port or by
// the caller's key for a chip behind a hub. Handles opened through open() are kept in `opened` so
// that TearDown can close any the scenario left open.
class DfuDriverScenario : public ::testing::Test {
protected:
    // Installs the driver package before anything is plugged, so PnP binds the driver to every
    // chip the scenario plugs. A failed ASSERT here stops the test before its body runs.
    void SetUp() override { ASSERT_TRUE(peldfu::InstallDfuDriverPackage(machine.pnp())); }

    void TearDown() override {
        // After a scheduler failure, teardown returns at once: no handles are closed, nothing is
        // unplugged and no leak checks run.
        if (machine.scheduler().failed()) return;
        // Each handle is closed by the process that opened it, before any device is unplugged, so
        // the driver sees its files closed ahead of removal.
        for (auto& [from, handle] : opened) (void)from->closeHandle(handle);
        machine.settle();
        // Chips behind hubs are unplugged before the root ports are cleared. A port already
        // disconnected is skipped.
        for (const auto& port : behindHubs) {
            if (port->connected()) machine.usb().unplug(port);
        }
        machine.settle();
        unplugAll();
        // Once every device is gone, no IRP and no pool allocation may still be live. This checks
        // for leaks across the whole scenario.
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    // Asks the root hub what sits on each port rather than reading `ports`. It therefore also
    // removes hubs, and chips that reset and came back as new devices. It settles once, after all
    // ports are cleared.
    void unplugAll() {
        for (USHORT p = 1; p <= usb::Bus::kDefaultRootPorts; ++p) {
            if (auto plugged = machine.usb().rootHub().deviceAt(p)) machine.usb().unplug(plugged);
        }
        machine.settle();
    }

    // Replaces any earlier entry for `port`. settle() lets PnP and the driver finish, so
    // deviceAt() sees the driver's device, or null when none was created.
    WDFDEVICE plugChip(std::shared_ptr<devices::DfuSeBootloaderDevice> chip, USHORT port = 1) {
        chips[port] = chip;
        ports[port] = machine.usb().plug(chip, port);
        machine.settle();
        return deviceAt(port);
    }
    // Behind a hub, as one function of a physical device: the port is
    // remembered under `key`.
    WDFDEVICE plugBehind(usb::Hub& hub, USHORT hubPort, std::shared_ptr<devices::DfuSeBootloaderDevice> chip,
                         USHORT key) {
        chips[key] = chip;
        ports[key] = machine.usb().plug(chip, hub, hubPort);
        behindHubs.push_back(ports[key]);
        machine.settle();
        return deviceAt(key);
    }
    WDFDEVICE plugProduct(const std::string& name, USHORT port = 1) {
        const devices::DfuSeProduct* product = devices::FindDfuSeProduct(name);
        // An unknown name throws instead of returning null, so a misspelled product fails the test
        // at once.
        if (product == nullptr) throw std::invalid_argument(name);
        return plugChip(devices::MakeProductChip(*product), port);
    }
    WDFDEVICE plugProduct(const devices::DfuSeProduct& product, USHORT port = 1) {
        return plugChip(devices::MakeProductChip(product), port);
    }
    // Returns null when nothing is recorded for `port`, when it has no PDO, or when no device
    // object is attached above the PDO. Note that `ports[port]` inserts an empty entry for a key
    // never plugged.
    WDFDEVICE deviceAt(USHORT port) {
        auto plugged = ports[port];
        if (!plugged) return nullptr;
        PDEVICE_OBJECT pdo = plugged->pdo();
        if (pdo == nullptr || pdo->AttachedDevice == nullptr) return nullptr;
        return wdf::Device::of(pdo->AttachedDevice);
    }
    static peldfu::PFDO_DATA fdo(WDFDEVICE device) { return peldfu::DfuDataOf(device); }

    // A log entry reduced to its message ID and first insertion string, which is empty when the
    // entry has none. operator<< lets gtest print a mismatch as {0x..., "..."}.
    struct Event {
        ULONG id;
        std::string insertion;
        bool operator==(const Event&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Event& e) {
            return out << fmt::format("{{{:#x}, \"{}\"}}", e.id, e.insertion);
        }
    };
    // Start from an index taken earlier with eventCount() to get only the events logged after that
    // point.
    std::vector<Event> events(std::size_t first = 0) {
        std::vector<Event> result;
        auto entries = machine.kernel().eventLog().entries();
        for (std::size_t i = first; i < entries.size(); ++i) {
            result.push_back(
                Event{entries[i].messageId, entries[i].strings.empty() ? std::string() : entries[i].strings[0]});
        }
        return result;
    }
    bool hasEvent(const Event& wanted) {
        for (const Event& e : events()) {
            if (e == wanted) return true;
        }
        return false;
    }
    std::size_t eventCount() { return machine.kernel().eventLog().entries().size(); }

    std::vector<pnp::InterfaceInfo> interfaces(const GUID& guid) { return machine.pnp().interfaces().list(guid); }
    // Counts only the enabled interfaces of `guid`; disabled ones that interfaces() lists are
    // skipped.
    std::size_t enabledInterfaces(const GUID& guid) {
        std::size_t n = 0;
        for (const pnp::InterfaceInfo& info : interfaces(guid)) n += info.enabled ? 1 : 0;
        return n;
    }

    // Picks the enabled shared DFU interface whose instance ID matches the device on `port`; if
    // several match, the last one wins. `port` must already have been plugged. Returns null when
    // no such interface is enabled or when createFile fails.
    HANDLE open(USHORT port = 1, app::Process* from = nullptr) {
        app::Process& process = from != nullptr ? *from : application;
        const std::string instance = ports[port]->instanceId();
        std::string link;
        for (const pnp::InterfaceInfo& info : interfaces(peldfu::kSharedDfuInterfaceGuid)) {
            if (info.instanceId == instance && info.enabled) link = info.userLink;
        }
        if (link.empty()) return nullptr;
        app::OpenResult result = process.createFile(link);
        if (!result.ok()) return nullptr;
        opened.emplace_back(&process, result.handle);
        return result.handle;
    }
    void close(HANDLE handle, app::Process* from = nullptr) {
        app::Process& process = from != nullptr ? *from : application;
        (void)process.closeHandle(handle);
        // Dropping the pair keeps TearDown from closing the same handle a second time. The settle
        // lets the driver finish its close work.
        std::erase(opened, std::make_pair(&process, handle));
        machine.settle();
    }

    // `outputLength` is the size of the output buffer requested from the driver. `from` defaults
    // to the dfu-tool application.
    Reply call(HANDLE handle, ULONG code, const Bytes& input = {}, ULONG outputLength = 0,
               app::Process* from = nullptr) {
        app::Process& process = from != nullptr ? *from : application;
        return app_testing::callControl(process, handle, code, input, outputLength);
    }

    sim::Machine machine{kt::seeded()};
    std::map<USHORT, std::shared_ptr<usb::UsbDevice>> ports;
    std::map<USHORT, std::shared_ptr<devices::DfuSeBootloaderDevice>> chips;
    // Chips plugged behind hubs, kept so TearDown can unplug them before the root ports.
    std::vector<std::shared_ptr<usb::UsbDevice>> behindHubs;
    app::Process application{"dfu-tool"};
    std::vector<std::pair<app::Process*, HANDLE>> opened;
};

}  // namespace dfud
