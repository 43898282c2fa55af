// The lab at scale, in real time: plugging N classic controllers (each
// started by the bulk driver) into a fresh machine, booting a machine with
// N saved devices (what every lab command pays before it does anything),
// and serving one control code to each of them. N is 1, 16, 64, one host
// controller's worth (109 devices behind 18 hubs: all 127 addresses) and
// 127 over two controllers. The figure to read is the time per device: flat
// when the cost grows no faster than the number of devices.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tools/lab/device_control.h"
#include "tools/lab/lab_session.h"

namespace {

namespace fs = std::filesystem;

constexpr ULONG kProductCodeRequest = 0x222004;

struct Layout {
    unsigned first;   // devices on controller 1
    unsigned second;  // devices on controller 2
    unsigned hubs;    // hubs plugged on controller 1 before its devices (0: as many as its devices need)
};

// Layouts by the benchmark's argument.
Layout layout(std::int64_t devices) {
    if (devices == 109) return Layout{109, 0, 18};  // every address of one controller
    if (devices == 127) return Layout{100, 27, 0};
    return Layout{unsigned(devices), 0, 0};
}

// Seven-port hubs until `devices` fit: each hub on a free port adds six.
unsigned hubsFor(unsigned devices) { return devices <= lab::kRootPorts ? 0 : (devices - lab::kRootPorts + 5) / 6; }

void fill(lab::LabSession& session, const Layout& layout) {
    const unsigned hubs = layout.hubs != 0 ? layout.hubs : hubsFor(layout.first);
    for (unsigned i = 0; i < hubs; ++i) session.plugHub(7, 1);
    for (unsigned i = 0; i < layout.first; ++i) session.plug(lab::resolveProduct("3"), std::nullopt, 1);
    for (unsigned i = 0; i < hubsFor(layout.second); ++i) session.plugHub(7, 2);
    for (unsigned i = 0; i < layout.second; ++i) session.plug(lab::resolveProduct("3"), std::nullopt, 2);
}

lab::LabOptions folderOptions(const std::string& name) {
    lab::LabOptions options;
    options.stateFolder = fs::temp_directory_path() / fmt::format("fsim-scale-bench-{}-{}", name, getpid());
    options.seed = 1;
    fs::remove_all(options.stateFolder);
    return options;
}

void perDevice(benchmark::State& state, std::int64_t devices) {
    state.SetItemsProcessed(state.iterations() * devices);
    state.counters["devices"] = double(devices);
    state.counters["per_device"] =
        benchmark::Counter(double(state.iterations() * devices), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A fresh machine, N devices plugged and started one after the other.
void BM_PlugAndStart(benchmark::State& state) {
    const Layout wanted = layout(state.range(0));
    const lab::LabOptions options = folderOptions("plug");
    for (auto _ : state) {
        fs::remove_all(options.stateFolder);
        lab::LabSession session(options, "plug");
        fill(session, wanted);
    }
    fs::remove_all(options.stateFolder);
    perDevice(state, state.range(0));
}

// A machine booted from a state with N devices and shut down: the cost of
// any lab command on that state.
void BM_Boot(benchmark::State& state) {
    const lab::LabOptions options = folderOptions("boot");
    {
        lab::LabSession session(options, "plug");
        fill(session, layout(state.range(0)));
        session.save();
    }
    for (auto _ : state) {
        lab::LabSession session(options, "devices");
        benchmark::DoNotOptimize(session.devices().size());
    }
    fs::remove_all(options.stateFolder);
    perDevice(state, state.range(0));
}

// One control code to every device, through its driver's interface.
void BM_ServeEach(benchmark::State& state) {
    const lab::LabOptions options = folderOptions("serve");
    lab::LabSession session(options, "plug");
    fill(session, layout(state.range(0)));
    for (auto _ : state) {
        for (const lab::PluggedDevice& device : session.devices()) {
            lab::DeviceControl control(session, device);
            const lab::ControlReply reply = control.call(kProductCodeRequest, {}, sizeof(ULONG));
            if (!NT_SUCCESS(reply.status)) state.SkipWithError("a device did not answer");
        }
    }
    fs::remove_all(options.stateFolder);
    perDevice(state, state.range(0));
}

BENCHMARK(BM_PlugAndStart)->Arg(1)->Arg(16)->Arg(64)->Arg(109)->Arg(127)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Boot)->Arg(1)->Arg(16)->Arg(64)->Arg(109)->Arg(127)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServeEach)->Arg(1)->Arg(16)->Arg(64)->Arg(109)->Arg(127)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
