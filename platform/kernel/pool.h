// The machine's pool: every allocation a driver makes, with its tag, its kind
// (paged or non-paged) and the owner it is charged to (a device object, a
// driver, or the machine itself). The pool checks leaks per owner, injects
// allocation failures exactly and reproducibly, and keeps per-tag counters.
//
// Memory comes from the host allocator, so the address sanitizer sees
// overruns; the pool only keeps the bookkeeping, keyed by address, under one
// short mutex (pool calls are legal at DISPATCH_LEVEL and never block through
// the scheduler).
//
// Owners: createOwner() returns an owner that lives until retireOwner(). A
// retired owner stays in memory while something still refers to it (a live
// allocation charged to it, a child, a PoolOwnerScope, a lookaside list), so
// freeing a leaked block after its device is gone stays safe. An allocation
// charged to a retired owner goes to its nearest owner still present, else
// to the machine.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"
#include "platform/sim/scheduler.h"

namespace km {

class Pool;

// A tag as its four characters, lowest byte first ("iutd"); a byte outside
// printable ASCII is written as \xNN.
std::string tagText(ULONG tag);

// Whom allocations are charged to. Created and retired by the pool.
class PoolOwner {
public:
    PoolOwner(const PoolOwner&) = delete;
    PoolOwner& operator=(const PoolOwner&) = delete;

    // As given to createOwner ("device 'A'", "driver 'qzhbulk'").
    const std::string& name() const { return name_; }
    PoolOwner* parent() const { return parent_; }
    Pool& pool() const { return *pool_; }
    // The name followed by each ancestor's: "device 'A' of driver 'qzhbulk'".
    std::string description() const;

private:
    friend class Pool;
    struct Usage {
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
    };

    PoolOwner(Pool& pool, std::string name, PoolOwner* parent)
        : pool_(&pool), name_(std::move(name)), parent_(parent) {}

    Pool* pool_;
    std::string name_;
    PoolOwner* parent_;
    // Guarded by the pool's mutex.
    bool retired_ = false;
    // The creator's hold (dropped by retireOwner), one per live allocation,
    // child, scope and lookaside list. The owner is destroyed when retired
    // and no hold is left.
    std::size_t holds_ = 1;
    std::vector<PoolOwner*> children_;  // children not yet retired
    std::map<ULONG, Usage> live_;       // per tag
};

enum class PoolKind { NonPaged, Paged };

// Counters of one tag (or of every tag, from totals()).
struct TagCounters {
    std::uint64_t allocations = 0;  // allocations that succeeded
    std::uint64_t failures = 0;     // allocations refused (injected or too large)
    std::uint64_t frees = 0;
    std::uint64_t liveCount = 0;
    std::uint64_t liveBytes = 0;
};

// Live allocations of one tag charged to an owner (and its present children).
struct TagUsage {
    ULONG tag = 0;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

// What the pool knows about one live block.
struct PoolBlockInfo {
    SIZE_T size = 0;
    ULONG tag = 0;
    PoolKind kind = PoolKind::NonPaged;
    PoolOwner* owner = nullptr;
};

struct PoolRequest {
    PoolKind kind = PoolKind::NonPaged;
    SIZE_T size = 0;
    ULONG tag = 0;
    // Zeroed, or filled with kUninitializedByte so that code relying on
    // zeroed memory shows up.
    bool zero = false;
    bool cacheAligned = false;
    // The platform routine the driver called, for verifier messages.
    std::string_view call = "ExAllocatePoolWithTag";
    // Null: the calling thread's current owner (PoolOwnerScope), else the
    // machine.
    PoolOwner* owner = nullptr;
};

class Pool {
public:
    // Contents of a block not asked to be zeroed, and of a block being freed.
    static constexpr unsigned char kUninitializedByte = 0xCD;
    static constexpr unsigned char kFreedByte = 0xDD;
    // Larger requests are refused (null): no driver of this machine needs
    // that much, and a size computed from bad input should fail, not fill
    // the host's memory.
    static constexpr SIZE_T kLargestAllocation = SIZE_T(256) << 20;
    static constexpr SIZE_T kCacheLine = 64;

    explicit Pool(sim::Scheduler& scheduler);
    // Frees the host memory of every block still live; never throws. Leaks
    // are the verifier's business (verifyNoLeaks), not the destructor's.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // --- Allocation ------------------------------------------------------
    // Verifier failures: a zero tag, paged memory above APC_LEVEL,
    // non-paged above DISPATCH_LEVEL. Null when a fault is injected, the
    // size exceeds kLargestAllocation or the host has no memory. A zero-size
    // request gets a valid, unique block of zero bytes (as the platform's
    // pool does); it is counted and leak-checked like any other.
    void* allocate(const PoolRequest& request);
    // Verifier failures: a pointer the pool never gave out, one already
    // freed, a tag other than the block's (when `expectedTag` is given),
    // paged memory freed above APC_LEVEL or non-paged above DISPATCH_LEVEL.
    void free(void* block, std::optional<ULONG> expectedTag, std::string_view call);
    // The live block starting at `block`, if any.
    std::optional<PoolBlockInfo> lookup(const void* block) const;

    // --- Owners ----------------------------------------------------------
    PoolOwner& createOwner(std::string name, PoolOwner* parent = nullptr);
    // The owner is no longer present: its later allocations are charged to
    // its parent, and its parent's leak check no longer covers it. Retiring
    // the machine's owner or an owner twice is a logic_error.
    void retireOwner(PoolOwner& owner);
    PoolOwner& machineOwner() { return *machine_; }
    // The calling thread's owner (PoolOwnerScope), else the machine's.
    PoolOwner& currentOwner();
    // Keeps a retired owner in memory for something that charges to it
    // later (a scope, a lookaside list); each hold needs one release.
    void holdOwner(PoolOwner& owner);
    void releaseOwner(PoolOwner& owner);

    // --- Leak checks -----------------------------------------------------
    // Live blocks charged to `owner` and to its children still present,
    // per tag, largest first.
    std::vector<TagUsage> leaks(PoolOwner& owner) const;
    // "tag 'iutd' 2 allocations 96 bytes; tag 'cbt2' 1 allocation 80 bytes",
    // empty when clean.
    std::string checkLeaks(PoolOwner& owner) const;
    // A verifier failure when `owner` has leaks: "pool leak when device 'A'
    // of driver 'qzhbulk' <event>: <report>". `event` says what happened to
    // the owner ("was deleted", "was unloaded").
    void verifyNoLeaks(PoolOwner& owner, std::string_view event) const;

    // --- Fault injection -------------------------------------------------
    // Rules count allocation attempts from the moment they are set; several
    // can hold at once and any one of them fails an allocation.
    // Fails only the n-th allocation of `tag` from now on (n >= 1).
    void failNth(ULONG tag, std::uint64_t n);
    // Fails every allocation of `tag`.
    void failAlways(ULONG tag);
    // Fails each allocation (of `tag`, or of any tag) with this probability,
    // drawn from the machine's seeded random source.
    void failWithProbability(double probability, std::optional<ULONG> tag = std::nullopt);
    void clearFaults();
    void clearFaults(ULONG tag);
    // Consults the rules for one allocation of `tag` that does not reach
    // allocate() (a lookaside list serving from its cache); true means it
    // fails, and it is counted as a failure.
    bool injectFault(ULONG tag);

    // --- Counters --------------------------------------------------------
    TagCounters counters(ULONG tag) const;
    TagCounters totals() const;
    // Every tag seen so far with its counters (a fault sweep counts the
    // allocation sites of an operation from two of these).
    std::map<ULONG, TagCounters> tagCounters() const;

private:
    struct Block {
        SIZE_T size;
        ULONG tag;
        PoolKind kind;
        PoolOwner* owner;
    };
    struct TagFaults {
        std::uint64_t countdown = 0;  // 0: no n-th rule
        bool always = false;
        std::optional<double> probability;
    };
    struct FreedBlock {
        ULONG tag;
        std::uint64_t sequence;
    };
    using Lock = std::unique_lock<std::mutex>;

    std::string describeUnknown(const Lock& lock, const void* block, std::string_view call) const;
    bool shouldFail(const Lock& lock, ULONG tag);
    bool draw(const Lock& lock, double probability);
    PoolOwner& chargeable(const Lock& lock, PoolOwner& owner);
    void release(const Lock& lock, PoolOwner& owner);
    void rememberFreed(const Lock& lock, std::uintptr_t address, ULONG tag);
    void collect(const Lock& lock, const PoolOwner& owner, std::map<ULONG, PoolOwner::Usage>& out) const;
    PoolOwner& resolveRequestOwner(const PoolRequest& request);

    sim::Scheduler& scheduler_;
    mutable std::mutex mutex_;
    std::map<std::uintptr_t, Block> blocks_;
    std::map<PoolOwner*, std::unique_ptr<PoolOwner>> owners_;
    PoolOwner* machine_ = nullptr;
    std::map<ULONG, TagCounters> counters_;
    std::map<ULONG, TagFaults> faults_;
    std::optional<double> anyTagProbability_;
    // Recently freed addresses, to tell a double free from a wild pointer;
    // bounded, oldest forgotten first.
    std::map<std::uintptr_t, FreedBlock> freed_;
    std::deque<std::pair<std::uintptr_t, std::uint64_t>> freedOrder_;
    std::uint64_t freedSequence_ = 0;
};

// Charges the calling thread's allocations to `owner` while it lives, then
// restores the owner before it. Holds the owner, so retiring it meanwhile is
// safe.
class PoolOwnerScope {
public:
    explicit PoolOwnerScope(PoolOwner& owner);
    ~PoolOwnerScope();
    PoolOwnerScope(const PoolOwnerScope&) = delete;
    PoolOwnerScope& operator=(const PoolOwnerScope&) = delete;

private:
    PoolOwner* owner_;
    PoolOwner* previous_;
};

}  // namespace km
