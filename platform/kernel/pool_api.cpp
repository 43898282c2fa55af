/*
 * Turns the pool calls that drivers make into km::PoolRequest records for the calling thread's
 * machine pool. ExAllocatePoolWithTag maps each POOL_TYPE to a pool kind and cache alignment.
 * ExAllocatePool2 first checks and decodes a flag word. Both then hand the request to
 * km::world().pool().allocate. The two free calls pass the pointer, an optional expected tag and
 * the caller's name to pool().free.
 */
#include "platform/kernel/pool_api.h"

#include <fmt/format.h>

#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace {

// The low 32 bits of a POOL_FLAGS word hold the required properties. Only these bits are compared
// with the known flags below, so bits in the high half never cause a rejection.
constexpr POOL_FLAGS kRequiredFlags = 0xFFFFFFFF;
constexpr POOL_FLAGS kKnownRequiredFlags = POOL_FLAG_USE_QUOTA | POOL_FLAG_UNINITIALIZED | POOL_FLAG_SESSION |
                                           POOL_FLAG_CACHE_ALIGNED | POOL_FLAG_RAISE_ON_FAILURE | POOL_FLAG_NON_PAGED |
                                           POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED;

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    km::PoolRequest request;
    request.size = NumberOfBytes;
    request.tag = Tag;
    request.call = "ExAllocatePoolWithTag";
    switch (PoolType) {
        case NonPagedPool:
        case NonPagedPoolNx: request.kind = km::PoolKind::NonPaged; break;
        case NonPagedPoolCacheAligned:
        case NonPagedPoolNxCacheAligned:
            request.kind = km::PoolKind::NonPaged;
            request.cacheAligned = true;
            break;
        case PagedPool: request.kind = km::PoolKind::Paged; break;
        case PagedPoolCacheAligned:
            request.kind = km::PoolKind::Paged;
            request.cacheAligned = true;
            break;
        default:
            km::verifier::fail(
                fmt::format("ExAllocatePoolWithTag with unsupported pool type {} (tag '{}') by thread {}",
                            static_cast<int>(PoolType), km::tagText(Tag), km::verifier::currentThreadName()));
    }
    return km::world().pool().allocate(request);
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    // This check runs before any other flag validation, so the finding is reported even when the
    // other flags are invalid.
    if (Flags & POOL_FLAG_RAISE_ON_FAILURE) {
        km::verifier::fail(fmt::format(
            "ExAllocatePool2 with POOL_FLAG_RAISE_ON_FAILURE (tag '{}') by thread {}: this machine cannot raise "
            "structured exceptions; test the result for null instead",
            km::tagText(Tag), km::verifier::currentThreadName()));
    }
    const POOL_FLAGS required = Flags & kRequiredFlags;
    const POOL_FLAGS kinds = Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    // This is a power-of-two test on the kind bits. For 0x40, 0x40 & 0x3F is 0, so it is accepted.
    // For 0x140, 0x140 & 0x13F is 0x100, so it is rejected. A value of 0 is rejected by the first
    // clause.
    const bool exactlyOneKind = kinds != 0 && (kinds & (kinds - 1)) == 0;
    if ((required & ~kKnownRequiredFlags) != 0 || !exactlyOneKind || (Flags & POOL_FLAG_SESSION) != 0) {
        return nullptr;
    }
    km::PoolRequest request;
    // Both POOL_FLAG_NON_PAGED and POOL_FLAG_NON_PAGED_EXECUTE map to the non-paged kind.
    request.kind = kinds == POOL_FLAG_PAGED ? km::PoolKind::Paged : km::PoolKind::NonPaged;
    request.size = NumberOfBytes;
    request.tag = Tag;
    // Zeroing is the default; only POOL_FLAG_UNINITIALIZED turns it off.
    request.zero = (Flags & POOL_FLAG_UNINITIALIZED) == 0;
    request.cacheAligned = (Flags & POOL_FLAG_CACHE_ALIGNED) != 0;
    request.call = "ExAllocatePool2";
    return km::world().pool().allocate(request);
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) { km::world().pool().free(P, Tag, "ExFreePoolWithTag"); }

// Passes std::nullopt in place of the tag that ExFreePoolWithTag supplies.
void ExFreePool(PVOID P) { km::world().pool().free(P, std::nullopt, "ExFreePool"); }
