// The second family's firmware update end to end: a 128 KB image (a full
// code 6 image) updated on an emulated controller whose memory differs from
// it in 1, 5 or 50 blocks, each its own run. Reported per update: the
// virtual time the update took, the bus-limited minimum for the bytes it
// sent (full-speed bulk packets, 19 per 1 ms frame) and for the two memory
// reads; the lower bound of the whole update and the ratio of the two; the
// benchmark's own time is the real CPU time of an update.
//
// The lower bound: the two whole-memory reads (the read before the write
// pass and the verification read, 32 data bytes a streamed packet), then
// for each run the larger of its bus time (its OUT packets; the emulated
// bus carries each pipe's packets in their own time, so the echoes coming
// back on bulk IN add none) and the flash time of its blocks but the last
// (the device programs one block while it receives the next), then the
// larger of the pause the driver keeps before each commit and the last
// block's flash time (the commit is answered once it is programmed), and
// the two pauses that let the last echoes arrive (after the write pass and
// at the update's end).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "driverutils/file_dump.h"
#include "kx7bulk/firmware_format/firmware_header.h"
#include "kx7bulk/tests/bulk_test_driver.h"
#include "kx7bulk/tests/caps_derived_settings.h"
#include "kx7bulk/tests/second_family_flash_setup.h"
#include "kx7bulk/update/update_tx.h"
#include "kx7bulk/update/write_echo_check.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"

namespace {

constexpr ULONG kCode = 6;
constexpr ULONG kImageBytes = 0x20000;
constexpr ULONG kBlock = 0x400;
constexpr USHORT kVendor = 0x1209;
constexpr USHORT kProduct = 0x0007;
constexpr const char16_t* kPath = u"\\??\\C:\\firmware.bin";
// The pause the update keeps between a run's data and its commit.
constexpr double kCommitPauseMs = 100;

double ms(sim::Duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// The lower bound of one update that writes `runs` (see the top).
double lowerBoundMs(const devices::SecondFamilyFlashDevice& model, const std::vector<devices::FlashRunRecord>& runs) {
    const devices::FlashProgrammingOptions& flash = model.flashOptions();
    const double packetMs = ms(model.packetBusTime());
    const double blockFlashMs = (ms(flash.eraseTimePerKiB) + ms(flash.programTimePerKiB)) * flash.blockSize / 1024.0 *
                                flash.flashTimeFactor;
    double bound = 2.0 * kImageBytes / flash.echoPayloadLength * packetMs;
    for (const devices::FlashRunRecord& run : runs) {
        const double blocks = double(run.bytes) / flash.blockSize;
        const double busMs = double(run.bytes) / flash.outMaxPacket * packetMs;
        bound += std::max(busMs, (blocks - 1) * blockFlashMs) + std::max(kCommitPauseMs, blockFlashMs);
    }
    return bound + 2.0 * kx7bulk::kFlushPauseMs;
}

std::vector<UCHAR> fullImage() {
    std::vector<UCHAR> file(firmware::kHeaderBytes + kImageBytes, 0);
    firmware::FIRMWARE_FILE_HEADER header{};
    std::memcpy(header.magic, firmware::kPlainMagic, 4);
    std::memcpy(header.processorTag, "LM4F", 4);
    header.family = 4;
    header.variant = 2;
    header.startAddress = 0;
    header.imageVersion = 50;
    std::memcpy(file.data(), &header, sizeof(header));
    for (ULONG i = 0; i < kImageBytes; ++i) file[firmware::kHeaderBytes + i] = UCHAR(i * 29 + (i >> 10));
    firmware::writeBalance(file);
    return file;
}

void txUpdate(benchmark::State& state) {
    const ULONG differing = ULONG(state.range(0));
    sim::MachineOptions options;
    options.seed = 1;
    options.scheduler.horizon = std::chrono::hours(24 * 365);
    sim::Machine machine(options);
    bt::reset();
    bt::settings().capsProductCode = kCode;
    bt::settings().recordPackets = false;
    bt::settings().prepareHook = &bt::DeriveSettingsFromCaps;
    machine.pnp().registerService(bt::kService, &bt::driverEntry);
    pnp::Binding binding;
    binding.id = fmt::format("USB\\VID_{:04X}&PID_{:04X}", kVendor, kProduct);
    binding.service = bt::kService;
    machine.pnp().addBinding(binding);
    auto model = devices::MakeCatalogueFlashDevice(*flash_setup::factsFor(kCode), kVendor, kProduct, {}, {});
    auto port = machine.usb().plug(model, 1);
    machine.settle();
    WDFDEVICE device = bt::lastDevice();
    if (device == nullptr) {
        state.SkipWithError("the device did not start");
        return;
    }
    // Below bootloader version 8 the whole 128 KB is flash.
    kx7bulk::PFDO_DATA fdo = kx7bulk::FdoGetData(device);
    fdo->caps.bootloaderVersion = 7;
    fdo->caps.flashEndAddress = 0x1FFFF;
    fdo->caps.extendedCaps->upperRegionPresent = 0;
    fdo->caps.extendedCaps->upperRegionPages = 0;

    const std::vector<UCHAR> file = fullImage();
    driverutils::WriteDataToFile(reinterpret_cast<PCWSTR>(kPath), file.data(), ULONG(file.size()));
    const std::vector<UCHAR> payload(file.begin() + firmware::kHeaderBytes, file.end());
    kx7bulk::UPDATE_REQUEST request{};
    std::memcpy(request.fileName, kPath, (std::char_traits<char16_t>::length(kPath) + 1) * sizeof(char16_t));

    const double packetMs = std::chrono::duration<double, std::milli>(model->packetBusTime()).count();
    const ULONG stride = kImageBytes / kBlock / differing;
    double virtualMs = 0;
    double boundMs = 0;
    ULONG failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<UCHAR> current = payload;
        for (ULONG i = 0; i < differing; ++i) current[i * stride * kBlock + 7] ^= 0xA5;
        model->poke(0, 0, current);
        model->clearRecord();
        state.ResumeTiming();
        const std::size_t runsBefore = model->runs().size();
        const sim::Time start = machine.now();
        ULONG result = 0;
        const NTSTATUS status = kx7bulk::UpdateDeviceFirmwareTX(device, &request, 0, &result);
        virtualMs += std::chrono::duration<double, std::milli>(machine.now() - start).count();
        if (!NT_SUCCESS(status) || result != 0x400001) ++failures;
        const std::vector<devices::FlashRunRecord> runs = model->runs();
        boundMs += lowerBoundMs(*model, {runs.begin() + std::ptrdiff_t(runsBefore), runs.end()});
    }
    if (failures != 0) state.SkipWithError(fmt::format("{} updates failed", failures).c_str());
    const double updates = double(state.iterations());
    const double sentBytes = double(differing) * kBlock;
    state.counters["virtual_ms"] = virtualMs / updates;
    state.counters["bus_min_sent_ms"] = sentBytes / 64 * packetMs;
    state.counters["bus_min_reads_ms"] = 2.0 * kImageBytes / 0x20 * packetMs;
    state.counters["bytes_sent"] = sentBytes;
    state.counters["lower_bound_ms"] = boundMs / updates;
    state.counters["ratio"] = virtualMs / boundMs;
    machine.usb().unplug(port);
    machine.settle();
}

BENCHMARK(txUpdate)->Arg(1)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
