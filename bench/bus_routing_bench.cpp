// The flight-sim bus driver per routed report: a yoke with both throttle
// quadrants (three units, each a child device under the system's HID stack,
// whose USB miniport keeps its interrupt reads pending) sends packets; the
// bus driver's reader orders them and its demultiplexer hands each unit its
// slice, completing that child's oldest waiting read. In the device's order
// and with every lap of four completed 0, 1, 3, 2. Items are the reports
// routed: packets times units, less the reports that found no waiting read.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "devices/fsim_controller.h"
#include "platform/machine/machine.h"
#include "platform/usb/usb_bus.h"
#include "platform/wdf/device.h"
#include "qzHidFsimBus/device/fdo_data.h"
#include "qzHidFsimBus/lifecycle/driver_package.h"

namespace {

constexpr int kPacketsPerRound = 64;
constexpr int kUnits = 3;  // the yoke and its two quadrants
// The yoke's connector status bytes: a quadrant on each.
constexpr std::size_t kConnector1 = 16;
constexpr std::size_t kConnector2 = 32;

void busRouting(benchmark::State& state, bool reorder) {
    sim::MachineOptions options;
    options.seed = 1;
    options.hidStack = true;
    options.scheduler.horizon = std::chrono::hours(24 * 365);
    sim::Machine machine(options);
    if (!fsimbus::InstallBusDriverPackage(machine.pnp())) {
        state.SkipWithError("the bus driver cannot be installed");
        return;
    }
    auto model = std::make_shared<devices::FsimController>(devices::FsimProduct::Yoke);
    model->setStatusByte(kConnector1, 0x01);
    model->setStatusByte(kConnector2, 0x03);
    usb::PlugOptions plug;
    plug.compositeInterface = 0;
    auto port = machine.usb().plug(model, 1, plug);
    machine.settle();
    PDEVICE_OBJECT pdo = port->pdo();
    if (pdo == nullptr || pdo->AttachedDevice == nullptr) {
        state.SkipWithError("the bus driver did not start");
        return;
    }
    fsimbus::PFDO_DATA fdo = fsimbus::FdoGetData(wdf::Device::of(pdo->AttachedDevice));
    // The first packet is only remembered; the next ones plug the quadrants.
    for (int i = 0; i < 3; ++i) {
        model->sendPacket();
        machine.settle();
    }
    if (reorder) machine.usb().completions().script(port->pipe(devices::HidDevice::kInterruptIn), {0, 1, 3, 2});
    const LONG missedBefore = fdo->statistics.missedChildReports;
    std::int64_t packets = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPacketsPerRound; ++i) {
            model->sendPacket();
            machine.settle();
        }
        packets += kPacketsPerRound;
    }
    const std::int64_t missed = fdo->statistics.missedChildReports - missedBefore;
    state.SetItemsProcessed(packets * kUnits - missed);
    // Totals of the run, for an instruction count per packet or report.
    state.counters["packets"] = double(packets);
    state.counters["reports"] = double(packets * kUnits - missed);
    state.counters["missed/packet"] = double(missed) / double(std::max<std::int64_t>(packets, 1));
    machine.usb().completions().unscript(port->pipe(devices::HidDevice::kInterruptIn));
    machine.usb().unplug(port);
    machine.settle();
}

void BM_BusRoutingInOrder(benchmark::State& state) { busRouting(state, false); }
void BM_BusRoutingReordered(benchmark::State& state) { busRouting(state, true); }
BENCHMARK(BM_BusRoutingInOrder)->UseRealTime();
BENCHMARK(BM_BusRoutingReordered)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
