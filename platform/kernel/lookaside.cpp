/*
 * Implements both lookaside list variants through shared helpers that take a Variant for the IRQL
 * limit, pool kind and routine names in messages. initialize validates the arguments, holds the
 * current pool owner and marks the list live. allocateFrom pops the cache or falls back to the
 * allocate routine, and freeTo pushes onto the cache up to Depth or hands the entry to the free
 * routine. remove marks the list deleted, frees the cache and releases the owner. State changes
 * happen under a mutex chosen by the list's address, and driver routines and pool allocate and
 * free calls run after it is released, on a copy of the state.
 */
#include "platform/kernel/lookaside.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace {

using km::LookasideListState;

// Any Signature other than these two, such as the leftover memory of an object never initialised,
// reads as never initialised.
constexpr ULONG64 kLiveSignature = 0x4C6976654C6F6F6BULL;     // "kooLeviL"
constexpr ULONG64 kDeletedSignature = 0x44656C644C6F6F6BULL;  // "kooLdleD"

// The routine names of one variant, for verifier messages.
struct Variant {
    bool paged;
    const char* initialize;
    const char* allocate;
    const char* free;
    const char* remove;
};
constexpr Variant kNonPaged{false, "ExInitializeNPagedLookasideList", "ExAllocateFromNPagedLookasideList",
                            "ExFreeToNPagedLookasideList", "ExDeleteNPagedLookasideList"};
constexpr Variant kPaged{true, "ExInitializePagedLookasideList", "ExAllocateFromPagedLookasideList",
                         "ExFreeToPagedLookasideList", "ExDeletePagedLookasideList"};

// The list object is the driver's plain memory, so its lock lives here: a
// few mutexes shared by address. They are held only for a few field updates
// and a pool look-up, never while calling a driver's routine.
std::mutex& lockFor(const LookasideListState& list) {
    static std::array<std::mutex, 64> stripes;
    // Shifting by 4 drops bits that the 16-byte alignment of list objects keeps at zero, so
    // neighbouring lists use different stripes. For example, lists at 0x1000 and 0x1010 map to
    // stripes 0 and 1.
    return stripes[(reinterpret_cast<std::uintptr_t>(&list) >> 4) % stripes.size()];
}

// Paged lists are usable up to APC_LEVEL, nonpaged ones up to DISPATCH_LEVEL.
KIRQL highestIrql(const Variant& variant) { return variant.paged ? APC_LEVEL : DISPATCH_LEVEL; }

km::PoolKind kindOf(const Variant& variant) { return variant.paged ? km::PoolKind::Paged : km::PoolKind::NonPaged; }

// Empty when the list is live, else why it is not.
std::string notLive(const LookasideListState& list, const char* call) {
    if (list.Signature == kLiveSignature) return {};
    return fmt::format("{} on list {}, which {}, by thread {}", call, fmt::ptr(&list),
                       list.Signature == kDeletedSignature ? "was deleted" : "was never initialised",
                       km::verifier::currentThreadName());
}

// The link stored in an entry's first bytes. It is only meaningful while the entry sits in the
// cache, since once handed out those bytes belong to the driver.
PVOID& linkOf(PVOID entry) { return *static_cast<PVOID*>(entry); }

void initialize(LookasideListState& list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free, ULONG flags, SIZE_T size,
                ULONG tag, USHORT depth, const Variant& variant) {
    km::verifier::requireAtMost(highestIrql(variant), variant.initialize);
    std::string problem;
    // Checks run in order and only the first problem is reported. For example, flags 0x210 report
    // the raise flag, not the size.
    if (flags & POOL_RAISE_IF_ALLOCATION_FAILURE) {
        problem =
            "POOL_RAISE_IF_ALLOCATION_FAILURE, which this machine cannot honour (it has no structured "
            "exceptions)";
    } else if (flags & ~POOL_NX_ALLOCATION) {
        // Masking out POOL_NX_ALLOCATION leaves only unknown bits. For example, flags 0x201 report
        // 0x1.
        problem = fmt::format("unknown flags {:#x}", flags & ~POOL_NX_ALLOCATION);
    } else if (size < LOOKASIDE_MINIMUM_BLOCK_SIZE) {
        problem = fmt::format("entry size {} below the minimum of {}", size, LOOKASIDE_MINIMUM_BLOCK_SIZE);
    } else if (tag == 0) {
        problem = "tag 0";
    }
    if (!problem.empty()) {
        km::verifier::fail(fmt::format("{} of list {} (tag '{}') with {} by thread {}", variant.initialize,
                                       fmt::ptr(&list), km::tagText(tag), problem, km::verifier::currentThreadName()));
    }

    km::Pool& pool = km::world().pool();
    // The owner current now is charged for every entry until the list is deleted.
    km::PoolOwner& owner = pool.currentOwner();
    {
        std::lock_guard lock(lockFor(list));
        // The live check and the reset happen under one lock, so of two racing initialisations
        // only one takes effect. The failure is reported after unlocking.
        if (list.Signature == kLiveSignature) {
            problem = fmt::format("{} of list {} (tag '{}'), which is live already, by thread {}", variant.initialize,
                                  fmt::ptr(&list), km::tagText(list.Tag), km::verifier::currentThreadName());
        } else {
            // Held until remove releases it.
            pool.holdOwner(owner);
            // Resetting clears any cache and statistics left from an earlier, deleted use of the
            // object.
            list = LookasideListState{};
            list.Signature = kLiveSignature;
            list.Allocate = allocate;
            list.Free = free;
            list.Owner = &owner;
            list.Size = size;
            list.Type = variant.paged ? PagedPool : (flags & POOL_NX_ALLOCATION) ? NonPagedPoolNx : NonPagedPool;
            list.Tag = tag;
            // Depth 0 becomes 4, 1000 is capped at 256, and 10 stays 10.
            list.Depth = depth == 0 ? km::kDefaultLookasideDepth : std::min(depth, km::kMaximumLookasideDepth);
        }
    }
    if (!problem.empty()) km::verifier::fail(problem);
}

PVOID allocateFrom(LookasideListState& list, const Variant& variant) {
    km::verifier::requireAtMost(highestIrql(variant), variant.allocate);
    km::Pool& pool = km::world().pool();
    std::unique_lock lock(lockFor(list));
    if (std::string problem = notLive(list, variant.allocate); !problem.empty()) {
        lock.unlock();
        km::verifier::fail(problem);
    }
    ++list.TotalAllocates;
    if (list.Cache != nullptr) {
        // A cache hit on a pool-backed list still consults fault injection for the tag, so an
        // injected failure returns null and the entry stays cached.
        if (list.Allocate == nullptr && pool.injectFault(list.Tag)) return nullptr;
        PVOID entry = list.Cache;
        list.Cache = linkOf(entry);
        --list.CachedCount;
        const SIZE_T size = list.Size;
        lock.unlock();
        // The pool's uninitialised pattern hides what the driver wrote before freeing. The fill
        // runs unlocked because the entry now belongs to the caller.
        std::memset(entry, km::Pool::kUninitializedByte, size);
        return entry;
    }
    ++list.AllocateMisses;
    // The copy lets the routine or pool call run unlocked, so a driver's allocate routine can use
    // this list, or another list on the same stripe, without deadlocking.
    const LookasideListState copy = list;
    lock.unlock();

    if (copy.Allocate != nullptr) {
        // The driver's routine runs with the list's owner current, so what it allocates is charged
        // there.
        km::PoolOwnerScope scope(*copy.Owner);
        return copy.Allocate(copy.Type, copy.Size, copy.Tag);
    }
    km::PoolRequest request;
    request.kind = kindOf(variant);
    request.size = copy.Size;
    request.tag = copy.Tag;
    request.call = variant.allocate;
    // Charges the block to the list's owner rather than to whichever owner is current now.
    request.owner = copy.Owner;
    return pool.allocate(request);
}

// Empty when `entry` may go back on the list, else why not. Under the
// list's lock.
std::string checkReturned(const LookasideListState& list, PVOID entry, const Variant& variant, km::Pool& pool) {
    auto describe = [&](const std::string& why) {
        return fmt::format("{} of {} to list {} (tag '{}'), {}, by thread {}", variant.free, fmt::ptr(entry),
                           fmt::ptr(&list), km::tagText(list.Tag), why, km::verifier::currentThreadName());
    };
    if (entry == nullptr) return describe("a null entry");
    // Walks the whole cache, which holds at most Depth entries (256 at most).
    for (PVOID cached = list.Cache; cached != nullptr; cached = linkOf(cached)) {
        if (cached == entry) return describe("which is on the list already (freed twice)");
    }
    // Only pool-backed entries are checked against the pool, since a driver's allocate routine may
    // hand out memory the pool does not track.
    if (list.Allocate == nullptr) {
        std::optional<km::PoolBlockInfo> block = pool.lookup(entry);
        if (!block) return describe("which the pool never gave out");
        // For example, returning a 32-byte block of the right tag to a list of 64-byte entries
        // fails here.
        if (block->tag != list.Tag || block->size != list.Size) {
            return describe(
                fmt::format("which is a block of tag '{}' and {} bytes, not an entry of the list ({} bytes)",
                            km::tagText(block->tag), block->size, list.Size));
        }
    }
    return {};
}

void freeTo(LookasideListState& list, PVOID entry, const Variant& variant) {
    km::verifier::requireAtMost(highestIrql(variant), variant.free);
    km::Pool& pool = km::world().pool();
    std::unique_lock lock(lockFor(list));
    std::string problem = notLive(list, variant.free);
    if (problem.empty()) problem = checkReturned(list, entry, variant, pool);
    if (!problem.empty()) {
        lock.unlock();
        km::verifier::fail(problem);
    }
    ++list.TotalFrees;
    // With Depth 4 and four entries cached, the next free is a miss and goes to the free routine.
    if (list.CachedCount < list.Depth) {
        // Whatever the driver reads from a cached entry is stale: make it
        // recognisable.
        std::memset(static_cast<unsigned char*>(entry) + sizeof(PVOID), km::Pool::kFreedByte,
                    list.Size - sizeof(PVOID));
        // The fill above spared the first pointer-sized bytes because they now carry the link. The
        // entry is pushed onto the head of the cache.
        linkOf(entry) = list.Cache;
        list.Cache = entry;
        ++list.CachedCount;
        return;
    }
    ++list.FreeMisses;
    const LookasideListState copy = list;
    lock.unlock();

    // Same owner scope as on allocation, so the driver's free routine works under the owner
    // charged for the entry.
    if (copy.Free != nullptr) {
        km::PoolOwnerScope scope(*copy.Owner);
        copy.Free(entry);
    } else {
        // Passes the list's tag and routine name so the pool can check and report the block in
        // this routine's terms.
        pool.free(entry, copy.Tag, variant.free);
    }
}

void remove(LookasideListState& list, const Variant& variant) {
    km::verifier::requireAtMost(highestIrql(variant), variant.remove);
    km::Pool& pool = km::world().pool();
    std::unique_lock lock(lockFor(list));
    if (std::string problem = notLive(list, variant.remove); !problem.empty()) {
        lock.unlock();
        km::verifier::fail(problem);
    }
    // The cache is detached and the signature changed under the lock, so any later call on the
    // list reports a deleted list. The detached entries are then freed unlocked.
    const LookasideListState copy = list;
    list.Signature = kDeletedSignature;
    list.Cache = nullptr;
    list.CachedCount = 0;
    lock.unlock();

    for (PVOID entry = copy.Cache; entry != nullptr;) {
        // The next link is read before the entry is freed, because the link lives inside the
        // entry.
        PVOID next = linkOf(entry);
        if (copy.Free != nullptr) {
            km::PoolOwnerScope scope(*copy.Owner);
            copy.Free(entry);
        } else {
            pool.free(entry, copy.Tag, variant.remove);
        }
        entry = next;
    }
    // Releases the hold taken at initialisation. Entries the driver still has out remain allocated
    // and charged to that owner.
    pool.releaseOwner(*copy.Owner);
}

// The state inside a driver's list object; a null list is a verifier finding.
template <typename List>
LookasideListState& stateOf(List* list, const char* call) {
    // The message names the calling routine, which each wrapper passes as its variant's name.
    if (list == nullptr) {
        km::verifier::fail(fmt::format("{} on a null list by thread {}", call, km::verifier::currentThreadName()));
    }
    return list->L;
}

}  // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    initialize(stateOf(Lookaside, kNonPaged.initialize), Allocate, Free, Flags, Size, Tag, Depth, kNonPaged);
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    return allocateFrom(stateOf(Lookaside, kNonPaged.allocate), kNonPaged);
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    freeTo(stateOf(Lookaside, kNonPaged.free), Entry, kNonPaged);
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    remove(stateOf(Lookaside, kNonPaged.remove), kNonPaged);
}

void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                    ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    initialize(stateOf(Lookaside, kPaged.initialize), Allocate, Free, Flags, Size, Tag, Depth, kPaged);
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    return allocateFrom(stateOf(Lookaside, kPaged.allocate), kPaged);
}

void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    freeTo(stateOf(Lookaside, kPaged.free), Entry, kPaged);
}

void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) { remove(stateOf(Lookaside, kPaged.remove), kPaged); }
