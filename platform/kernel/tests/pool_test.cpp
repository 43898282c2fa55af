/*
 * Tests the simulated kernel pool through the driver allocation calls. It covers tag text, fault
 * rules that fail chosen allocations of a tag, charging to owners with leak reports, verifier
 * failures for misused calls, and the contents, sizes and alignment of blocks. Fault rules and
 * owner scopes are state of the machine's pool and must be set before the allocations they govern.
 * Owners form a tree from device to driver to the machine owner. A block is charged to the owner
 * of the innermost scope in force, or to the machine owner when no scope is in force.
 */
#include "platform/kernel/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/kernel/thread_state.h"
#include "platform/machine/machine.h"
#include "platform/sim/failure.h"

namespace {

// Rules target this tag; kCbt2 is the tag that must stay unaffected.
constexpr ULONG kIutd = MakeTag("iutd");
constexpr ULONG kCbt2 = MakeTag("cbt2");

// True when each of the size bytes equals value; for a size of zero it returns true.
bool allBytesAre(const void* memory, std::size_t size, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(memory);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

TEST(PoolTest, TagTextShowsFourCharactersLowestByteFirst) {
    EXPECT_EQ(km::tagText(kIutd), "iutd");
    // Lowest byte first: 0x62, 0x7A and 0x41 read as b, z and A, and the zero top byte is written
    // as an escape.
    EXPECT_EQ(km::tagText(0x00417A62), "bzA\\x00");
}

// --- Fault injection ----------------------------------------------------------

class PoolFailNthTest : public ::testing::TestWithParam<std::uint64_t> {};

// The rule set after `before` counts only later allocations of kIutd. With n = 3, the third
// allocation in the loop fails and the other five succeed.
TEST_P(PoolFailNthTest, OnlyTheNthAllocationOfTheTagFails) {
    sim::Machine machine;
    km::Pool& pool = machine.kernel().pool();
    void* before = ExAllocatePoolWithTag(NonPagedPool, 8, kIutd);  // not counted: the rule starts now
    const std::uint64_t n = GetParam();
    pool.failNth(kIutd, n);

    std::vector<void*> blocks;
    for (std::uint64_t i = 1; i <= 6; ++i) {
        // Another tag in between neither counts nor fails.
        void* other = ExAllocatePoolWithTag(NonPagedPool, 8, kCbt2);
        ASSERT_NE(other, nullptr);
        ExFreePoolWithTag(other, kCbt2);
        void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kIutd);
        EXPECT_EQ(block == nullptr, i == n) << "allocation " << i;
        if (block) blocks.push_back(block);
    }
    km::TagCounters counters = pool.counters(kIutd);
    EXPECT_EQ(counters.failures, 1u);
    EXPECT_EQ(counters.allocations, 6u);  // 1 before the rule, 5 after
    // Live blocks are `before` plus the five that succeeded: 6 × 8 = 48 bytes.
    EXPECT_EQ(counters.liveCount, 6u);
    EXPECT_EQ(counters.liveBytes, 48u);
    for (void* block : blocks) ExFreePoolWithTag(block, kIutd);
    ExFreePoolWithTag(before, kIutd);
    EXPECT_EQ(pool.counters(kIutd).liveCount, 0u);
    // Six frees, one for each live block; the failed allocation has nothing to free.
    EXPECT_EQ(pool.counters(kIutd).frees, 6u);
}

// n = 1, 3 and 6 put the failure first, in the middle and last.
INSTANTIATE_TEST_SUITE_P(Pool, PoolFailNthTest, ::testing::Values(1u, 3u, 6u));

// failAlways fails every allocation of the tag, by either routine, until clearFaults is called.
// Both refused calls count as failures, and kCbt2 is untouched.
TEST(PoolTest, FailAlwaysHoldsUntilCleared) {
    sim::Machine machine;
    km::Pool& pool = machine.kernel().pool();
    pool.failAlways(kIutd);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kIutd), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kIutd), nullptr);
    void* other = ExAllocatePoolWithTag(PagedPool, 8, kCbt2);
    EXPECT_NE(other, nullptr);
    pool.clearFaults();
    void* block = ExAllocatePoolWithTag(PagedPool, 8, kIutd);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(pool.counters(kIutd).failures, 2u);
    ExFreePool(block);
    ExFreePool(other);
}

TEST(PoolTest, BadFaultRulesAreRefused) {
    sim::Machine machine;
    km::Pool& pool = machine.kernel().pool();
    // Counting starts at 1, so n = 0 is refused; a probability of 1.5 and NaN are refused as well.
    EXPECT_THROW(pool.failNth(kIutd, 0), std::invalid_argument);
    EXPECT_THROW(pool.failWithProbability(1.5), std::invalid_argument);
    EXPECT_THROW(pool.failWithProbability(std::nan("")), std::invalid_argument);
}

// The seed here drives the probability rule in failurePattern.
sim::MachineOptions seeded(std::uint64_t seed) {
    sim::MachineOptions options;
    options.seed = seed;
    return options;
}

// Which of 100 allocations of `kIutd` fail on a machine with this seed; the
// other tag must never fail.
std::vector<bool> failurePattern(std::uint64_t seed) {
    sim::Machine machine(seeded(seed));
    // The rule is given for kIutd only, at probability 0.3.
    machine.kernel().pool().failWithProbability(0.3, kIutd);
    std::vector<bool> pattern;
    for (int i = 0; i < 100; ++i) {
        void* block = ExAllocatePoolWithTag(NonPagedPool, 16, kIutd);
        pattern.push_back(block == nullptr);
        if (block) ExFreePoolWithTag(block, kIutd);
        void* other = ExAllocatePoolWithTag(NonPagedPool, 16, kCbt2);
        EXPECT_NE(other, nullptr);
        if (other) ExFreePoolWithTag(other, kCbt2);
    }
    // Each null in the pattern is one counted failure of the tag.
    EXPECT_EQ(machine.kernel().pool().counters(kIutd).failures,
              static_cast<std::uint64_t>(std::count(pattern.begin(), pattern.end(), true)));
    return pattern;
}

TEST(PoolTest, ProbabilityFailuresAreReproducibleForTheSeed) {
    const std::vector<bool> first = failurePattern(42);
    const std::vector<bool> again = failurePattern(42);
    const std::vector<bool> otherSeed = failurePattern(43);
    // The same seed gives the same pattern and seed 43 a different one. About 30 of the 100 should
    // fail, checked loosely between 10 and 60.
    EXPECT_EQ(first, again);
    EXPECT_NE(first, otherSeed);
    const auto failures = std::count(first.begin(), first.end(), true);
    EXPECT_GT(failures, 10);
    EXPECT_LT(failures, 60);
}

TEST(PoolTest, ProbabilityForAnyTagFailsEveryTag) {
    sim::Machine machine(seeded(1));
    // With no tag given, the rule covers every tag; at probability 1.0 each allocation fails,
    // which makes two in the totals.
    machine.kernel().pool().failWithProbability(1.0);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, kIutd), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, kCbt2), nullptr);
    EXPECT_EQ(machine.kernel().pool().totals().failures, 2u);
}

// --- Owners and leak checks ------------------------------------------------

TEST(PoolOwnerTest, LeakReportTellsDevicesOfOneDriverApart) {
    sim::Machine machine;
    km::Pool& pool = machine.kernel().pool();
    km::PoolOwner& driver = pool.createOwner("driver 'qzhbulk'");
    km::PoolOwner& deviceA = pool.createOwner("device 'A'", &driver);
    km::PoolOwner& deviceB = pool.createOwner("device 'B'", &driver);

    std::vector<std::pair<void*, ULONG>> blocks;
    {
        km::PoolOwnerScope scope(deviceA);
        blocks.emplace_back(ExAllocatePoolWithTag(NonPagedPoolNx, 48, kIutd), kIutd);
        blocks.emplace_back(ExAllocatePoolWithTag(NonPagedPoolNx, 48, kIutd), kIutd);
        blocks.emplace_back(ExAllocatePool2(POOL_FLAG_PAGED, 80, kCbt2), kCbt2);
        {
            km::PoolOwnerScope inner(deviceB);
            blocks.emplace_back(ExAllocatePoolWithTag(NonPagedPool, 16, kIutd), kIutd);
        }
        // The outer scope is back in force.
        blocks.emplace_back(ExAllocatePoolWithTag(NonPagedPool, 1, kCbt2), kCbt2);
    }
    {
        km::PoolOwnerScope scope(driver);
        blocks.emplace_back(ExAllocatePoolWithTag(NonPagedPool, 100, kIutd), kIutd);
    }
    void* machineBlock = ExAllocatePoolWithTag(NonPagedPool, 7, kIutd);  // no scope: the machine

    // deviceA holds 2 × 48 = 96 bytes of iutd and 80 + 1 = 81 bytes of cbt2, the 1-byte block
    // coming after the inner scope ended. Paged and non-paged blocks count together.
    EXPECT_EQ(pool.checkLeaks(deviceA), "tag 'iutd' 2 allocations 96 bytes; tag 'cbt2' 2 allocations 81 bytes");
    EXPECT_EQ(pool.checkLeaks(deviceB), "tag 'iutd' 1 allocation 16 bytes");
    // The driver's report adds its own block to both devices' blocks: iutd 96 + 16 + 100 = 212
    // bytes over 4 allocations.
    EXPECT_EQ(pool.checkLeaks(driver), "tag 'iutd' 4 allocations 212 bytes; tag 'cbt2' 2 allocations 81 bytes");
    // The unscoped 7-byte block is charged to the machine owner.
    EXPECT_EQ(pool.checkLeaks(pool.machineOwner()), "tag 'iutd' 1 allocation 7 bytes");

    // verifyNoLeaks fails the machine through the verifier while the owner still has live blocks.
    // The report names the owner with its parent and includes the event text.
    std::string report = kt::verifierFailure(machine, [&] { pool.verifyNoLeaks(deviceA, "was deleted"); });
    EXPECT_NE(report.find("pool leak when device 'A' of driver 'qzhbulk' was deleted: tag 'iutd' 2 allocations 96 "
                          "bytes; tag 'cbt2' 2 allocations 81 bytes"),
              std::string::npos)
        << report;

    // A retired device no longer counts for its driver, though its blocks
    // stay live and can still be freed.
    pool.retireOwner(deviceA);
    // Without deviceA, the driver counts deviceB's 16 bytes and its own 100: 116 bytes over 2
    // allocations.
    EXPECT_EQ(pool.checkLeaks(driver), "tag 'iutd' 2 allocations 116 bytes");
    for (auto [block, tag] : blocks) ExFreePoolWithTag(block, tag);
    ExFreePool(machineBlock);
    EXPECT_EQ(pool.checkLeaks(deviceB), "");
    EXPECT_EQ(pool.checkLeaks(driver), "");
    // Once nothing is live, verifyNoLeaks returns without failing.
    EXPECT_NO_THROW(pool.verifyNoLeaks(driver, "was unloaded"));
    pool.retireOwner(deviceB);
    pool.retireOwner(driver);
    EXPECT_EQ(pool.totals().liveCount, 0u);
}

// A retired owner passes new charges to its parent. The retired device's block lands on the
// driver, and the retired driver, which has no parent, passes its charges to the machine owner.
TEST(PoolOwnerTest, AllocationsForARetiredOwnerGoToItsParent) {
    sim::Machine machine;
    km::Pool& pool = machine.kernel().pool();
    km::PoolOwner& driver = pool.createOwner("driver 'qzhbulk'");
    km::PoolOwner& device = pool.createOwner("device 'A'", &driver);
    void* block = nullptr;
    {
        // The scope keeps the device in memory across its retirement.
        km::PoolOwnerScope scope(device);
        pool.retireOwner(device);
        block = ExAllocatePoolWithTag(NonPagedPool, 24, kIutd);
    }
    EXPECT_EQ(pool.checkLeaks(driver), "tag 'iutd' 1 allocation 24 bytes");
    pool.retireOwner(driver);
    void* orphan = nullptr;
    {
        km::PoolOwnerScope scope(driver);
        orphan = ExAllocatePoolWithTag(NonPagedPool, 8, kIutd);
    }
    EXPECT_EQ(pool.checkLeaks(pool.machineOwner()), "tag 'iutd' 1 allocation 8 bytes");
    ExFreePool(block);
    ExFreePool(orphan);
    // The machine owner is the root of the tree and cannot be retired.
    EXPECT_THROW(pool.retireOwner(pool.machineOwner()), std::logic_error);
}

// --- Verifier rules ---------------------------------------------------------

struct VerifierCase {
    // A label for the trace and a body that must fail the verifier.
    const char* name;
    std::function<void()> body;
    std::vector<std::string> expected;  // substrings of the report
};

TEST(PoolVerifierTest, BrokenRulesFailTheMachineNamingCallThreadAndTag) {
    const std::vector<VerifierCase> cases = {
        {"wrong tag",
         [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, kIutd), kCbt2); },
         {"ExFreePoolWithTag of 0x", "with tag 'cbt2'", "allocated with tag 'iutd'", "thread 'host'"}},
        {"double free",
         [] {
             void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kIutd);
             ExFreePoolWithTag(block, kIutd);
             ExFreePool(block);
         },
         {"ExFreePool of 0x", "(tag 'iutd'), which was already freed", "thread 'host'"}},
        {"pointer inside a block",
         [] { ExFreePool(static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 32, kIutd)) + 16); },
         {"ExFreePool of 0x", "points 16 bytes into the block", "tag 'iutd', 32 bytes"}},
        {"foreign pointer",
         [] {
             int local = 0;
             ExFreePool(&local);
         },
         {"which the pool never gave out", "thread 'host'"}},
        {"null pointer", [] { ExFreePool(nullptr); }, {"ExFreePool of a null pointer"}},
        {"zero tag", [] { ExAllocatePoolWithTag(NonPagedPool, 8, 0); }, {"ExAllocatePoolWithTag with tag 0"}},
        {"zero tag, new routine", [] { ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 0); }, {"ExAllocatePool2 with tag 0"}},
        {"paged at dispatch level",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             // Paged pool may only be used below DISPATCH_LEVEL. The report gives the call, the
             // tag, the size, the level and the thread.
             ExAllocatePoolWithTag(PagedPool, 8, kIutd);
         },
         {"ExAllocatePoolWithTag of paged pool (tag 'iutd', 8 bytes) at DISPATCH_LEVEL by thread 'host'"}},
        {"paged freed at dispatch level",
         [] {
             void* block = ExAllocatePool2(POOL_FLAG_PAGED, 8, kIutd);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             ExFreePoolWithTag(block, kIutd);
         },
         {"ExFreePoolWithTag of paged pool 0x", "at DISPATCH_LEVEL"}},
        {"non-paged above dispatch level",
         [] {
             KIRQL old;
             // One level above DISPATCH_LEVEL is reported as a device level, and even non-paged
             // pool is refused there.
             KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
             ExAllocatePoolWithTag(NonPagedPool, 8, kIutd);
         },
         {"of non-paged pool", "at a device level"}},
        {"unknown pool type",
         [] { ExAllocatePoolWithTag(static_cast<POOL_TYPE>(2), 8, kIutd); },
         {"unsupported pool type 2"}},
        {"raise on failure",
         [] { ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_RAISE_ON_FAILURE, 8, kIutd); },
         {"POOL_FLAG_RAISE_ON_FAILURE"}},
    };
    // Each case gets its own machine, and its report is searched for every listed part.
    for (const VerifierCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine machine;
        std::string report = kt::verifierFailure(machine, c.body);
        for (const std::string& part : c.expected) EXPECT_NE(report.find(part), std::string::npos) << report;
        // The IRQL is the thread's; leave the host thread as it was.
        km::threadState().irql = PASSIVE_LEVEL;
    }
}

TEST(PoolVerifierTest, NonPagedAllocationAtDispatchLevelIsAllowed) {
    sim::Machine machine;
    // Unlike paged pool in the cases above, non-paged pool is still allowed at DISPATCH_LEVEL.
    // KeRaiseIrqlToDpcLevel returns the old level for KeLowerIrql.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kIutd);
    EXPECT_NE(block, nullptr);
    ExFreePoolWithTag(block, kIutd);
    KeLowerIrql(old);
}

// --- Contents and sizes -----------------------------------------------------

TEST(PoolTest, NewRoutineZeroesAndOldRoutineDoesNot) {
    sim::Machine machine;
    constexpr std::size_t kSize = 200;
    // ExAllocatePool2 zeroes a block unless POOL_FLAG_UNINITIALIZED is given. The uninitialised
    // block and the old routine's block carry the pool's fill byte in each of their 200 bytes.
    void* zeroed = ExAllocatePool2(POOL_FLAG_NON_PAGED, kSize, kIutd);
    void* uninitialised = ExAllocatePool2(POOL_FLAG_PAGED | POOL_FLAG_UNINITIALIZED, kSize, kIutd);
    void* old = ExAllocatePoolWithTag(NonPagedPool, kSize, kIutd);
    ASSERT_TRUE(zeroed && uninitialised && old);
    EXPECT_TRUE(allBytesAre(zeroed, kSize, 0));
    EXPECT_TRUE(allBytesAre(uninitialised, kSize, km::Pool::kUninitializedByte));
    EXPECT_TRUE(allBytesAre(old, kSize, km::Pool::kUninitializedByte));
    ExFreePool(zeroed);
    ExFreePool(uninitialised);
    ExFreePool(old);
}

TEST(PoolTest, InvalidFlagsOfTheNewRoutineGiveNull) {
    sim::Machine machine;
    const POOL_FLAGS invalid[] = {
        0,                                      // no kind
        POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED,  // two kinds
        POOL_FLAG_NON_PAGED | 0x10,             // unknown required flag
        POOL_FLAG_PAGED | POOL_FLAG_SESSION,    // session pool
    };
    // For these flags ExAllocatePool2 returns null instead of failing the machine: no pool kind,
    // both kinds, an unknown required bit, or session pool.
    for (POOL_FLAGS flags : invalid) EXPECT_EQ(ExAllocatePool2(flags, 8, kIutd), nullptr) << flags;
    // An unknown optional flag is ignored.
    void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED | (POOL_FLAGS(1) << 40), 8, kIutd);
    EXPECT_NE(block, nullptr);
    ExFreePool(block);
}

TEST(PoolTest, ZeroSizeGivesDistinctBlocksAndHugeSizesAreRefused) {
    sim::Machine machine;
    km::Pool& pool = machine.kernel().pool();
    // A zero-size request still yields a live, distinct block, charged as 0 bytes.
    void* first = ExAllocatePoolWithTag(NonPagedPool, 0, kIutd);
    void* second = ExAllocatePool2(POOL_FLAG_NON_PAGED, 0, kIutd);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(pool.checkLeaks(pool.machineOwner()), "tag 'iutd' 2 allocations 0 bytes");

    // SIZE_MAX and one byte past kLargestAllocation are refused with null, and each counts as a
    // failure of the tag.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_MAX, kIutd), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_PAGED, km::Pool::kLargestAllocation + 1, kIutd), nullptr);
    EXPECT_EQ(pool.counters(kIutd).failures, 2u);
    ExFreePoolWithTag(first, kIutd);
    ExFreePoolWithTag(second, kIutd);
}

TEST(PoolTest, CacheAlignedBlocksStartOnACacheLine) {
    sim::Machine machine;
    // Sizes 3 and 65 both come back aligned to kCacheLine, whether asked for by the old pool type
    // or by the new flag.
    void* a = ExAllocatePoolWithTag(NonPagedPoolNxCacheAligned, 3, kIutd);
    void* b = ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_CACHE_ALIGNED, 65, kIutd);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % km::Pool::kCacheLine, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % km::Pool::kCacheLine, 0u);
    ExFreePool(a);
    ExFreePool(b);
}

TEST(PoolTest, BlocksLiveAtShutdownAreReleasedByTheMachine) {
    // Under the address sanitizer a host leak here fails the run.
    sim::Machine machine;
    km::PoolOwner& driver = machine.kernel().pool().createOwner("driver 'qzhbulk'");
    // The scope is declared after the machine, so it ends first. The two blocks are never freed,
    // and the machine releases them when it is destroyed.
    km::PoolOwnerScope scope(driver);
    EXPECT_NE(ExAllocatePoolWithTag(NonPagedPool, 64, kIutd), nullptr);
    EXPECT_NE(ExAllocatePool2(POOL_FLAG_PAGED, 64, kCbt2), nullptr);
}

}  // namespace
