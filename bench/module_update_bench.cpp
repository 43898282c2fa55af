// The display module's firmware update end to end, as the lab's updater
// drives it: a module controller (the demo's product) updated with the
// demo's module file, through the controller's UART bridge and the
// module's loader. Reported per update: the virtual time it took, its lower
// bound and the ratio; the parts of the bound; the benchmark's own time is
// the real CPU time of an update.
//
// The lower bound. Everything the update says to the module crosses its
// UART one byte after the other, each byte ten bit times at the baud of the
// moment, and the module answers each command a turnaround after its last
// byte: the device adds up that busy time itself (uartBusyTime). The USB
// side adds nothing the UART does not hide: a 64-byte packet takes 60 us at
// full speed, its 63 UART bytes 5.5 ms at 115200 baud (the emulated bridge
// hands packets on at once). The module's serial flash programs and erases
// in no time of its own in the emulator. Then the pauses the driver keeps
// whatever the module does:
//   - each connection to the loader: the reset pulse's settling time
//     (postResetDelayMs of the product's module record) and the base delay
//     (baseDelayMs) before and after the switch to the update's baud;
//   - each written block (0x45), the firmware's and the store's alike: the
//     pause after the block (10 ms: the update's writeBlockWaitDelay
//     default, and the version tag's postWriteDelayMs);
//   - the store read before the version tag is written: 100 ms after it
//     (the tag write's readSuccessDelayMs);
//   - each disconnection: 250 ms before and after the loader line drops.
// Connections and disconnections are counted from the bridge requests that
// raise and drop the loader line, blocks from the commands the module
// heard, so a retry would be counted with its own pauses.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench/lab_bench_session.h"
#include "devices/display_module_device.h"
#include "tools/lab/demo_firmware.h"
#include "tools/lab/emulated_products.h"
#include "tools/lab/firmware_update_run.h"
#include "tools/lab/profile_records.h"

namespace {

using devices::DisplayModuleDevice;

// The driver's pauses (see the top).
constexpr double kBlockPauseMs = 10;
constexpr double kStoreReadPauseMs = 100;
constexpr double kDisconnectSettleMs = 250;

struct Pauses {
    std::uint64_t connects = 0;
    std::uint64_t disconnects = 0;
    std::uint64_t blocks = 0;
    std::uint64_t storeReads = 0;
};

Pauses countPauses(const DisplayModuleDevice& model) {
    Pauses pauses;
    for (const devices::RecordedTransfer& transfer : model.transfers()) {
        const USB_SETUP_PACKET& setup = transfer.transfer.setup;
        if (transfer.transfer.type != usb::EndpointType::Control ||
            setup.bRequest != devices::bridge_request::kLoaderLine) {
            continue;
        }
        if (setup.wValue == devices::kBridgeLineAsserted) ++pauses.connects;
        else ++pauses.disconnects;
    }
    const std::vector<UCHAR> codes = model.moduleCommandCodes();
    pauses.blocks = std::uint64_t(std::count(codes.begin(), codes.end(), devices::module_command::kWrite));
    // A store read is a run of 0x46 reads.
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == devices::module_command::kRead && (i == 0 || codes[i - 1] != devices::module_command::kRead))
            ++pauses.storeReads;
    }
    return pauses;
}

void moduleUpdate(benchmark::State& state) {
    const bench::LabBenchFolder folder("module-update");
    lab::LabSession session(folder.options(), "bench");
    lab::PluggedDevice& device = session.plug(lab::resolveProduct(std::to_string(lab::kDemoModuleCode)), std::nullopt);
    auto model = std::dynamic_pointer_cast<DisplayModuleDevice>(device.model);
    if (model == nullptr) {
        state.SkipWithError("the demo's module product is not a module controller");
        return;
    }
    const lab::ProfileRecords profile(device.record.productCode, model->deviceDescriptor(), 64, 64);
    const BT_MODULE_CAPS& caps = profile.module();
    const double connectPauseMs = double(caps.postResetDelayMs) + 2.0 * caps.baseDelayMs;

    double virtualMs = 0, uartMs = 0, pausesMs = 0;
    std::uint64_t failures = 0, blocks = 0, answers = 0, programmed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<UCHAR> file = lab::demoFirmwareFor(device);
        model->clearRecord();
        model->clearModuleRecord();
        const sim::Duration uartBefore = model->uartBusyTime();
        const std::uint64_t answersBefore = model->moduleAnswers();
        state.ResumeTiming();
        const lab::UpdateRun run = lab::runFirmwareUpdate(session, device, file, "module.fw",
                                                          std::chrono::milliseconds(100), [](const lab::UpdateProgress&) {});
        state.PauseTiming();
        if (!run.succeeded()) ++failures;
        const Pauses pauses = countPauses(*model);
        virtualMs += bench::milliseconds(run.last.elapsed);
        uartMs += bench::milliseconds(model->uartBusyTime() - uartBefore);
        pausesMs += double(pauses.connects) * connectPauseMs + double(pauses.blocks) * kBlockPauseMs +
                    double(pauses.storeReads) * kStoreReadPauseMs + double(pauses.disconnects) * 2 * kDisconnectSettleMs;
        blocks += pauses.blocks;
        answers += model->moduleAnswers() - answersBefore;
        programmed += run.last.toProgram;
        state.ResumeTiming();
    }
    if (failures != 0) state.SkipWithError(fmt::format("{} updates failed", failures).c_str());
    const double updates = double(state.iterations());
    state.counters["virtual_ms"] = virtualMs / updates;
    state.counters["lower_bound_ms"] = (uartMs + pausesMs) / updates;
    state.counters["ratio"] = virtualMs / (uartMs + pausesMs);
    state.counters["uart_ms"] = uartMs / updates;
    state.counters["pauses_ms"] = pausesMs / updates;
    state.counters["blocks_written"] = double(blocks) / updates;
    state.counters["module_answers"] = double(answers) / updates;
    state.counters["bytes_programmed"] = double(programmed) / updates;
}

BENCHMARK(moduleUpdate)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

}  // namespace
