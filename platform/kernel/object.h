// The root of every kernel object a driver holds by pointer: the
// reference-counted ones the object manager hands out handles for (threads,
// registry keys, files, callback objects) and the dispatcher objects that
// drivers embed in their own memory (events, mutexes, timers). Each type
// derives from Object along a single chain, so the untyped pointer a driver
// passes (PVOID) is the Object itself: ObReferenceObject,
// ObDereferenceObject and the wait calls work on it directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/core/ntstatus.h"

namespace km {

class DispatcherObject;

class Object {
public:
    Object() = default;
    // Public, because dispatcher objects live inside driver structures and on
    // stacks; counted objects are only ever deleted by dereference().
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Whether `memory` holds a constructed object, judged by the marker that
    // construction writes, without treating the memory as an object first:
    // false for a structure a driver never initialised.
    static bool heldAt(const void* memory);

    void reference() { references_.fetch_add(1, std::memory_order_relaxed); }
    // Deletes the object with its last reference.
    void dereference() {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    long references() const { return references_.load(); }

    // "thread", "key", "file", "callback": for messages and type checks.
    virtual const char* typeName() const = 0;
    // Non-null for objects a thread can wait on.
    virtual DispatcherObject* dispatcher() { return nullptr; }

private:
    static constexpr ULONG kMarker = 0x4A424F4B;  // "KOBJ"
    static std::ptrdiff_t markerOffset();
    ULONG marker_ = kMarker;
    std::atomic<long> references_{1};  // the creator's
};

// Holds one reference; for the stand-in's own bookkeeping.
template <typename T>
class ObjectRef {
public:
    ObjectRef() = default;
    // Adopts the reference the caller holds.
    static ObjectRef adopt(T* object) {
        ObjectRef ref;
        ref.object_ = object;
        return ref;
    }
    // Takes a new reference.
    static ObjectRef share(T* object) {
        if (object) object->reference();
        return adopt(object);
    }
    ObjectRef(const ObjectRef& other) : object_(other.object_) {
        if (object_) object_->reference();
    }
    ObjectRef(ObjectRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    ObjectRef& operator=(ObjectRef other) {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ObjectRef() {
        if (object_) object_->dereference();
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

}  // namespace km

void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
