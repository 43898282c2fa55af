// Lookaside lists: a driver's cache of fixed-size entries on top of the
// pool. The list object is the driver's (embedded in its device extension or
// a global); its layout is this machine's own.
//
// Entries cached on a list are still allocated in the pool, charged to the
// owner that was current when the list was initialised, until the list is
// deleted; an undeleted list therefore shows up in that owner's leak report.
// Every allocation from a list with the pool's own allocate routine consults
// the pool's fault injection for the list's tag exactly once, whether the
// cache serves it or the pool does, so that failing the n-th allocation of a
// tag does not depend on what the list holds. A driver's own allocate
// routine is subject to injection only through its own pool calls.
#pragma once

#include "platform/core/types.h"
#include "platform/kernel/pool_api.h"

namespace km {
class PoolOwner;
}

using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
using PFREE_FUNCTION = void (*)(PVOID Buffer);

// Entries are at least this large: a cached entry holds the link to the next.
inline constexpr SIZE_T LOOKASIDE_MINIMUM_BLOCK_SIZE = sizeof(void*);
// Flags of the initialisation routines.
inline constexpr ULONG POOL_RAISE_IF_ALLOCATION_FAILURE = 16;
inline constexpr ULONG POOL_NX_ALLOCATION = 512;

namespace km {

// Depth when the driver passes 0, and the most a list keeps.
inline constexpr USHORT kDefaultLookasideDepth = 4;
inline constexpr USHORT kMaximumLookasideDepth = 256;

struct LookasideListState {
    ULONG64 Signature;            // initialised, deleted, or anything else
    PALLOCATE_FUNCTION Allocate;  // null: the pool's own
    PFREE_FUNCTION Free;          // null: the pool's own
    PoolOwner* Owner;             // charged for the entries; held by the list
    PVOID Cache;                  // cached entries, linked through their first bytes
    SIZE_T Size;
    POOL_TYPE Type;
    ULONG Tag;
    USHORT Depth;        // most entries kept on the list
    USHORT CachedCount;  // entries on the list now
    // Statistics, as a debugger shows them.
    ULONG TotalAllocates;
    ULONG AllocateMisses;  // served by the allocate routine
    ULONG TotalFrees;
    ULONG FreeMisses;  // handed to the free routine
};

}  // namespace km

struct alignas(16) NPAGED_LOOKASIDE_LIST {
    km::LookasideListState L;
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

struct alignas(16) PAGED_LOOKASIDE_LIST {
    km::LookasideListState L;
};
using PPAGED_LOOKASIDE_LIST = PAGED_LOOKASIDE_LIST*;

// Depth is the most entries the list keeps (0: a small default); Flags may
// hold POOL_NX_ALLOCATION. POOL_RAISE_IF_ALLOCATION_FAILURE, other flags, a
// Size below LOOKASIDE_MINIMUM_BLOCK_SIZE, a zero tag or initialising a list
// that is live already are verifier findings.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
// An entry from the list's cache or, when it is empty, from the allocate
// routine; null when that fails or a fault is injected. The contents are
// not initialised (0xCD on this machine).
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
// Keeps the entry while the list holds fewer than Depth, else frees it.
// An entry the list's pool did not give out with its tag, or one already on
// the list, is a verifier finding.
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
// Frees the cached entries; entries still out stay allocated (and charged).
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);

// The same for pageable entries (at or below APC_LEVEL).
void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                    ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
