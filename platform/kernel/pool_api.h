// The platform's pool routines, as drivers call them. Each one works on the
// pool of the calling thread's machine (km::world().pool()) and charges the
// calling thread's current pool owner.
#pragma once

#include "platform/core/types.h"

// Kinds of pool for ExAllocatePoolWithTag. Paged memory may be touched only
// at or below APC_LEVEL; non-paged at or below DISPATCH_LEVEL. The machine
// has no executable pool distinction: NonPagedPool and NonPagedPoolNx behave
// alike.
enum POOL_TYPE : int {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
};

// Flags of ExAllocatePool2. The low 32 bits are required properties (an
// unknown one makes the allocation fail), the high 32 bits optional ones
// (ignored when unknown).
using POOL_FLAGS = ULONG64;
inline constexpr POOL_FLAGS POOL_FLAG_USE_QUOTA = 0x1;
inline constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x2;
inline constexpr POOL_FLAGS POOL_FLAG_SESSION = 0x4;
inline constexpr POOL_FLAGS POOL_FLAG_CACHE_ALIGNED = 0x8;
inline constexpr POOL_FLAGS POOL_FLAG_RAISE_ON_FAILURE = 0x20;
inline constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x40;
inline constexpr POOL_FLAGS POOL_FLAG_NON_PAGED_EXECUTE = 0x80;
inline constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x100;

// Contents are not zeroed: the machine fills them with 0xCD so that code
// relying on zeroed memory shows up. Null when the allocation fails.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Zeroed unless POOL_FLAG_UNINITIALIZED is given. Exactly one of
// POOL_FLAG_NON_PAGED, POOL_FLAG_NON_PAGED_EXECUTE and POOL_FLAG_PAGED must
// be given; otherwise, or with an unknown required flag or session pool, the
// result is null. POOL_FLAG_RAISE_ON_FAILURE is a verifier finding: this
// machine has no structured exceptions to raise.
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
// A tag other than the block's is a verifier finding naming both.
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);
