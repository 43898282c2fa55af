// The classic firmware update end to end, as the lab's updater drives it:
// a classic controller (product 1) updated with the demo's file (the open
// family's image, padded by the driver to the whole application area).
// Reported per update: the virtual time it took and its lower bound, and
// the ratio of the two; the benchmark's own time is the real CPU time.
//
// The lower bound, from the emulated device's own timing: every frame the
// update sends (the write frames, and the entry, version, checksum and exit
// frames around them; each frame is the whole bulk buffer, as the package
// sends it) at its bus time on the device's bulk OUT pipe, plus the memory
// work the frames cause (rows erased and write blocks programmed, and the
// checksum's EEPROM bytes, at the device's own times). The bootloader reads no frame
// while it programs, so nothing overlaps: bus and flash add up. The answers
// on bulk IN are counted apart (answers_bus_ms): the emulated bus delivers
// an answer the moment the device has it, so they are not in the bound.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "bench/lab_bench_session.h"
#include "devices/classic_bootloader_device.h"
#include "tools/lab/demo_firmware.h"
#include "tools/lab/emulated_products.h"
#include "tools/lab/firmware_update_run.h"

namespace {

using devices::ClassicBootloaderDevice;

constexpr const char* kClassicProduct = "1";

struct FlashWork {
    std::uint64_t rows = 0;
    std::uint64_t blocks = 0;
    std::uint64_t eepromBytes = 0;
};

FlashWork flashWork(ClassicBootloaderDevice& model) {
    const devices::ClassicFlashProgramming& programming = model.flashProgramming();
    return {programming.rowsErased(), programming.blocksProgrammed(), programming.eepromBytesWritten()};
}

// The device's busy time for the work between `before` and `after`.
double busyMs(const devices::ClassicFlashTiming& timing, const FlashWork& before, const FlashWork& after) {
    return bench::milliseconds(timing.eraseRow) * double(after.rows - before.rows) +
           bench::milliseconds(timing.programBlock) * double(after.blocks - before.blocks) +
           bench::milliseconds(timing.eepromByte) * double(after.eepromBytes - before.eepromBytes);
}

// The bus time of every transfer the device answered on `endpoint` since
// its record was cleared: OUT by the bytes sent, IN by the bytes answered.
double busMs(const ClassicBootloaderDevice& model, UCHAR endpoint) {
    double total = 0;
    for (const devices::RecordedTransfer& transfer : model.transfers()) {
        if (transfer.transfer.endpoint != endpoint || !transfer.answerStatus) continue;
        const size_t bytes = transfer.transfer.isIn() ? transfer.answerLength : transfer.transfer.out.size();
        total += bench::milliseconds(model.frameTime(bytes));
    }
    return total;
}

void classicUpdate(benchmark::State& state) {
    const bench::LabBenchFolder folder("classic-update");
    lab::LabSession session(folder.options(), "bench");
    lab::PluggedDevice& device = session.plug(lab::resolveProduct(kClassicProduct), std::nullopt);
    auto model = std::dynamic_pointer_cast<ClassicBootloaderDevice>(device.model);
    if (model == nullptr) {
        state.SkipWithError("product 1 is not a classic controller");
        return;
    }
    const devices::ClassicFlashTiming timing = model->flashProgramming().timing();
    double virtualMs = 0, boundMs = 0, framesMs = 0, flashMs = 0, answersMs = 0;
    std::uint64_t failures = 0, frames = 0, programmed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<UCHAR> file = lab::demoFirmwareFor(device);
        model->clearRecord();
        const FlashWork before = flashWork(*model);
        state.ResumeTiming();
        const lab::UpdateRun run = lab::runFirmwareUpdate(session, device, file, "classic.fw", std::chrono::milliseconds(100),
                                                          [](const lab::UpdateProgress&) {});
        state.PauseTiming();
        if (!run.succeeded()) ++failures;
        const FlashWork after = flashWork(*model);
        const double out = busMs(*model, ClassicBootloaderDevice::kBulkOut);
        const double flash = busyMs(timing, before, after);
        virtualMs += bench::milliseconds(run.last.elapsed);
        framesMs += out;
        flashMs += flash;
        boundMs += out + flash;
        answersMs += busMs(*model, ClassicBootloaderDevice::kBulkIn);
        frames += model->frames().size();
        programmed += run.last.toProgram;
        state.ResumeTiming();
    }
    if (failures != 0) state.SkipWithError(fmt::format("{} updates failed", failures).c_str());
    const double updates = double(state.iterations());
    state.counters["virtual_ms"] = virtualMs / updates;
    state.counters["lower_bound_ms"] = boundMs / updates;
    state.counters["ratio"] = virtualMs / boundMs;
    state.counters["frames_bus_ms"] = framesMs / updates;
    state.counters["flash_ms"] = flashMs / updates;
    state.counters["answers_bus_ms"] = answersMs / updates;
    state.counters["frames"] = double(frames) / updates;
    state.counters["bytes_programmed"] = double(programmed) / updates;
}

BENCHMARK(classicUpdate)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(5);

}  // namespace
