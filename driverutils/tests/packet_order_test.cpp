// The ordering ring on its own: in-order runs, single swaps and longer
// reorderings, numbers given back, episodes and their records, the cases
// that cannot be ordered, and long seeded runs of a model reader whose
// completions are processed in random order.
#include "driverutils/packet_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using driverutils::reader::AnomalyType;
using driverutils::reader::ArrivalResult;
using driverutils::reader::kNoResumeSlot;
using driverutils::reader::kNoSequence;
using driverutils::reader::kRingSize;
using driverutils::reader::OrderAnomaly;
using driverutils::reader::OrderedPacket;
using driverutils::reader::PacketOrder;
using driverutils::reader::PacketOrderSink;
using driverutils::reader::Sequence;

struct RecordingSink : PacketOrderSink {
    void deliver(const OrderedPacket& packet) override { delivered.push_back(packet.sequence); }
    void anomaly(const OrderAnomaly& anomaly) override { anomalies.push_back(anomaly); }

    std::vector<AnomalyType> types() const {
        std::vector<AnomalyType> result;
        for (const auto& anomaly : anomalies) result.push_back(anomaly.type);
        return result;
    }

    std::vector<Sequence> delivered;
    std::vector<OrderAnomaly> anomalies;
};

class PacketOrderTest : public ::testing::Test {
protected:
    PacketOrderTest() { order.reset(sink); }

    ArrivalResult arrive(Sequence sequence, ULONG byteCount = 12) {
        return order.arrive(sink, OrderedPacket{&elements[sequence % kRingSize], sequence, byteCount});
    }
    void arriveAll(const std::vector<Sequence>& sequences) {
        for (Sequence sequence : sequences) arrive(sequence);
    }
    static std::vector<Sequence> upTo(Sequence end) {
        std::vector<Sequence> result;
        for (Sequence sequence = 0; sequence < end; ++sequence) result.push_back(sequence);
        return result;
    }

    RecordingSink sink;
    PacketOrder order{};
    int elements[kRingSize] = {};
};

TEST_F(PacketOrderTest, InOrderCompletionsDeliverAtOnceWithExpectedSlotAdvancingAndNoAnomaly) {
    for (Sequence sequence = 0; sequence < 2 * kRingSize; ++sequence) {
        EXPECT_EQ(arrive(sequence), ArrivalResult::Delivered) << sequence;
        EXPECT_EQ(sink.delivered.size(), sequence + 1);
        EXPECT_EQ(order.expectedSlot(), (sequence + 1) % kRingSize);
        EXPECT_EQ(order.lastSlot(), sequence % kRingSize);
    }
    EXPECT_EQ(sink.delivered, upTo(20));
    EXPECT_TRUE(sink.anomalies.empty());
    EXPECT_EQ(order.mode(), 0u);
    EXPECT_EQ(order.resumeSlot(), kNoResumeSlot);
}

TEST_F(PacketOrderTest, OneSwapHoldsTheLaterPacketDeliversBothInOrderAndEndsItsEpisode) {
    arriveAll({0, 1});
    EXPECT_EQ(arrive(3), ArrivalResult::Held);
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0, 1}));
    EXPECT_TRUE(order.inEpisode());
    EXPECT_EQ(order.resumeSlot(), 2);
    EXPECT_EQ(order.heldCount(), 1u);
    ASSERT_EQ(sink.anomalies.size(), 1u);
    const OrderAnomaly& swap = sink.anomalies[0];
    EXPECT_EQ(swap.type, AnomalyType::OutOfOrder);
    EXPECT_EQ(swap.receivedSlot, 3u);
    EXPECT_EQ(swap.expectedSlot, 2u);
    EXPECT_EQ(swap.lastSlot, 1u);
    EXPECT_EQ(swap.mode, 1u);
    EXPECT_EQ(swap.increment, 1u);
    EXPECT_EQ(swap.ringSize, 10u);

    EXPECT_EQ(arrive(2), ArrivalResult::Delivered);
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0, 1, 2, 3}));
    // The episode is over: order restored, one record saying so.
    ASSERT_EQ(sink.types(), (std::vector{AnomalyType::OutOfOrder, AnomalyType::ResumeGood}));
    EXPECT_EQ(sink.anomalies[1].receivedSlot, 2u);
    EXPECT_EQ(sink.anomalies[1].expectedSlot, 4u);
    EXPECT_EQ(sink.anomalies[1].mode, 1u);
    EXPECT_FALSE(order.inEpisode());
    EXPECT_EQ(order.resumeSlot(), kNoResumeSlot);
    EXPECT_EQ(order.expectedSlot(), 4u);
    EXPECT_EQ(order.anomalyCount(), 1u);

    // Later laps in order are delivered at once and log nothing more.
    for (Sequence sequence = 4; sequence < 30; ++sequence) EXPECT_EQ(arrive(sequence), ArrivalResult::Delivered);
    EXPECT_EQ(sink.delivered, upTo(30));
    EXPECT_EQ(sink.anomalies.size(), 2u);
}

struct ReorderCase {
    const char* what;
    std::vector<Sequence> arrivals;
    std::vector<AnomalyType> anomalies;
};

class PacketOrderReorderTest : public PacketOrderTest, public ::testing::WithParamInterface<ReorderCase> {};

TEST_P(PacketOrderReorderTest, DeliversEverythingOnceInOrderWithOneRecordPerEarlyArrivalAndOnePerEpisodeEnd) {
    const ReorderCase& c = GetParam();
    arriveAll(c.arrivals);
    std::vector<Sequence> sorted = c.arrivals;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sink.delivered, sorted);
    EXPECT_EQ(sink.types(), c.anomalies);
    EXPECT_EQ(order.heldCount(), 0u);
    EXPECT_FALSE(order.inEpisode());
}

constexpr auto kOut = AnomalyType::OutOfOrder;
constexpr auto kResume = AnomalyType::ResumeGood;
constexpr auto kOverflow = AnomalyType::Overflow;
constexpr auto kTaken = AnomalyType::SlotTaken;

INSTANTIATE_TEST_SUITE_P(
    Cases, PacketOrderReorderTest,
    ::testing::Values(
        ReorderCase{"first_two_swapped", {1, 0, 2, 3}, {kOut, kResume}},
        ReorderCase{"three_reversed", {2, 1, 0}, {kOut, kOut, kResume}},
        // 2 and 3 both run ahead of 1; one episode.
        ReorderCase{"two_ahead_of_one", {0, 3, 2, 1, 4}, {kOut, kOut, kResume}},
        // The episode ends with the swap; a second swap opens a second one.
        ReorderCase{"two_separate_swaps", {0, 2, 1, 3, 5, 4, 6}, {kOut, kResume, kOut, kResume}},
        // A whole lap backwards: nine held, the tenth delivers all ten in
        // one call, which is logged as such.
        ReorderCase{"lap_reversed", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
                    {kOut, kOut, kOut, kOut, kOut, kOut, kOut, kOut, kOut, kOverflow, kResume}},
        // Nine held, one call delivers nine: under the limit.
        ReorderCase{"nine_at_once", {0, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {kOut, kOut, kOut, kOut, kOut, kOut, kOut, kOut, kResume}},
        // Across the wrap of the ring.
        ReorderCase{"swap_across_the_wrap", {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 9, 11}, {kOut, kResume}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(PacketOrderTest, AReleasedNumberIsSkippedSoLaterPacketsAreNotHeld) {
    arrive(0);
    order.release(sink, 1);  // that read failed
    EXPECT_EQ(arrive(2), ArrivalResult::Delivered);
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0, 2}));
    EXPECT_TRUE(sink.anomalies.empty());

    // Released ahead of the expected one: the gap is skipped once the
    // packets before it are in, with no record.
    order.release(sink, 4);
    arriveAll({3, 5});
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0, 2, 3, 5}));
    EXPECT_TRUE(sink.anomalies.empty());
    EXPECT_EQ(order.expected(), 6u);
}

TEST_F(PacketOrderTest, AReleaseThatFillsTheGapEndsTheEpisodeAndDeliversWhatWasHeld) {
    arriveAll({0, 2, 3});
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0}));
    order.release(sink, 1);
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0, 2, 3}));
    EXPECT_EQ(sink.types(), (std::vector{kOut, kOut, kResume}));
    EXPECT_FALSE(order.inEpisode());
}

TEST_F(PacketOrderTest, ReleasingANumberWhoseDataArrivedOrHasPassedChangesNothing) {
    arriveAll({0, 2});
    order.release(sink, 2);  // held: its data stays
    order.release(sink, 0);  // delivered long ago
    order.release(sink, kNoSequence);
    arrive(1);
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0, 1, 2}));
}

TEST_F(PacketOrderTest, AnArrivalWithoutANumberIsLoggedAndNeitherOrderedNorDelivered) {
    arrive(0);
    EXPECT_EQ(order.arrive(sink, OrderedPacket{&elements[0], kNoSequence, 12}), ArrivalResult::Rejected);
    ASSERT_EQ(sink.types(), (std::vector{AnomalyType::NoSequence}));
    EXPECT_EQ(sink.anomalies[0].receivedSlot, 0xFFFFFFFFu);
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0}));
    EXPECT_EQ(order.expected(), 1u);
    EXPECT_FALSE(order.inEpisode());
    EXPECT_EQ(order.anomalyCount(), 1u);
}

// More than nine packets out of one call: the tenth is followed by the
// record, received slot the arrival that released them, and the call stops
// there.
TEST_F(PacketOrderTest, ACallThatDeliversTenPacketsLogsAnOverflowAfterTheTenth) {
    struct Recorder : RecordingSink {
        void anomaly(const OrderAnomaly& anomaly) override {
            RecordingSink::anomaly(anomaly);
            deliveredBefore.push_back(delivered.size());
        }
        std::vector<std::size_t> deliveredBefore;
    } recorder;
    order.reset(recorder);
    for (Sequence sequence = 9; sequence >= 1; --sequence) order.arrive(recorder, OrderedPacket{&elements[0], sequence, 12});
    EXPECT_EQ(order.heldCount(), 9u);
    EXPECT_EQ(order.arrive(recorder, OrderedPacket{&elements[0], 0, 12}), ArrivalResult::Delivered);
    EXPECT_EQ(recorder.delivered, upTo(10));
    ASSERT_EQ(recorder.anomalies.size(), 11u);
    const OrderAnomaly& overflow = recorder.anomalies[9];
    EXPECT_EQ(overflow.type, kOverflow);
    EXPECT_EQ(recorder.deliveredBefore[9], 10u) << "written after the tenth packet";
    EXPECT_EQ(overflow.receivedSlot, 0u);
    EXPECT_EQ(overflow.expectedSlot, 0u) << "ten further on";
    EXPECT_EQ(overflow.mode, 1u);
    EXPECT_EQ(recorder.anomalies[10].type, kResume);
    EXPECT_EQ(order.anomalyCount(), 10u);

    // The next lap in order: one at a time, nothing more logged.
    for (Sequence sequence = 10; sequence < 20; ++sequence) order.arrive(recorder, OrderedPacket{&elements[0], sequence, 12});
    EXPECT_EQ(recorder.delivered, upTo(20));
    EXPECT_EQ(recorder.anomalies.size(), 11u);
}

TEST_F(PacketOrderTest, APacketARingAheadFirstGivesUpThePlacesBeforeItThenWaitsAsAnyEarlyOne) {
    arriveAll({0, 2, 3});  // 1 is missing; 2 and 3 held
    EXPECT_EQ(arrive(12), ArrivalResult::Held);
    // 12's place must be emptied: places 1 and 2 are given up (1 skipped, 2
    // delivered), and 3, held behind them, follows; 12 waits for 4..11.
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0, 2, 3}));
    EXPECT_EQ(order.expected(), 4u);
    EXPECT_EQ(sink.types(), (std::vector{kOut, kOut, kOut}));
    EXPECT_EQ(sink.anomalies[2].receivedSlot, 2u);
    EXPECT_EQ(sink.anomalies[2].expectedSlot, 1u) << "as it was when 12 arrived";

    // The given-up read turns up after all: its place has passed and is
    // empty, so it is delivered at once, not lost, and logged as out of
    // order only.
    EXPECT_EQ(arrive(1), ArrivalResult::Delivered);
    EXPECT_EQ(sink.delivered.back(), 1u);
    EXPECT_EQ(sink.types(), (std::vector{kOut, kOut, kOut, kOut}));
    EXPECT_EQ(order.expected(), 4u);

    for (Sequence sequence = 4; sequence < 12; ++sequence) arrive(sequence);
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0, 2, 3, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(sink.types(), (std::vector{kOut, kOut, kOut, kOut, kResume}));
    EXPECT_EQ(order.anomalyCount(), 4u);
}

// Type 0: a packet whose place is still filled when it is to be stored.
TEST_F(PacketOrderTest, APacketWhosePlaceIsStillFilledIsDeliveredAtOnceAndLoggedAsCrushed) {
    struct Case {
        const char* what;
        std::vector<Sequence> before;
        Sequence arriving;
        std::vector<AnomalyType> logged;  // by the arriving packet
    };
    const Case cases[] = {
        {"a second packet for a held number", {0, 2}, 2, {kOut, kTaken}},
        // 12 gave up place 1 and is held at 2; a late 2 finds it there.
        {"a late packet whose place holds a later one", {0, 12}, 2, {kOut, kTaken}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSink fresh;
        order.reset(fresh);
        for (Sequence sequence : c.before) order.arrive(fresh, OrderedPacket{&elements[0], sequence, 12});
        const std::size_t loggedBefore = fresh.anomalies.size();
        const std::size_t deliveredBefore = fresh.delivered.size();
        const ULONG held = order.heldCount();
        EXPECT_EQ(order.arrive(fresh, OrderedPacket{&elements[0], c.arriving, 12}), ArrivalResult::Delivered);
        EXPECT_EQ(fresh.delivered.size(), deliveredBefore + 1);
        EXPECT_EQ(fresh.delivered.back(), c.arriving);
        const std::vector<AnomalyType> types = fresh.types();
        EXPECT_EQ(std::vector<AnomalyType>(types.begin() + static_cast<long>(loggedBefore), types.end()), c.logged);
        EXPECT_EQ(fresh.anomalies.back().receivedSlot, c.arriving % kRingSize);
        EXPECT_EQ(order.heldCount(), held) << "what was held stays held";
        order.reset(fresh);
    }
}

TEST_F(PacketOrderTest, ResetDeliversWhatIsStillHeldAndStartsAgainAtZero) {
    arriveAll({0, 1, 3, 5});
    order.reset(sink);
    // Nothing stays in the ring: its elements must go back to their owner.
    EXPECT_EQ(sink.delivered, (std::vector<Sequence>{0, 1, 3, 5}));
    EXPECT_EQ(order.heldCount(), 0u);
    EXPECT_EQ(order.expected(), 0u);
    EXPECT_EQ(order.lastSlot(), 0u);
    EXPECT_EQ(order.mode(), 0u);
    EXPECT_EQ(order.resumeSlot(), kNoResumeSlot);
    EXPECT_EQ(sink.anomalies.back().type, kResume);
    const ULONG anomalies = order.anomalyCount();

    sink.delivered.clear();
    arriveAll({0, 1, 2});
    EXPECT_EQ(sink.delivered, upTo(3));
    EXPECT_EQ(order.anomalyCount(), anomalies);
}

// A model of the reader around the ring: ten elements, a number taken at
// each send, the device filling reads in the order they were sent, the
// completions processed in random order, an element sent again only once
// its packet has left the ring, and now and then a read that fails.
struct SeededRunResult {
    std::vector<Sequence> delivered;
    std::vector<Sequence> withData;  // every read that came back with data, by number
    ULONG earlyArrivals = 0;         // arrivals that found an earlier read still awaited
    ULONG tenAtOnce = 0;             // arrivals that delivered ten packets
    std::vector<OrderAnomaly> anomalies;
};

class ModelReader : PacketOrderSink {
public:
    explicit ModelReader(unsigned seed) : random_(seed) { order_.reset(*this); }

    SeededRunResult run(int completions, int failureOneIn) {
        for (int element = 0; element < static_cast<int>(kRingSize); ++element) send(element);
        for (int done = 0; done < completions && !outstanding_.empty(); ++done) {
            // Any outstanding read may be processed next: completions race.
            std::uniform_int_distribution<size_t> pick(0, outstanding_.size() - 1);
            const size_t index = pick(random_);
            const auto [element, sequence] = outstanding_[index];
            outstanding_.erase(outstanding_.begin() + static_cast<long>(index));
            if (failureOneIn != 0 && random_() % failureOneIn == 0) {
                // A failed read gives its number back and its element is
                // parked until the reader runs dry and starts again.
                order_.release(*this, sequence);
                awaited_.erase(sequence);
                parked_.push_back(element);
                if (outstanding_.empty()) restart();
                continue;
            }
            if (!awaited_.empty() && *awaited_.begin() < sequence) ++result_.earlyArrivals;
            awaited_.erase(sequence);
            result_.withData.push_back(sequence);
            const std::size_t deliveredBefore = result_.delivered.size();
            if (order_.arrive(*this, OrderedPacket{reinterpret_cast<void*>(static_cast<intptr_t>(element)), sequence, 12}) ==
                ArrivalResult::Rejected)
                ADD_FAILURE() << "rejected " << sequence;
            if (result_.delivered.size() - deliveredBefore >= kRingSize) ++result_.tenAtOnce;
        }
        // Stop: every read still out comes back cancelled.
        for (const auto& [element, sequence] : outstanding_) order_.release(*this, sequence);
        heldAtEnd = order_.heldCount();
        inEpisodeAtEnd = order_.inEpisode();
        return result_;
    }

    ULONG heldAtEnd = 0;
    bool inEpisodeAtEnd = false;

private:
    void restart() {
        EXPECT_EQ(order_.heldCount(), 0u);
        for (int element : parked_) send(element);
        parked_.clear();
    }
    void send(int element) {
        const Sequence sequence = next_++;
        outstanding_.emplace_back(element, sequence);
        awaited_.insert(sequence);
    }
    void deliver(const OrderedPacket& packet) override {
        result_.delivered.push_back(packet.sequence);
        send(static_cast<int>(reinterpret_cast<intptr_t>(packet.element)));
    }
    void anomaly(const OrderAnomaly& anomaly) override { result_.anomalies.push_back(anomaly); }

    std::mt19937 random_;
    PacketOrder order_{};
    Sequence next_ = 0;
    std::vector<std::pair<int, Sequence>> outstanding_;
    std::set<Sequence> awaited_;
    std::vector<int> parked_;
    SeededRunResult result_;
};

struct SeededCase {
    unsigned seed;
    int failureOneIn;  // 0: no failures
};

class PacketOrderSeededTest : public ::testing::TestWithParam<SeededCase> {};

TEST_P(PacketOrderSeededTest, EveryPacketIsDeliveredOnceInTheDevicesOrderAndEveryEpisodeEndsOnce) {
    const SeededCase c = GetParam();
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    ModelReader reader(c.seed);
    const SeededRunResult result = reader.run(20000, c.failureOneIn);

    std::vector<Sequence> expected = result.withData;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(result.delivered, expected);  // each once, ascending: the device's order
    EXPECT_EQ(reader.heldAtEnd, 0u);
    EXPECT_FALSE(reader.inEpisodeAtEnd);

    // Only real reorderings are logged, one record each; a lap delivered in
    // one go is logged as such, within its episode; every episode ends with
    // exactly one resume record, and nothing else appears.
    ULONG outOfOrder = 0;
    ULONG overflows = 0;
    bool open = false;
    for (const OrderAnomaly& anomaly : result.anomalies) {
        if (anomaly.type == AnomalyType::OutOfOrder) {
            ++outOfOrder;
            open = true;
        } else if (anomaly.type == AnomalyType::Overflow) {
            ++overflows;
            EXPECT_TRUE(open) << "ten held packets make an episode";
        } else if (anomaly.type == AnomalyType::ResumeGood) {
            EXPECT_TRUE(open) << "a resume record outside an episode";
            open = false;
        } else {
            ADD_FAILURE() << "anomaly of type " << static_cast<ULONG>(anomaly.type);
        }
    }
    EXPECT_FALSE(open);
    EXPECT_EQ(outOfOrder, result.earlyArrivals);
    EXPECT_EQ(overflows, result.tenAtOnce);
    EXPECT_GT(outOfOrder, 0u);  // the run did reorder
}

INSTANTIATE_TEST_SUITE_P(Seeds, PacketOrderSeededTest,
                         ::testing::Values(SeededCase{1, 0}, SeededCase{2, 0}, SeededCase{0xC0FFEE, 0},
                                           SeededCase{7, 5}, SeededCase{8, 50}, SeededCase{0xBEEF, 3}));

}  // namespace
