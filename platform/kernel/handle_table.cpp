/*
 * Keeps the machine's handles as a map from handle value to object pointer, each entry owning one
 * reference. That reference is taken in insert and dropped in close or when the table is
 * destroyed. lookup hands out an extra reference under the mutex. The failure-injection pair lets
 * a test make the next reference by handle fail and still get hold of the refused object. The
 * second part finds where the marker field sits inside Object once, so heldAt can test raw memory
 * for it.
 */
#include "platform/kernel/handle_table.h"

#include <fmt/format.h>

#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace km {

// Drops the reference each handle still open holds.
HandleTable::~HandleTable() {
    for (auto& [value, object] : handles_) object->dereference();
}

// The reference is taken before locking. Values start at 4 and step by 4, so the first handles are
// 4, 8 and 12.
HANDLE HandleTable::insert(Object* object) {
    object->reference();
    std::lock_guard lk(mutex_);
    std::uintptr_t value = next_;
    next_ += 4;
    handles_.emplace(value, object);
    return reinterpret_cast<HANDLE>(value);
}

ObjectRef<Object> HandleTable::lookup(HANDLE handle) {
    std::lock_guard lk(mutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end()) return {};
    return ObjectRef<Object>::share(it->second);
}

// The entry is removed under the lock, but the reference is dropped after the lock is released, so
// the mutex is not held while the count falls. A value not in the table, such as one already
// closed, gives STATUS_INVALID_HANDLE.
NTSTATUS HandleTable::close(HANDLE handle) {
    Object* object = nullptr;
    {
        std::lock_guard lk(mutex_);
        auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == handles_.end()) return STATUS_INVALID_HANDLE;
        object = it->second;
        handles_.erase(it);
    }
    object->dereference();
    return STATUS_SUCCESS;
}

void HandleTable::failNextReference(NTSTATUS status) {
    std::lock_guard lk(mutex_);
    referenceFault_ = status;
}

// lookup locks mutex_ itself, so it has to run before the lock here. The fault is cleared whether
// or not it was set. When it was set, the looked-up object replaces any earlier refused one; that
// object is null if the handle is not open.
std::optional<NTSTATUS> HandleTable::consumeReferenceFault(HANDLE handle) {
    ObjectRef<Object> object = lookup(handle);
    std::lock_guard lk(mutex_);
    std::optional<NTSTATUS> fault = referenceFault_;
    referenceFault_.reset();
    if (fault) refused_ = std::move(object);
    return fault;
}

ObjectRef<Object> HandleTable::takeRefused() {
    std::lock_guard lk(mutex_);
    return std::move(refused_);
}

std::vector<std::string> HandleTable::openHandles() const {
    std::lock_guard lk(mutex_);
    std::vector<std::string> out;
    for (auto& [value, object] : handles_) out.push_back(fmt::format("{} handle 0x{:X}", object->typeName(), value));
    return out;
}

std::size_t HandleTable::size() const {
    std::lock_guard lk(mutex_);
    return handles_.size();
}

}  // namespace km

namespace km {
namespace {

class Probe final : public Object {
public:
    const char* typeName() const override { return "probe"; }
};

}  // namespace

// Measures once, on a throwaway Probe, how far marker_ lies from the start of an Object; the
// static makes later calls reuse that offset.
std::ptrdiff_t Object::markerOffset() {
    static const std::ptrdiff_t offset = [] {
        Probe probe;
        return reinterpret_cast<const char*>(&probe.marker_) - reinterpret_cast<const char*>(&probe);
    }();
    return offset;
}

// Reads a ULONG at that offset with memcpy, so the read needs no alignment, and compares it with
// kMarker.
bool Object::heldAt(const void* memory) {
    ULONG marker;
    std::memcpy(&marker, static_cast<const char*>(memory) + markerOffset(), sizeof marker);
    return marker == kMarker;
}

}  // namespace km

void ObReferenceObject(PVOID object) { static_cast<km::Object*>(object)->reference(); }

void ObDereferenceObject(PVOID object) { static_cast<km::Object*>(object)->dereference(); }

// Runs the verifier's passive-level check before closing in the machine's table.
NTSTATUS ZwClose(HANDLE handle) {
    km::verifier::requirePassive("ZwClose");
    return km::world().handles().close(handle);
}
