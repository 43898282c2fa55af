// The continuous reader end to end, per delivered packet: an emulated device
// streams packets, the bus completes the reads, the reader orders them and
// delivers them through the bulk driver's path (hook, capture, answer,
// pending reads), in the device's order and with every lap of four
// completed as 0, 1, 3, 2.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "devices/generic_bulk_device.h"
#include "kx7bulk/tests/bulk_test_driver.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"

namespace {

constexpr int kPacketsPerRound = 64;

void readerDelivery(benchmark::State& state, bool reorder) {
    sim::MachineOptions options;
    options.seed = 1;
    options.scheduler.horizon = std::chrono::hours(24 * 365);
    sim::Machine machine(options);
    bt::reset();
    machine.pnp().registerService(bt::kService, &bt::driverEntry);
    pnp::Binding binding;
    binding.id = "USB\\VID_1209&PID_0001";
    binding.service = bt::kService;
    machine.pnp().addBinding(binding);
    devices::GenericBulkOptions deviceOptions;
    deviceOptions.bcdUSB = 0x0110;
    auto model = std::make_shared<devices::GenericBulkDevice>(deviceOptions);
    auto port = machine.usb().plug(model, 1);
    machine.settle();
    if (reorder) machine.usb().completions().script(port->pipe(devices::GenericBulkDevice::kBulkIn), {0, 1, 3, 2});
    std::vector<UCHAR> packet(12, 0x5A);
    std::size_t delivered = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPacketsPerRound; ++i) model->queueIn(devices::GenericBulkDevice::kBulkIn, packet);
        machine.settle();
        std::lock_guard lk(bt::recorded().mutex);
        delivered += bt::recorded().packets.size();
        bt::recorded().packets.clear();
    }
    if (delivered != std::size_t(state.iterations()) * kPacketsPerRound) {
        state.SkipWithError(fmt::format("{} packets delivered of {}", delivered,
                                        state.iterations() * kPacketsPerRound).c_str());
    }
    state.SetItemsProcessed(std::int64_t(delivered));
    // The run's total, for an instruction count per packet.
    state.counters["packets"] = double(delivered);
    machine.usb().completions().unscript(port->pipe(devices::GenericBulkDevice::kBulkIn));
    machine.usb().unplug(port);
    machine.settle();
}

void BM_ReaderDeliveryInOrder(benchmark::State& state) { readerDelivery(state, false); }
void BM_ReaderDeliveryReordered(benchmark::State& state) { readerDelivery(state, true); }
BENCHMARK(BM_ReaderDeliveryInOrder)->UseRealTime();
BENCHMARK(BM_ReaderDeliveryReordered)->UseRealTime();

}  // namespace
