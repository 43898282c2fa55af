// A second-family memory image end to end, per image: the emulated
// controller streams 128 KB in 4096 packets paced in virtual time, the bus
// completes the reads, the reader captures them and ReadLumoDeviceMemorySpace
// puts them in place and checks them. Argument 1 lets the idle completion and
// deferred-routine threads lend their work to the thread that advances the
// clock (the machine's default), 0 hands every wake to its own thread. The
// counters: how many times faster than the bus the machine plays the
// stream, the real time per packet and the real thread switches per packet.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "devices/second_family_device.h"
#include "kx7bulk/memory/memory_image_read.h"
#include "kx7bulk/tests/bulk_test_driver.h"
#include "platform/kernel/pool_api.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/sim/lent_work.h"
#include "platform/usb/usb_bus.h"

namespace {

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void BM_StreamedImage128K(benchmark::State& state) {
    sim::MachineOptions options;
    options.seed = 1;
    options.scheduler.horizon = std::chrono::hours(24 * 365);
    sim::Machine machine(options);
    sim::setLendIdleDaemons(machine.scheduler(), state.range(0) != 0);
    bt::reset();
    // Code 6: 128 KB in 32-byte packets, 24-bit addresses.
    auto& s = bt::settings();
    s.capsProductCode = 6;
    s.configuration.productCode = 6;
    s.configuration.answerLength = 64;
    s.configuration.captureEnabled = TRUE;
    s.configuration.captureId[2] = 3;
    s.configuration.captureId[4] = 5;
    s.capabilities = {};
    s.capabilities.vendorRequestProtocol = TRUE;
    machine.pnp().registerService(bt::kService, &bt::driverEntry);
    pnp::Binding binding;
    binding.id = "USB\\VID_1209&PID_0001";
    binding.service = bt::kService;
    machine.pnp().addBinding(binding);
    devices::SecondFamilyOptions deviceOptions;
    deviceOptions.captureId = 3;
    deviceOptions.echoPayloadLength = 0x20;
    deviceOptions.addressByteAfterPayload = true;
    deviceOptions.streamedMemory = {{0, devices::AddressRange{0, 0x1FFFF}}};
    auto model = std::make_shared<devices::SecondFamilyDevice>(deviceOptions);
    auto port = machine.usb().plug(model, 1);
    machine.settle();
    WDFDEVICE device = bt::lastDevice();
    std::int64_t images = 0;
    const sim::Time virtualStart = machine.now();
    const std::uint64_t handOversStart = sim::handOvers(machine.scheduler());
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        PUCHAR image = nullptr;
        ULONG size = 0;
        const NTSTATUS status = kx7bulk::ReadLumoDeviceMemorySpace(device, 0, FALSE, FALSE, &image, &size, nullptr,
                                                                   nullptr);
        if (!NT_SUCCESS(status) || size != 0x20000) {
            state.SkipWithError(fmt::format("read {:#x}, size {:#x}", ULONG(status), size).c_str());
            break;
        }
        ExFreePoolWithTag(image, kx7bulk::kMemoryImageTag);
        ++images;
    }
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double virtualSeconds = std::chrono::duration<double>(machine.now() - virtualStart).count();
    const double packets = double(std::max<std::int64_t>(images, 1) * 4096);
    const double cpuSeconds = processCpuSeconds() - cpuStart;
    state.counters["virtual_per_wall"] = wallSeconds > 0 ? virtualSeconds / wallSeconds : 0;
    // The same on the CPU time of every thread of the process: what the
    // ratio is on a machine whose cores are not shared with other work.
    state.counters["virtual_per_cpu"] = cpuSeconds > 0 ? virtualSeconds / cpuSeconds : 0;
    state.counters["cpu_us_per_packet"] = cpuSeconds * 1e6 / packets;
    state.counters["wall_us_per_packet"] = wallSeconds * 1e6 / packets;
    state.counters["handovers_per_packet"] = double(sim::handOvers(machine.scheduler()) - handOversStart) / packets;
    state.SetItemsProcessed(images * 4096);
    state.SetBytesProcessed(images * 0x20000);
    machine.usb().unplug(port);
    machine.settle();
}
BENCHMARK(BM_StreamedImage128K)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
