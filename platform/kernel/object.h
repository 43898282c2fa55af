// Kernel objects that the object manager counts references to and hands out
// handles for (threads, registry keys, files, callback objects). The body
// pointer that drivers hold is the km::Object itself, so ObReferenceObject
// and ObDereferenceObject work on it directly.
#pragma once

#include <atomic>
#include <string>

#include "platform/core/ntstatus.h"

namespace km {

class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    void reference() { references_.fetch_add(1, std::memory_order_relaxed); }
    // Deletes the object with its last reference.
    void dereference() {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    long references() const { return references_.load(); }

    // "thread", "key", "file", "callback": for messages and type checks.
    virtual const char* typeName() const = 0;

protected:
    virtual ~Object() = default;

private:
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
