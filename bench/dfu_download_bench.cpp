// A DFU download through the lab (dfu-download: the DFU driver's
// pass-through driven as a DFU application drives it) into an ST
// bootloader chip's flash: one page, a quarter of the flash, and the whole
// flash. Reported per download: the virtual time it took and its lower
// bound, the ratio, and the parts; the benchmark's own time is the real
// CPU time of a download.
//
// The lower bound, from the chip's own constants: every DFU_DNLOAD the
// image needs (an erase for each page it touches, the address pointer, and
// a block of the functional descriptor's transfer size for each piece of
// the image) is run by a DFU_GETSTATUS that answers dfuDNBUSY with the
// chip's bwPollTimeout, and then by as many more as the chip stays busy;
// the host may ask again only once that time has passed. The emulated chip
// takes no erase or programming time beyond what it asks for there. The
// control transfers themselves cross the bus in no time on the emulated
// bus; their time at full speed (setup, data in packets of bMaxPacketSize0,
// status, each with its framing) is printed apart, requests_bus_ms: on a
// real bus it adds to the bound, one request after the other.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "bench/lab_bench_session.h"
#include "devices/classic_flash_programming.h"
#include "devices/dfuse_bootloader_device.h"
#include "tools/lab/dfu_download.h"

namespace {

using devices::DfuSeBootloaderDevice;

constexpr const char* kChip = "throttle-quadrant-1";
constexpr size_t kSetupBytes = 8;

std::vector<UCHAR> image(size_t length) {
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = UCHAR(i * 13 + (i >> 9));
    return bytes;
}

// The chip's waits for a download of `bytes` at the flash's start.
double pollBoundMs(const DfuSeBootloaderDevice& chip, size_t bytes) {
    const devices::DfuSeBootloaderOptions& options = chip.options();
    const size_t pages = (bytes + options.flashPageBytes - 1) / options.flashPageBytes;
    const size_t blocks = (bytes + options.functional.transferSize - 1) / options.functional.transferSize;
    const size_t downloads = pages + 1 + blocks;
    return double(downloads) * double(1 + options.busyPolls) * double(options.pollTimeoutMs);
}

// Every control transfer the chip answered since its record was cleared,
// at full (or high) speed.
double requestsBusMs(const DfuSeBootloaderDevice& chip) {
    const bool fast = chip.highSpeed();
    const ULONG packet = chip.deviceDescriptor().bMaxPacketSize0;
    double total = 0;
    for (const devices::RecordedTransfer& transfer : chip.transfers()) {
        if (transfer.transfer.type != usb::EndpointType::Control || !transfer.answerStatus) continue;
        const size_t data = transfer.transfer.isIn() ? transfer.answerLength : transfer.transfer.out.size();
        sim::Duration time = devices::BulkTransferTime(kSetupBytes, kSetupBytes, fast) +
                             devices::BulkTransferTime(0, packet, fast);
        if (data != 0) time += devices::BulkTransferTime(data, packet, fast);
        total += bench::milliseconds(time);
    }
    return total;
}

void dfuDownload(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0));
    const bench::LabBenchFolder folder("dfu-download");
    lab::LabSession session(folder.options(), "bench");
    lab::PluggedDevice& device = session.plugDfuChip(kChip);
    std::shared_ptr<DfuSeBootloaderDevice> chip = device.dfuChip;
    const std::vector<UCHAR> data = image(bytes);
    double virtualMs = 0, boundMs = 0, waitsMs = 0, busMs = 0;
    std::uint64_t failures = 0, requests = 0, statusRequests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        chip->clearRecord();
        state.ResumeTiming();
        lab::DfuDownloadResult result;
        try {
            result = lab::downloadToDfuChip(session, device, data, std::nullopt);
        } catch (const lab::LabError&) {
            ++failures;
            continue;
        }
        state.PauseTiming();
        if (chip->readMemory(chip->options().flash.base, bytes) != data) ++failures;
        virtualMs += bench::milliseconds(result.elapsed);
        boundMs += pollBoundMs(*chip, bytes);
        waitsMs += bench::milliseconds(result.pollWaits);
        busMs += requestsBusMs(*chip);
        requests += chip->count(devices::Match{});
        statusRequests += result.statusRequests;
        state.ResumeTiming();
    }
    if (failures != 0) state.SkipWithError(fmt::format("{} downloads failed", failures).c_str());
    const double downloads = double(state.iterations());
    state.counters["virtual_ms"] = virtualMs / downloads;
    state.counters["lower_bound_ms"] = boundMs / downloads;
    state.counters["ratio"] = virtualMs / boundMs;
    state.counters["waits_kept_ms"] = waitsMs / downloads;
    state.counters["requests_bus_ms"] = busMs / downloads;
    state.counters["requests"] = double(requests) / downloads;
    state.counters["status_requests"] = double(statusRequests) / downloads;
    state.counters["bytes"] = double(bytes);
}

BENCHMARK(dfuDownload)
    ->Arg(2048)
    ->Arg(64 * 1024)
    ->Arg(256 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace
