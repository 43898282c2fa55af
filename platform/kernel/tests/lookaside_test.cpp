/*
 * Tests the non-paged and paged lookaside lists on a simulated machine. An entry freed to a list
 * is kept up to the list's depth and handed out again without a new pool allocation, and the list
 * counts allocates, misses and frees in its L header. Entries are charged to the pool owner
 * current when the list was initialised, and pool fault rules apply to cache hits as well as to
 * misses. A driver's own allocate and free routines, when given, are called in place of the pool.
 * Misuse of a list fails the machine through the verifier, with a report naming the call and the
 * list.
 */
#include "platform/kernel/lookaside.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/kernel/thread_state.h"
#include "platform/machine/machine.h"
#include "platform/sim/failure.h"

namespace {

// Every list here uses this tag, so the pool's counters for it track the lists' entries.
constexpr ULONG kTag = MakeTag("lkas");
// Two live entries of this size show up as 80 bytes in the leak reports below.
constexpr SIZE_T kEntrySize = 40;

// Each test gets a fresh machine. pool is bound after machine because members are initialised in
// declaration order, and list starts zeroed so that initialising it is its first use.
class LookasideTest : public ::testing::Test {
protected:
    sim::Machine machine;
    km::Pool& pool = machine.kernel().pool();
    NPAGED_LOOKASIDE_LIST list{};
};

// The first allocation misses and takes a block from the pool. After the free, the next allocation
// is a hit that returns the same block, so the pool saw one allocation while the list counted two
// allocates and one miss.
TEST_F(LookasideTest, FreedEntryIsServedAgainWithoutThePool) {
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 0);
    void* first = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(first, nullptr);
    ExFreeToNPagedLookasideList(&list, first);
    void* again = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(again, first);
    // Stale contents of a reused entry are not handed out.
    const auto* bytes = static_cast<const unsigned char*>(again);
    for (SIZE_T i = 0; i < kEntrySize; ++i) ASSERT_EQ(bytes[i], km::Pool::kUninitializedByte) << i;
    EXPECT_EQ(pool.counters(kTag).allocations, 1u);
    EXPECT_EQ(list.L.TotalAllocates, 2u);
    EXPECT_EQ(list.L.AllocateMisses, 1u);
    ExFreeToNPagedLookasideList(&list, again);
    // Deleting the list hands its cached entry back to the pool, which brings the tag's live count
    // to zero.
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(pool.counters(kTag).liveCount, 0u);
}

TEST_F(LookasideTest, DepthBoundsWhatTheListKeeps) {
    // Each pair is a requested depth and the number of entries the list then keeps: 0 picks the
    // default depth, and 1000 is capped at the maximum.
    const std::pair<USHORT, USHORT> cases[] = {
        {0, km::kDefaultLookasideDepth},
        {2, 2},
        {1000, km::kMaximumLookasideDepth},
    };
    for (auto [depth, kept] : cases) {
        SCOPED_TRACE(depth);
        NPAGED_LOOKASIDE_LIST bounded{};
        ExInitializeNPagedLookasideList(&bounded, nullptr, nullptr, 0, kEntrySize, kTag, depth);
        std::vector<void*> entries;
        // The list starts empty, so each of these kept + 3 allocations misses and comes from the
        // pool.
        for (int i = 0; i < kept + 3; ++i) entries.push_back(ExAllocateFromNPagedLookasideList(&bounded));
        for (void* entry : entries) ExFreeToNPagedLookasideList(&bounded, entry);
        // Freeing them all fills the list to its depth, and the three extra frees go to the pool
        // as free misses. Cached entries are still pool blocks, so the tag's live count equals the
        // number kept until the list is deleted.
        EXPECT_EQ(bounded.L.CachedCount, kept);
        EXPECT_EQ(bounded.L.FreeMisses, 3u);
        EXPECT_EQ(pool.counters(kTag).liveCount, kept);
        ExDeleteNPagedLookasideList(&bounded);
        EXPECT_EQ(pool.counters(kTag).liveCount, 0u);
    }
}

// The list takes its owner from the scope in force at initialisation, so allocations made later
// under another owner's scope are still charged to device 'A'.
TEST_F(LookasideTest, EntriesAreChargedToTheOwnerCurrentAtInitialisation) {
    km::PoolOwner& driver = pool.createOwner("driver 'qzhbulk'");
    km::PoolOwner& device = pool.createOwner("device 'A'", &driver);
    km::PoolOwner& other = pool.createOwner("device 'B'", &driver);
    {
        km::PoolOwnerScope scope(device);
        ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, kEntrySize, kTag, 4);
    }
    void* out = nullptr;
    void* back = nullptr;
    {
        km::PoolOwnerScope scope(other);  // the list's owner wins
        out = ExAllocateFromNPagedLookasideList(&list);
        back = ExAllocateFromNPagedLookasideList(&list);
    }
    ExFreeToNPagedLookasideList(&list, back);
    // Both entries are live in the pool and charged to the device, 2 × 40 = 80 bytes, although one
    // is already back on the list.
    EXPECT_EQ(pool.checkLeaks(device), "tag 'lkas' 2 allocations 80 bytes");
    EXPECT_EQ(pool.checkLeaks(other), "");

    // Everything back on a list that was never deleted is still a leak.
    ExFreeToNPagedLookasideList(&list, out);
    // The report names the owner with its parent driver and gives the same two entries.
    std::string report = kt::verifierFailure(machine, [&] { pool.verifyNoLeaks(device, "was deleted"); });
    EXPECT_NE(
        report.find("pool leak when device 'A' of driver 'qzhbulk' was deleted: tag 'lkas' 2 allocations 80 bytes"),
        std::string::npos)
        << report;
    // Deleting the list frees both cached entries, so nothing stays charged to the driver or to
    // its devices.
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(pool.checkLeaks(driver), "");
}

TEST_F(LookasideTest, FaultInjectionCountsCacheHitsToo) {
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
    void* a = ExAllocateFromNPagedLookasideList(&list);
    void* b = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);

    // failNth counts the tag's allocations from here on, whether the list serves them from its
    // cache or from the pool. The first call below is a hit and succeeds; the second is the second
    // one counted, so it returns null although an entry was cached.
    pool.failNth(kTag, 2);
    void* hit = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_NE(hit, nullptr);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    void* kept = ExAllocateFromNPagedLookasideList(&list);  // the entry stayed on the list
    EXPECT_NE(kept, nullptr);
    // Misses stay at 2, from a and b at the start, because the injected failure is not counted as
    // a miss; it counts once as a failure of the tag.
    EXPECT_EQ(list.L.AllocateMisses, 2u);
    EXPECT_EQ(pool.counters(kTag).failures, 1u);

    pool.failAlways(kTag);  // a miss fails in the pool itself
    // hit and kept are both out, so the list is empty and this call misses; the always-fail rule
    // then fails it in the pool, the tag's second failure.
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    EXPECT_EQ(pool.counters(kTag).failures, 2u);
    pool.clearFaults();
    ExFreeToNPagedLookasideList(&list, hit);
    ExFreeToNPagedLookasideList(&list, kept);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(pool.counters(kTag).liveCount, 0u);
}

// A driver's own routines, recording how the list calls them.
struct RoutineLog {
    // Pool type and size of each call to allocateEntry, in call order; frees counts calls to
    // freeEntry.
    std::vector<POOL_TYPE> types;
    std::vector<SIZE_T> sizes;
    int frees = 0;
} routineLog;

// Records its arguments, then allocates through the pool and passes back whatever the pool
// returns, null included.
PVOID allocateEntry(POOL_TYPE type, SIZE_T size, ULONG tag) {
    routineLog.types.push_back(type);
    routineLog.sizes.push_back(size);
    return ExAllocatePoolWithTag(type, size, tag);
}

// Frees with kTag, the tag every list in this file is given.
void freeEntry(PVOID entry) {
    ++routineLog.frees;
    ExFreePoolWithTag(entry, kTag);
}

TEST_F(LookasideTest, DriverRoutinesRunOnBehalfOfTheListOwner) {
    // routineLog is global and shared by every test, so it is reset first.
    routineLog = {};
    km::PoolOwner& device = pool.createOwner("device 'A'");
    {
        km::PoolOwnerScope scope(device);
        // POOL_NX_ALLOCATION in the flags makes the list call its routine with NonPagedPoolNx, as
        // the recorded types show. Depth 1 keeps one entry.
        ExInitializeNPagedLookasideList(&list, allocateEntry, freeEntry, POOL_NX_ALLOCATION, kEntrySize, kTag, 1);
    }
    void* a = ExAllocateFromNPagedLookasideList(&list);
    void* b = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(routineLog.types, (std::vector<POOL_TYPE>{NonPagedPoolNx, NonPagedPoolNx}));
    EXPECT_EQ(routineLog.sizes, (std::vector<SIZE_T>{kEntrySize, kEntrySize}));
    // The routine runs outside the scope, yet its blocks are charged to device 'A', the list's
    // owner.
    EXPECT_EQ(pool.checkLeaks(device), "tag 'lkas' 2 allocations 80 bytes");
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    // With depth 1, freeing a fills the list, so only b goes to freeEntry; deleting the list then
    // frees the cached a, which is the second call.
    EXPECT_EQ(routineLog.frees, 1);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(routineLog.frees, 2);
    EXPECT_EQ(pool.checkLeaks(device), "");
}

// Same round trip as the first test, except that the entry comes from paged pool.
TEST_F(LookasideTest, PagedListWorksTheSameWay) {
    PAGED_LOOKASIDE_LIST paged{};
    ExInitializePagedLookasideList(&paged, nullptr, nullptr, 0, kEntrySize, kTag, 0);
    void* entry = ExAllocateFromPagedLookasideList(&paged);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(pool.lookup(entry)->kind, km::PoolKind::Paged);
    ExFreeToPagedLookasideList(&paged, entry);
    EXPECT_EQ(ExAllocateFromPagedLookasideList(&paged), entry);
    ExFreeToPagedLookasideList(&paged, entry);
    ExDeletePagedLookasideList(&paged);
    EXPECT_EQ(pool.counters(kTag).liveCount, 0u);
}

TEST_F(LookasideTest, ThreadsShareOneListSafely) {
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 2);
    // Two workers each run 200 rounds, each round allocating two entries from the list and freeing
    // them, with a pool block of another tag in between; the totals of 2 × 200 × 2 = 800 allocates
    // and 800 frees show that no list operation was lost.
    auto churn = [this] {
        for (int round = 0; round < 200; ++round) {
            void* a = ExAllocateFromNPagedLookasideList(&list);
            void* b = ExAllocateFromNPagedLookasideList(&list);
            void* c = ExAllocatePoolWithTag(NonPagedPool, 24, MakeTag("thrd"));
            // A failed ASSERT returns from the lambda and ends that worker's loop.
            ASSERT_TRUE(a && b && c);
            ExFreeToNPagedLookasideList(&list, b);
            ExFreePoolWithTag(c, MakeTag("thrd"));
            ExFreeToNPagedLookasideList(&list, a);
        }
    };
    machine.spawn("worker 1", churn);
    machine.spawn("worker 2", churn);
    // The counts below are read only after settle has let both workers finish.
    machine.settle();
    EXPECT_EQ(list.L.TotalAllocates, 800u);
    EXPECT_EQ(list.L.TotalFrees, 800u);
    EXPECT_EQ(pool.counters(MakeTag("thrd")).liveCount, 0u);
    ExDeleteNPagedLookasideList(&list);
    // Once the list is deleted, no block of any tag is live.
    EXPECT_EQ(pool.totals().liveCount, 0u);
}

// One misuse: a label for the trace, code that must fail the verifier, and a part of the report it
// must produce.
struct MisuseCase {
    const char* name;
    std::function<void()> body;
    std::string expected;
};

TEST(LookasideVerifierTest, MisuseFailsTheMachineNamingTheCallAndList) {
    // These are static, so the case lambdas can reach them and every case uses the same objects.
    // Each body therefore starts from a zeroed or freshly initialised list.
    static NPAGED_LOOKASIDE_LIST list;
    static PAGED_LOOKASIDE_LIST paged;
    // Zeroing first clears what an earlier case left behind, such as a live list, which a second
    // initialisation would report as live already.
    auto init = [] {
        list = {};
        ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
    };
    const std::vector<MisuseCase> cases = {
        {"entry freed to the list twice",
         [&] {
             init();
             void* entry = ExAllocateFromNPagedLookasideList(&list);
             ExFreeToNPagedLookasideList(&list, entry);
             ExFreeToNPagedLookasideList(&list, entry);
         },
         "which is on the list already (freed twice)"},
        {"block of another tag",
         [&] {
             init();
             ExFreeToNPagedLookasideList(&list, ExAllocatePoolWithTag(NonPagedPool, kEntrySize, MakeTag("iutd")));
         },
         "which is a block of tag 'iutd' and 40 bytes, not an entry of the list"},
        {"pointer the pool never gave out",
         [&] {
             init();
             int local = 0;
             ExFreeToNPagedLookasideList(&list, &local);
         },
         "which the pool never gave out"},
        {"allocation after delete",
         [&] {
             init();
             ExDeleteNPagedLookasideList(&list);
             ExAllocateFromNPagedLookasideList(&list);
         },
         "ExAllocateFromNPagedLookasideList on list 0x"},
        {"free after delete",
         [&] {
             init();
             void* entry = ExAllocateFromNPagedLookasideList(&list);
             ExDeleteNPagedLookasideList(&list);
             ExFreeToNPagedLookasideList(&list, entry);
         },
         "which was deleted"},
        {"list never initialised",
         [&] {
             // Zeroed and never initialised; the report also names the calling thread, 'host'.
             list = {};
             ExFreeToNPagedLookasideList(&list, nullptr);
         },
         "which was never initialised, by thread 'host'"},
        {"initialised twice",
         [&] {
             init();
             ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
         },
         "which is live already"},
        {"entry too small",
         [&] {
             list = {};
             // Initialisation refuses an entry size of 4 and the report names the minimum.
             ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 4, kTag, 0);
         },
         "entry size 4 below the minimum"},
        {"raise on failure",
         [&] {
             list = {};
             ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_RAISE_IF_ALLOCATION_FAILURE, kEntrySize,
                                             kTag, 0);
         },
         "POOL_RAISE_IF_ALLOCATION_FAILURE"},
        {"null list", [] { ExAllocateFromNPagedLookasideList(nullptr); }, "on a null list"},
        {"paged list at dispatch level",
         [&] {
             paged = {};
             ExInitializePagedLookasideList(&paged, nullptr, nullptr, 0, kEntrySize, kTag, 0);
             KIRQL old;
             // Paged lists are refused at DISPATCH_LEVEL. The raised IRQL is not lowered here, so
             // the loop resets it.
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             ExAllocateFromPagedLookasideList(&paged);
         },
         "ExAllocateFromPagedLookasideList called at DISPATCH_LEVEL"},
    };
    for (const MisuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own machine, so a failure in one case does not carry into the next.
        sim::Machine machine;
        std::string report = kt::verifierFailure(machine, c.body);
        EXPECT_NE(report.find(c.expected), std::string::npos) << report;
        // The IRQL is part of the host thread's state, which outlives the machine, and the paged
        // case leaves it at DISPATCH_LEVEL.
        km::threadState().irql = PASSIVE_LEVEL;
    }
}

}  // namespace
