// The bus driver's scenarios: a machine with qzHidFsimBus installed, the
// emulated composite controllers plugged as the function of their interface
// 0, an application process that opens the parent's interface and sends
// control codes, and the machine's event log. Every scenario ends with the
// devices unplugged, no IRP, no pool and no identifier number left.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/fsim_controller.h"
#include "platform/app/process.h"
#include "platform/app/testing/control_call.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "qzHidFsimBus/children/bus_children.h"
#include "qzHidFsimBus/device/driver_globals.h"
#include "qzHidFsimBus/device/fdo_data.h"
#include "qzHidFsimBus/lifecycle/driver_package.h"

namespace bus_scenario {

using app_testing::Bytes;
using app_testing::kUntouched;
// The service's Parameters key; setParameter writes its DWORD values here.
inline const std::string kParametersKey =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qzHidFsimBus\\Parameters";

using app_testing::Reply;
using app_testing::wordBytes;

// Owns the simulated machine, the devices plugged at each port and the handles opened through the
// one application process; TearDown then checks that nothing is left alive.
class BusScenario : public ::testing::Test {
protected:
    BusScenario() : BusScenario(kt::seeded()) {}
    explicit BusScenario(sim::MachineOptions options) : machine(std::move(options)) {}

    void SetUp() override {
        // Identifier numbers leaked by an earlier scenario fail here, before the package is
        // installed.
        ASSERT_EQ(fsimbus::HeldIdentifierNumbers(), 0u);
        ASSERT_TRUE(fsimbus::InstallBusDriverPackage(machine.pnp()));
    }

    void TearDown() override {
        // Once the scheduler has failed, handles stay open and no leak check runs.
        if (machine.scheduler().failed()) return;
        // Handles are closed and the machine settled before any device leaves, so removal does not
        // meet open handles.
        for (auto& [from, handle] : opened) (void)from->closeHandle(handle);
        opened.clear();
        machine.settle();
        // Ports a test already pulled are skipped; only devices still connected are unplugged.
        for (auto& [port, plugged] : ports) {
            if (plugged && plugged->connected()) machine.usb().unplug(plugged);
        }
        machine.settle();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
        EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0u);
    }

    std::shared_ptr<devices::FsimController> controller(devices::FsimProduct product,
                                                        devices::FsimControllerOptions options = {}) {
        return std::make_shared<devices::FsimController>(product, std::move(options));
    }

    // Plugs the controller as its interface 0's function and waits.
    WDFDEVICE plug(std::shared_ptr<devices::FsimController> model, USHORT port = 1, usb::PlugOptions options = {}) {
        // Interface 0 is forced, whatever the caller's options said.
        options.compositeInterface = 0;
        models[port] = model;
        // Replugging a port overwrites its entries in ports and models.
        ports[port] = machine.usb().plug(model, port, options);
        machine.settle();
        // Null when, after settling, no device object is attached above the PDO.
        return deviceAt(port);
    }

    void unplug(USHORT port) {
        machine.usb().unplug(ports[port]);
        machine.settle();
    }

    WDFDEVICE deviceAt(USHORT port) {
        auto plugged = ports[port];
        if (!plugged) return nullptr;
        PDEVICE_OBJECT pdo = plugged->pdo();
        if (pdo == nullptr || pdo->AttachedDevice == nullptr) return nullptr;
        // The object attached directly above the PDO is taken as the bus driver's device.
        return wdf::Device::of(pdo->AttachedDevice);
    }

    static fsimbus::PFDO_DATA fdo(WDFDEVICE device) { return fsimbus::FdoGetData(device); }

    // The children Plug and Play knows under the parent at `port`.
    std::vector<pnp::NodeInfo> children(USHORT port) {
        std::vector<pnp::NodeInfo> result;
        auto node = machine.pnp().node(ports[port]->instanceId());
        if (!node) return result;
        // Child ids that Plug and Play no longer resolves are skipped.
        for (const std::string& id : node->childIds) {
            if (auto child = machine.pnp().node(id)) result.push_back(*child);
        }
        return result;
    }

    struct Event {
        ULONG id;
        std::string text;
    };
    // Entries from index first onward, each reduced to its message id and first insertion string,
    // which is empty when there is none; pass an earlier events().size() to see only newer
    // entries.
    std::vector<Event> events(std::size_t first = 0) {
        std::vector<Event> result;
        auto entries = machine.kernel().eventLog().entries();
        for (std::size_t i = first; i < entries.size(); ++i) {
            result.push_back(Event{entries[i].messageId, entries[i].strings.empty() ? std::string() : entries[i].strings[0]});
        }
        return result;
    }
    // Searches the whole log for an entry with both the id and that exact first string.
    bool hasEvent(ULONG id, const std::string& text) {
        for (const Event& e : events()) {
            if (e.id == id && e.text == text) return true;
        }
        return false;
    }

    void setParameter(const std::string& name, ULONG value) {
        machine.kernel().registry().setDword(kParametersKey, name, value);
    }

    HANDLE open(USHORT port) {
        WDFDEVICE device = deviceAt(port);
        if (device == nullptr) return nullptr;
        std::string link;
        // Among the interfaces registered under the FDO's interface GUID, the one whose instance
        // id is this port's parent supplies the user-mode link; the last match wins.
        for (const pnp::InterfaceInfo& info : machine.pnp().interfaces().list(fdo(device)->interfaceGuid)) {
            if (info.instanceId == ports[port]->instanceId()) link = info.userLink;
        }
        // No matching interface, or a failed create, gives null.
        if (link.empty()) return nullptr;
        app::OpenResult result = process.createFile(link);
        if (!result.ok()) return nullptr;
        // Recorded so TearDown closes it.
        opened.emplace_back(&process, result.handle);
        return result.handle;
    }

    // Sends code on handle as the scenario's process, with input as the input bytes and
    // outputLength as the output size.
    Reply call(HANDLE handle, ULONG code, const Bytes& input = {}, ULONG outputLength = 0) {
        return app_testing::callControl(process, handle, code, input, outputLength);
    }

    sim::Machine machine;
    // Entries stay after unplug, so connected() tells whether a device is still present.
    std::map<USHORT, std::shared_ptr<usb::UsbDevice>> ports;
    // The model at each port, kept so tests can send packets and inject faults.
    std::map<USHORT, std::shared_ptr<devices::FsimController>> models;
    app::Process process{"flightapp"};
    // Every handle open() returned, with its owning process, for TearDown to close.
    std::vector<std::pair<app::Process*, HANDLE>> opened;
};

}  // namespace bus_scenario
