// What the continuous reader's ordering costs per delivered packet, in real
// time: the ring placing each completed read and releasing it in order,
// with a delivery that copies the packet as the answer and pending-read
// copies do. Completions arrive in order, with one swap per lap of ten, or
// in a random order per lap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "driverutils/packet_order.h"

namespace {

using driverutils::reader::kRingSize;
using driverutils::reader::OrderAnomaly;
using driverutils::reader::OrderedPacket;
using driverutils::reader::PacketOrder;
using driverutils::reader::PacketOrderSink;
using driverutils::reader::Sequence;

constexpr std::size_t kPacketBytes = 64;

struct CopyingSink final : PacketOrderSink {
    void deliver(const OrderedPacket& packet) override {
        std::memcpy(answer.data(), static_cast<const UCHAR*>(packet.element), packet.byteCount);
        ++delivered;
    }
    void anomaly(const OrderAnomaly&) override { ++anomalies; }

    std::array<UCHAR, kPacketBytes> answer{};
    std::uint64_t delivered = 0;
    std::uint64_t anomalies = 0;
};

// Arrival orders within a lap of ten, one per lap, repeated.
void run(benchmark::State& state, const std::vector<std::array<std::size_t, kRingSize>>& laps) {
    std::array<std::array<UCHAR, kPacketBytes>, kRingSize> buffers{};
    CopyingSink sink;
    PacketOrder order{};
    order.reset(sink);
    Sequence base = 0;
    std::size_t lap = 0;
    for (auto _ : state) {
        for (std::size_t position : laps[lap]) {
            order.arrive(sink, OrderedPacket{buffers[position].data(), base + position, kPacketBytes});
        }
        base += kRingSize;
        lap = (lap + 1) % laps.size();
    }
    benchmark::DoNotOptimize(sink.answer);
    state.SetItemsProcessed(std::int64_t(sink.delivered));
    state.counters["anomalies/packet"] = double(sink.anomalies) / double(std::max<std::uint64_t>(sink.delivered, 1));
}

std::array<std::size_t, kRingSize> inOrderLap() {
    std::array<std::size_t, kRingSize> lap{};
    std::iota(lap.begin(), lap.end(), 0);
    return lap;
}

void BM_OrderInOrder(benchmark::State& state) { run(state, {inOrderLap()}); }

void BM_OrderOneSwapPerLap(benchmark::State& state) {
    auto lap = inOrderLap();
    std::swap(lap[2], lap[3]);
    run(state, {lap});
}

void BM_OrderRandomLaps(benchmark::State& state) {
    std::mt19937 random(1);
    std::vector<std::array<std::size_t, kRingSize>> laps(1024, inOrderLap());
    for (auto& lap : laps) std::shuffle(lap.begin(), lap.end(), random);
    run(state, laps);
}

BENCHMARK(BM_OrderInOrder);
BENCHMARK(BM_OrderOneSwapPerLap);
BENCHMARK(BM_OrderRandomLaps);

}  // namespace
BENCHMARK_MAIN();
