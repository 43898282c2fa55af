/*
 * Models user address spaces as non-overlapping ranges of zeroed host buffers, keyed by start
 * address, with the space in use held per thread. Probes, copies and MDL locking translate user
 * addresses through the current space and raise a RaisedStatus on failure, which guarded turns
 * back into an NTSTATUS. map places ranges upward from nextFree_, skipping ranges mapAt put at
 * fixed addresses, and all range lookups and edits hold the space's mutex.
 */
#include "platform/kernel/user_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform/kernel/foreign_routine.h"
#include "platform/kernel/verifier.h"

namespace km {

namespace {

// Per-thread, so each participant sees only the space it installed through UserSpaceScope or
// swapCurrentUserSpace.
thread_local UserAddressSpace* tCurrentSpace = nullptr;

// Where map() starts looking: low in a 32-bit process, above 4 GB in a
// 64-bit one.
constexpr ULONG_PTR kFirst32BitRange = 0x00100000;
constexpr ULONG_PTR kFirst64BitRange = 0x0000000200000000;

ULONG_PTR roundUp(ULONG_PTR value, ULONG_PTR granularity) {
    // Rounds up to the next multiple; e.g. roundUp(0x10001, 0x10000) is 0x20000, and a multiple
    // stays as it is.
    return (value + granularity - 1) / granularity * granularity;
}

const char* accessVerb(UserAccess access) {
    switch (access) {
        case UserAccess::Read:
            return "reading";
        case UserAccess::Write:
            return "writing";
        default:
            return "reading and writing";
    }
}

std::string faultDetail(UserAccess access, const volatile void* address, SIZE_T length) {
    UserAddressSpace* space = currentUserSpace();
    return fmt::format("{} {} bytes at {:#x} {}", accessVerb(access), length,
                       reinterpret_cast<ULONG_PTR>(address),
                       space != nullptr ? "in process '" + space->owner() + "'"
                                        : std::string("on a thread with no process"));
}

UCHAR* translateOrRaise(const volatile void* address, SIZE_T length, UserAccess access) {
    UserAddressSpace* space = currentUserSpace();
    // A thread with no current space faults on every user access, just as an unmapped address
    // does.
    UCHAR* host = space != nullptr ? space->translate(address, length, access) : nullptr;
    if (host == nullptr) raiseStatus(STATUS_ACCESS_VIOLATION, faultDetail(access, address, length));
    return host;
}

void probe(const volatile void* address, SIZE_T length, ULONG alignment, UserAccess access, const char* call) {
    verifier::requireAtMost(APC_LEVEL, call);
    // A zero length succeeds before the alignment checks, so even a bad alignment passes when
    // nothing is probed.
    if (length == 0) return;
    if (alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8 && alignment != 16) {
        verifier::fail(fmt::format("{} given alignment {} (1, 2, 4, 8 or 16 expected)", call, alignment));
    }
    // A legal but unmet alignment raises STATUS_DATATYPE_MISALIGNMENT rather than failing the
    // verifier.
    if (reinterpret_cast<ULONG_PTR>(address) % alignment != 0) {
        raiseStatus(STATUS_DATATYPE_MISALIGNMENT,
                    fmt::format("{:#x} is not aligned to {} bytes", reinterpret_cast<ULONG_PTR>(address), alignment));
    }
    translateOrRaise(address, length, access);
}

}  // namespace

RaisedStatus::RaisedStatus(NTSTATUS status, std::string detail)
    : status_(status), message_(core::statusName(status) + (detail.empty() ? "" : ": " + detail)) {}

void raiseStatus(NTSTATUS status, const std::string& detail) { throw RaisedStatus(status, detail); }

NTSTATUS guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const RaisedStatus& raised) {
        return raised.status();
    }
    return STATUS_SUCCESS;
}

UserAddressSpace::UserAddressSpace(std::string owner, bool is32Bit)
    : owner_(std::move(owner)), is32Bit_(is32Bit), nextFree_(is32Bit ? kFirst32BitRange : kFirst64BitRange) {}

ULONG_PTR UserAddressSpace::highestAddress() const { return is32Bit_ ? 0xFFFEFFFF : 0x7FFFFFFEFFFF; }

bool UserAddressSpace::fits(ULONG_PTR start, SIZE_T size) const {
    if (size == 0 || size > kLargestMapping) return false;
    // size - 1 is compared against the room left instead of computing start + size, so the check
    // cannot overflow.
    if (start < lowestAddress() || start > highestAddress() || size - 1 > highestAddress() - start) return false;
    ULONG_PTR last = start + size - 1;
    // The first range starting after `last`, and the one before it.
    auto after = ranges_.upper_bound(last);
    if (after == ranges_.begin()) return true;
    auto before = std::prev(after);
    // Example: an existing range at 0x1000 of 0x1000 bytes ends at 0x2000, so a new range may
    // start at 0x2000 but not at 0x1FFF.
    return before->first + before->second.size <= start;
}

PVOID UserAddressSpace::insert(ULONG_PTR start, SIZE_T size, UserAccess access) {
    // The buffer is owned by storage_; the range keeps only a raw pointer into it.
    auto memory = std::make_unique<UCHAR[]>(size);  // zeroed
    UCHAR* host = memory.get();
    storage_.push_back(std::move(memory));
    ranges_.emplace(start, Range{size, access, host});
    return reinterpret_cast<PVOID>(start);
}

PVOID UserAddressSpace::map(SIZE_T size, UserAccess access) {
    std::lock_guard lk(mutex_);
    if (size == 0 || size > kLargestMapping) return nullptr;
    ULONG_PTR candidate = nextFree_;
    for (;;) {
        if (candidate > highestAddress() || size - 1 > highestAddress() - candidate) return nullptr;
        // The last range starting inside the candidate; if it reaches into
        // it (mapAt may have put one there), try again past its end.
        auto after = ranges_.upper_bound(candidate + size - 1);
        if (after == ranges_.begin()) break;
        auto before = std::prev(after);
        ULONG_PTR end = before->first + before->second.size;
        if (end <= candidate) break;
        // Jumps past the blocking range plus at least one granule and retries, so repeated fixed
        // mappings are stepped over one by one.
        candidate = roundUp(end + kGranularity, kGranularity);
    }
    // Leaves at least one unused granule after each mapping before the next search start.
    nextFree_ = roundUp(candidate + size + kGranularity, kGranularity);
    return insert(candidate, size, access);
}

PVOID UserAddressSpace::mapAt(ULONG_PTR address, SIZE_T size, UserAccess access) {
    std::lock_guard lk(mutex_);
    if (!fits(address, size)) return nullptr;
    return insert(address, size, access);
}

bool UserAddressSpace::unmap(PVOID address) {
    std::lock_guard lk(mutex_);
    // Only a range's exact start address unmaps it; an address inside a range returns false.
    return ranges_.erase(reinterpret_cast<ULONG_PTR>(address)) != 0;
}

// Like unmap, protect matches only a range's start address.
bool UserAddressSpace::protect(PVOID address, UserAccess access) {
    std::lock_guard lk(mutex_);
    auto it = ranges_.find(reinterpret_cast<ULONG_PTR>(address));
    if (it == ranges_.end()) return false;
    it->second.access = access;
    return true;
}

UCHAR* UserAddressSpace::translate(const volatile void* address, SIZE_T length, UserAccess access) const {
    return find(address, length, &access);
}

UCHAR* UserAddressSpace::inspect(const volatile void* address, SIZE_T length) const {
    return find(address, length, nullptr);
}

UCHAR* UserAddressSpace::find(const volatile void* address, SIZE_T length, const UserAccess* access) const {
    // An empty request finds nothing, which is why the copy routines return early on zero length.
    if (length == 0) return nullptr;
    auto start = reinterpret_cast<ULONG_PTR>(address);
    std::lock_guard lk(mutex_);
    auto after = ranges_.upper_bound(start);
    if (after == ranges_.begin()) return nullptr;
    const auto& [rangeStart, range] = *std::prev(after);
    ULONG_PTR offset = start - rangeStart;
    // The whole span must lie inside one range; bytes spanning two adjacent ranges do not
    // translate.
    if (offset >= range.size || length > range.size - offset) return nullptr;
    // inspect passes no access, so it reads a range whatever its protection.
    if (access != nullptr && !grants(range.access, *access)) return nullptr;
    return range.host + offset;
}

std::size_t UserAddressSpace::mappedRanges() const {
    std::lock_guard lk(mutex_);
    return ranges_.size();
}

UserAddressSpace* currentUserSpace() { return tCurrentSpace; }

UserAddressSpace* swapCurrentUserSpace(UserAddressSpace* space) { return std::exchange(tCurrentSpace, space); }

// The destructor restores the previous space, so scopes nest.
UserSpaceScope::UserSpaceScope(UserAddressSpace* space) : previous_(tCurrentSpace) { tCurrentSpace = space; }

UserSpaceScope::~UserSpaceScope() { tCurrentSpace = previous_; }

void copyFromUser(void* to, const void* userFrom, SIZE_T length) {
    verifier::requireAtMost(APC_LEVEL, "copyFromUser");
    if (length == 0) return;
    std::memcpy(to, translateOrRaise(userFrom, length, UserAccess::Read), length);
}

void copyToUser(void* userTo, const void* from, SIZE_T length) {
    verifier::requireAtMost(APC_LEVEL, "copyToUser");
    if (length == 0) return;
    std::memcpy(translateOrRaise(userTo, length, UserAccess::Write), from, length);
}

UCHAR* userBytes(const volatile void* address, SIZE_T length, UserAccess access) {
    verifier::requireAtMost(APC_LEVEL, "userBytes");
    return translateOrRaise(address, length, access);
}

}  // namespace km

void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment) {
    km::probe(Address, Length, Alignment, km::UserAccess::Read, "ProbeForRead");
}

void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment) {
    km::probe(Address, Length, Alignment, km::UserAccess::Write, "ProbeForWrite");
}

void ExRaiseStatus(NTSTATUS Status) { km::raiseStatus(Status, "raised by ExRaiseStatus"); }

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    if (MemoryDescriptorList == nullptr) km::verifier::fail("MmProbeAndLockPages given a null MDL");
    // Locking an MDL twice is a verifier failure.
    if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) {
        km::verifier::fail("MmProbeAndLockPages of an MDL whose pages are locked already");
    }
    PVOID address = MmGetMdlVirtualAddress(MemoryDescriptorList);
    if (AccessMode == UserMode) {
        km::verifier::requireAtMost(APC_LEVEL, "MmProbeAndLockPages");
        // IoReadAccess needs read access, IoWriteAccess write, and any other operation both.
        km::UserAccess access = Operation == IoReadAccess    ? km::UserAccess::Read
                                : Operation == IoWriteAccess ? km::UserAccess::Write
                                                             : km::UserAccess::ReadWrite;
        // On a fault the raise leaves MdlFlags unchanged, because the locked flag is set only
        // after translation.
        MemoryDescriptorList->MappedSystemVa =
            km::translateOrRaise(address, MemoryDescriptorList->ByteCount, access);
    } else {
        km::verifier::requireAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages");
        // Kernel-mode addresses are used as they are, without translation.
        MemoryDescriptorList->MappedSystemVa = address;
    }
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL MemoryDescriptorList) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "MmUnlockPages");
    if (MemoryDescriptorList == nullptr || !(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)) {
        km::verifier::fail("MmUnlockPages of an MDL whose pages are not locked");
    }
    // Clears both the locked and the mapped flag; the cast is needed because ~ produces an int.
    MemoryDescriptorList->MdlFlags &= SHORT(~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
    MemoryDescriptorList->MappedSystemVa = nullptr;
}

BOOLEAN IoIs32bitProcess(IRP*) {
    km::UserAddressSpace* space = km::currentUserSpace();
    return space != nullptr && space->is32Bit() ? TRUE : FALSE;
}
