/*
 * Backs the machine's pool with host memory and keeps, under one mutex, a map from each block's
 * address to its size, tag, kind and owner. allocate() checks tag and IRQL, consults the fault
 * rules, gets host memory outside the lock, then records the block and charges it to the owner's
 * per-tag usage and to the tag counters; free() reverses that, or builds a verifier message for an
 * unknown, mismatched or too-high-IRQL free. Owners form a tree kept alive by hold counts, and
 * leak checks sum live usage down that tree.
 */
#include "platform/kernel/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/kernel/thread_state.h"
#include "platform/kernel/verifier.h"

namespace km {
namespace {

// How many freed addresses the pool remembers to recognise a double free.
constexpr std::size_t kFreedMemory = 4096;

const char* kindName(PoolKind kind) { return kind == PoolKind::Paged ? "paged" : "non-paged"; }

// Paged memory is allowed up to APC_LEVEL and non-paged up to DISPATCH_LEVEL; both allocate and
// free compare the current IRQL against this.
KIRQL highestIrql(PoolKind kind) { return kind == PoolKind::Paged ? APC_LEVEL : DISPATCH_LEVEL; }

// Adds an s unless the count is exactly 1: plural(0, "byte") gives "0 bytes", plural(1,
// "allocation") gives "1 allocation".
std::string plural(std::uint64_t count, const char* noun) {
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

}  // namespace

// Takes the low byte first, so the first character of the text is the tag's lowest byte; a byte of
// 0x07 is written as the four characters \x07.
std::string tagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        auto byte = static_cast<unsigned char>(tag >> (8 * i));
        if (byte >= 0x20 && byte <= 0x7E) {
            text += static_cast<char>(byte);
        } else {
            text += fmt::format("\\x{:02X}", byte);
        }
    }
    return text;
}

std::string PoolOwner::description() const { return parent_ ? name_ + " of " + parent_->description() : name_; }

// The machine owner has no parent and is created with the pool; owners_ holds the only unique_ptr
// to each owner.
Pool::Pool(sim::Scheduler& scheduler) : scheduler_(scheduler) {
    std::unique_ptr<PoolOwner> machine(new PoolOwner(*this, "machine", nullptr));
    machine_ = machine.get();
    owners_.emplace(machine_, std::move(machine));
}

// Only host memory needs freeing here; the owners go with owners_'s unique_ptrs.
Pool::~Pool() {
    for (const auto& [address, block] : blocks_) std::free(reinterpret_cast<void*>(address));
}

// --- Allocation -------------------------------------------------------------

void* Pool::allocate(const PoolRequest& request) {
    // Tag and IRQL are checked before the owner is resolved or any counter changes.
    if (request.tag == 0) {
        verifier::fail(fmt::format("{} with tag 0 ({} bytes of {} pool) by thread {}", request.call, request.size,
                                   kindName(request.kind), verifier::currentThreadName()));
    }
    const KIRQL irql = threadState().irql;
    if (irql > highestIrql(request.kind)) {
        verifier::fail(fmt::format("{} of {} pool (tag '{}', {} bytes) at {} by thread {}", request.call,
                                   kindName(request.kind), tagText(request.tag), request.size, irqlName(irql),
                                   verifier::currentThreadName()));
    }
    // Resolved outside the lock: it reads only the request and the calling thread's state.
    PoolOwner& requested = resolveRequestOwner(request);

    {
        Lock lock(mutex_);
        TagCounters& counters = counters_[request.tag];
        // The rules are consulted for every attempt, even one refused for
        // its size, so that n-th and random failures stay reproducible.
        bool injected = shouldFail(lock, request.tag);
        // An oversized request is counted as a failure like an injected one, and neither reaches
        // the host allocator.
        if (injected || request.size > kLargestAllocation) {
            ++counters.failures;
            return nullptr;
        }
    }

    // A zero-size block still gets a distinct host address.
    const SIZE_T hostSize = std::max<SIZE_T>(request.size, 1);
    // aligned_alloc needs a size that is a multiple of the alignment, so it is rounded up: 100
    // bytes become (100 + 63) / 64 * 64 = 128.
    void* memory = request.cacheAligned
                       ? std::aligned_alloc(kCacheLine, (hostSize + kCacheLine - 1) / kCacheLine * kCacheLine)
                       : std::malloc(hostSize);
    const auto address = reinterpret_cast<std::uintptr_t>(memory);
    // The lock is taken again only after the host call, so the host allocator never runs under the
    // pool mutex; a null from it falls through to the failure count below.
    Lock lock(mutex_);
    if (memory != nullptr) {
        // The requested owner, or, if it has been retired, its nearest present ancestor or else
        // the machine.
        PoolOwner& owner = chargeable(lock, requested);
        try {
            blocks_.emplace(address, Block{request.size, request.tag, request.kind, &owner});
            PoolOwner::Usage& usage = owner.live_[request.tag];
            ++usage.count;
            usage.bytes += request.size;
            // Each live block is one hold on its owner, so a retired owner with leaked blocks
            // stays in memory until they are freed.
            ++owner.holds_;
            // The host may reuse an address that was freed earlier; now that it is live again, its
            // note as a freed block is dropped.
            freed_.erase(address);
            TagCounters& counters = counters_[request.tag];
            ++counters.allocations;
            ++counters.liveCount;
            counters.liveBytes += request.size;
            // Unlocked before filling, so filling a large block does not hold the mutex; only
            // request.size bytes are filled, not the rounded host size.
            lock.unlock();
            std::memset(memory, request.zero ? 0 : kUninitializedByte, request.size);
            return memory;
        } catch (const std::bad_alloc&) {
            blocks_.erase(address);
            std::free(memory);
        }
    }
    ++counters_[request.tag].failures;
    return nullptr;
}

// Validates under the lock and only builds a message there; the verifier is called and the memory
// filled and returned after the lock is released.
void Pool::free(void* block, std::optional<ULONG> expectedTag, std::string_view call) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const KIRQL irql = threadState().irql;
    std::string problem;
    SIZE_T size = 0;
    {
        Lock lock(mutex_);
        auto it = blocks_.find(address);
        if (it == blocks_.end()) {
            problem = describeUnknown(lock, block, call);
        } else if (expectedTag && *expectedTag != it->second.tag) {
            problem = fmt::format("{} of {} with tag '{}', but the block was allocated with tag '{}', by thread {}",
                                  call, fmt::ptr(block), tagText(*expectedTag), tagText(it->second.tag),
                                  verifier::currentThreadName());
        } else if (irql > highestIrql(it->second.kind)) {
            problem =
                fmt::format("{} of {} pool {} (tag '{}') at {} by thread {}", call, kindName(it->second.kind),
                            fmt::ptr(block), tagText(it->second.tag), irqlName(irql), verifier::currentThreadName());
        } else {
            // Copied before the erase, which destroys the map entry the iterator points at.
            const Block found = it->second;
            blocks_.erase(it);
            size = found.size;
            PoolOwner& owner = *found.owner;
            auto usage = owner.live_.find(found.tag);
            usage->second.bytes -= found.size;
            // A tag whose last block is freed leaves live_, so leaks() reports only tags that
            // still have live blocks.
            if (--usage->second.count == 0) owner.live_.erase(usage);
            TagCounters& counters = counters_[found.tag];
            ++counters.frees;
            --counters.liveCount;
            counters.liveBytes -= found.size;
            rememberFreed(lock, address, found.tag);
            // Drops the hold this block had on its owner, which may destroy a retired owner and,
            // through release, its ancestors.
            release(lock, owner);
        }
    }
    if (!problem.empty()) verifier::fail(problem);
    // size is 0 unless the block was found and released above.
    std::memset(block, kFreedByte, size);
    std::free(block);
}

// Tried in order: a null pointer, a recently freed address, a pointer inside a live block, else
// one the pool never gave out.
std::string Pool::describeUnknown(const Lock&, const void* block, std::string_view call) const {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    if (block == nullptr) return fmt::format("{} of a null pointer by thread {}", call, verifier::currentThreadName());
    if (auto freed = freed_.find(address); freed != freed_.end()) {
        return fmt::format("{} of {} (tag '{}'), which was already freed, by thread {}", call, fmt::ptr(block),
                           tagText(freed->second.tag), verifier::currentThreadName());
    }
    // upper_bound finds the first block starting after the address, so only the block before it
    // can contain it: a free of 0x1010 with a 32-byte block at 0x1000 reports 16 bytes into that
    // block.
    if (auto after = blocks_.upper_bound(address); after != blocks_.begin()) {
        const auto& [start, inside] = *std::prev(after);
        if (address < start + inside.size) {
            return fmt::format(
                "{} of {}, which points {} bytes into the block at {} (tag '{}', {} bytes), by thread {}", call,
                fmt::ptr(block), address - start, fmt::ptr(reinterpret_cast<void*>(start)), tagText(inside.tag),
                inside.size, verifier::currentThreadName());
        }
    }
    return fmt::format("{} of {}, which the pool never gave out, by thread {}", call, fmt::ptr(block),
                       verifier::currentThreadName());
}

// Only a pointer to a block's first byte matches; a pointer into the middle gives nullopt.
std::optional<PoolBlockInfo> Pool::lookup(const void* block) const {
    Lock lock(mutex_);
    auto it = blocks_.find(reinterpret_cast<std::uintptr_t>(block));
    if (it == blocks_.end()) return std::nullopt;
    return PoolBlockInfo{it->second.size, it->second.tag, it->second.kind, it->second.owner};
}

void Pool::rememberFreed(const Lock&, std::uintptr_t address, ULONG tag) {
    // Best effort: without memory for the note, a later double free is
    // reported as a pointer the pool never gave out.
    try {
        // Each note gets a fresh sequence, so when an address is freed, reused and freed again,
        // trimming its older deque entry leaves the newer note in freed_.
        const std::uint64_t sequence = ++freedSequence_;
        freed_[address] = FreedBlock{tag, sequence};
        freedOrder_.emplace_back(address, sequence);
        // At most kFreedMemory (4096) notes are kept; the oldest goes first.
        while (freedOrder_.size() > kFreedMemory) {
            auto [oldAddress, oldSequence] = freedOrder_.front();
            freedOrder_.pop_front();
            auto it = freed_.find(oldAddress);
            if (it != freed_.end() && it->second.sequence == oldSequence) freed_.erase(it);
        }
    } catch (const std::bad_alloc&) {
    }
}

// --- Owners -----------------------------------------------------------------

PoolOwner& Pool::createOwner(std::string name, PoolOwner* parent) {
    if (parent != nullptr && parent->pool_ != this) {
        throw std::logic_error("pool owner '" + name + "' given a parent from another machine");
    }
    std::unique_ptr<PoolOwner> owner(new PoolOwner(*this, std::move(name), parent));
    PoolOwner* raw = owner.get();
    Lock lock(mutex_);
    // Reserving first means the push_back below cannot throw after owners_ has taken the new
    // owner.
    if (parent != nullptr) parent->children_.reserve(parent->children_.size() + 1);
    owners_.emplace(raw, std::move(owner));
    if (parent != nullptr) {
        parent->children_.push_back(raw);
        // A child holds its parent; that hold is released when the child is destroyed.
        ++parent->holds_;
    }
    return *raw;
}

void Pool::retireOwner(PoolOwner& owner) {
    Lock lock(mutex_);
    if (&owner == machine_) throw std::logic_error("the machine's pool owner cannot be retired");
    if (owner.pool_ != this) throw std::logic_error("pool owner " + owner.description() + " is not of this machine");
    if (owner.retired_) throw std::logic_error("pool owner " + owner.description() + " retired twice");
    owner.retired_ = true;
    // Once retired, the owner leaves its parent's children, so the parent's leak check stops
    // covering it; then the creator's hold is released.
    if (owner.parent_ != nullptr) std::erase(owner.parent_->children_, &owner);
    release(lock, owner);
}

PoolOwner& Pool::currentOwner() {
    PoolOwner* owner = threadState().poolOwner;
    return owner != nullptr ? *owner : *machine_;
}

PoolOwner& Pool::resolveRequestOwner(const PoolRequest& request) {
    return request.owner != nullptr ? *request.owner : currentOwner();
}

void Pool::holdOwner(PoolOwner& owner) {
    Lock lock(mutex_);
    ++owner.holds_;
}

void Pool::releaseOwner(PoolOwner& owner) {
    Lock lock(mutex_);
    release(lock, owner);
}

// Destroys the owner only when it is retired and no hold is left, then releases the hold it had on
// its parent. Example: a device with one live block has 2 holds; retiring leaves 1, freeing the
// block leaves 0 and destroys it.
void Pool::release(const Lock& lock, PoolOwner& owner) {
    if (--owner.holds_ > 0 || !owner.retired_) return;
    PoolOwner* parent = owner.parent_;
    owners_.erase(&owner);
    if (parent != nullptr) release(lock, *parent);
}

// Walks up past retired owners; if the topmost one reached is retired too, the machine is charged.
PoolOwner& Pool::chargeable(const Lock&, PoolOwner& owner) {
    PoolOwner* present = &owner;
    while (present->retired_ && present->parent_ != nullptr) present = present->parent_;
    return present->retired_ ? *machine_ : *present;
}

// --- Leak checks ------------------------------------------------------------

void Pool::collect(const Lock& lock, const PoolOwner& owner, std::map<ULONG, PoolOwner::Usage>& out) const {
    // Recurses only into children_, which holds children not yet retired.
    for (const auto& [tag, usage] : owner.live_) {
        out[tag].count += usage.count;
        out[tag].bytes += usage.bytes;
    }
    for (const PoolOwner* child : owner.children_) collect(lock, *child, out);
}

std::vector<TagUsage> Pool::leaks(PoolOwner& owner) const {
    std::map<ULONG, PoolOwner::Usage> byTag;
    {
        Lock lock(mutex_);
        collect(lock, owner, byTag);
    }
    std::vector<TagUsage> out;
    for (const auto& [tag, usage] : byTag) out.push_back(TagUsage{tag, usage.count, usage.bytes});
    // Largest byte count first, ties ordered by tag text so the report order is stable.
    std::sort(out.begin(), out.end(), [](const TagUsage& a, const TagUsage& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        return tagText(a.tag) < tagText(b.tag);
    });
    return out;
}

std::string Pool::checkLeaks(PoolOwner& owner) const {
    std::string report;
    for (const TagUsage& leak : leaks(owner)) {
        if (!report.empty()) report += "; ";
        report += fmt::format("tag '{}' {} {}", tagText(leak.tag), plural(leak.count, "allocation"),
                              plural(leak.bytes, "byte"));
    }
    return report;
}

void Pool::verifyNoLeaks(PoolOwner& owner, std::string_view event) const {
    std::string report = checkLeaks(owner);
    if (!report.empty()) verifier::fail(fmt::format("pool leak when {} {}: {}", owner.description(), event, report));
}

// --- Fault injection --------------------------------------------------------

void Pool::failNth(ULONG tag, std::uint64_t n) {
    if (n == 0) throw std::invalid_argument("failNth counts allocations from 1");
    Lock lock(mutex_);
    // A new n replaces any countdown still running for this tag.
    faults_[tag].countdown = n;
}

void Pool::failAlways(ULONG tag) {
    Lock lock(mutex_);
    faults_[tag].always = true;
}

void Pool::failWithProbability(double probability, std::optional<ULONG> tag) {
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
    if (!(probability >= 0.0 && probability <= 1.0)) {
        throw std::invalid_argument(fmt::format("failure probability {} is not within [0, 1]", probability));
    }
    Lock lock(mutex_);
    if (tag) {
        faults_[*tag].probability = probability;
    } else {
        anyTagProbability_ = probability;
    }
}

void Pool::clearFaults() {
    Lock lock(mutex_);
    faults_.clear();
    anyTagProbability_.reset();
}

void Pool::clearFaults(ULONG tag) {
    Lock lock(mutex_);
    faults_.erase(tag);
}

bool Pool::injectFault(ULONG tag) {
    Lock lock(mutex_);
    if (!shouldFail(lock, tag)) return false;
    ++counters_[tag].failures;
    return true;
}

// Every rule is evaluated even after one has decided to fail, so countdowns still tick and each
// probability rule still draws. Example: after failNth(tag, 2), the first attempt takes the
// countdown from 2 to 1 and succeeds, the second takes it to 0 and fails, and later attempts leave
// it at 0.
bool Pool::shouldFail(const Lock& lock, ULONG tag) {
    bool fail = false;
    if (auto it = faults_.find(tag); it != faults_.end()) {
        TagFaults& rules = it->second;
        if (rules.always) fail = true;
        if (rules.countdown > 0 && --rules.countdown == 0) fail = true;
        if (rules.probability && draw(lock, *rules.probability)) fail = true;
    }
    if (anyTagProbability_ && draw(lock, *anyTagProbability_)) fail = true;
    return fail;
}

bool Pool::draw(const Lock&, double probability) {
    // 53 random bits give a uniform double in [0, 1).
    const double uniform = static_cast<double>(scheduler_.random() >> 11) * 0x1.0p-53;
    return uniform < probability;
}

// --- Counters ---------------------------------------------------------------

TagCounters Pool::counters(ULONG tag) const {
    Lock lock(mutex_);
    auto it = counters_.find(tag);
    return it == counters_.end() ? TagCounters{} : it->second;
}

std::map<ULONG, TagCounters> Pool::tagCounters() const {
    Lock lock(mutex_);
    return counters_;
}

TagCounters Pool::totals() const {
    Lock lock(mutex_);
    TagCounters sum;
    for (const auto& [tag, counters] : counters_) {
        sum.allocations += counters.allocations;
        sum.failures += counters.failures;
        sum.frees += counters.frees;
        sum.liveCount += counters.liveCount;
        sum.liveBytes += counters.liveBytes;
    }
    return sum;
}

// --- Scope ------------------------------------------------------------------

PoolOwnerScope::PoolOwnerScope(PoolOwner& owner) : owner_(&owner), previous_(threadState().poolOwner) {
    owner.pool().holdOwner(owner);
    threadState().poolOwner = &owner;
}

// The thread's owner is restored before the hold is released, since the release may destroy this
// owner.
PoolOwnerScope::~PoolOwnerScope() {
    threadState().poolOwner = previous_;
    owner_->pool().releaseOwner(*owner_);
}

}  // namespace km
