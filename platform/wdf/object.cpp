/*
 * Base of every framework object: parent and child links under one global mutex, typed context
 * blocks, cleanup and destroy callbacks, and a reference count. Deleting an object runs destroy,
 * which deletes the children first, then calls cleanup and teardown, unlinks the object from its
 * parent and drops a reference; the destroy callback and the free follow when the last reference
 * goes. Each object is also registered under its machine, so objects still alive when that machine
 * is torn down are freed.
 */
#include "platform/wdf/object.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace wdf {
namespace {

// Every framework object alive, by machine, so that a machine that failed
// half-way frees what its drivers could not delete.
struct LiveObjects {
    std::mutex mutex;
    std::unordered_map<km::World*, std::unordered_set<Object*>> byWorld;
};

LiveObjects& liveObjects() {
    static LiveObjects live;
    return live;
}

// Objects made while no machine is current are not tracked. Only the first object recorded for a
// machine registers the teardown hook.
void track(Object* object) {
    km::World* world = km::worldOrNull();
    if (world == nullptr) return;
    LiveObjects& live = liveObjects();
    std::lock_guard lk(live.mutex);
    auto [it, first] = live.byWorld.try_emplace(world);
    it->second.insert(object);
    if (first) world->atTeardown([world] { freeObjectsLeftIn(world); });
}

void untrack(Object* object) {
    LiveObjects& live = liveObjects();
    std::lock_guard lk(live.mutex);
    // The object's machine is not stored, so every machine's set is searched.
    for (auto& [world, objects] : live.byWorld) {
        if (objects.erase(object) != 0) return;
    }
}

}  // namespace

void freeObjectsLeftIn(void* world) {
    std::unordered_set<Object*> objects;
    {
        LiveObjects& live = liveObjects();
        std::lock_guard lk(live.mutex);
        auto it = live.byWorld.find(static_cast<km::World*>(world));
        if (it == live.byWorld.end()) return;
        // The set is moved out under the lock and deleted outside it, because each delete calls
        // untrack, which takes the same lock.
        objects.swap(it->second);
        live.byWorld.erase(it);
    }
    // No callbacks: the machine is gone; only the memory is given back.
    for (Object* object : objects) delete object;
}

std::mutex& treeMutex() {
    static std::mutex mutex;
    return mutex;
}

Object::Object(const char* typeName, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes)
    : typeName_(typeName), parent_(parent) {
    if (attributes != nullptr) {
        cleanup_ = attributes->EvtCleanupCallback;
        destroy_ = attributes->EvtDestroyCallback;
        if (attributes->ContextTypeInfo != nullptr) {
            // The context made from the creation attributes; its address is not needed here.
            void* unused;
            addContext(*attributes, &unused);
        }
    }
    if (parent_ != nullptr) parent_->addChild(this);
    track(this);
}

Object::~Object() {
    untrack(this);
    for (auto& [info, memory] : contexts_) std::free(memory);
}

void* Object::context(PCWDF_OBJECT_CONTEXT_TYPE_INFO info) const {
    for (const auto& [type, memory] : contexts_) {
        if (type == info) return memory;
    }
    return nullptr;
}

NTSTATUS Object::addContext(const WDF_OBJECT_ATTRIBUTES& attributes, void** out) {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO info = attributes.ContextTypeInfo;
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    // A context type can be attached once; a second request gives STATUS_OBJECT_NAME_EXISTS.
    if (context(info) != nullptr) return STATUS_OBJECT_NAME_EXISTS;
    // The larger of the override and the type's size is used. Example: a type size of 16 with an
    // override of 64 gives 64 bytes, and an override of 0 gives 16. At least one byte is
    // allocated, so a zero-size context still gets a non-null address.
    std::size_t size = std::max(attributes.ContextSizeOverride, info->ContextSize);
    void* memory = std::calloc(1, std::max<std::size_t>(size, 1));
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    contexts_.emplace_back(info, memory);
    *out = memory;
    return STATUS_SUCCESS;
}

void Object::addChild(Object* child) {
    std::lock_guard lk(treeMutex());
    children_.push_back(child);
}

void Object::removeChild(Object* child) {
    std::lock_guard lk(treeMutex());
    std::erase(children_, child);
}

// Walks up the parents until a type that overrides this answers, such as Driver; an object with no
// such ancestor returns null.
km::PoolOwner* Object::poolOwner() const { return parent_ ? parent_->poolOwner() : nullptr; }

void Object::destroy() {
    // A second delete of the same object returns at once.
    if (deleting_.exchange(true)) return;
    while (true) {
        Object* child;
        {
            std::lock_guard lk(treeMutex());
            if (children_.empty()) break;
            child = children_.back();
        }
        child->destroy();
    }
    // By this point the children are gone, and teardown, which frees a memory object's buffer,
    // runs before the object leaves its parent.
    if (cleanup_ != nullptr) cleanup_(this);
    teardown();
    if (parent_ != nullptr) parent_->removeChild(this);
    // Drops one reference, so references taken with WdfObjectReference keep the object alive after
    // deletion.
    dereference();
}

void Object::dereference() {
    // Only the call that takes the count from 1 to 0 runs the destroy callback and frees the
    // object.
    if (references_.fetch_sub(1) != 1) return;
    if (destroy_ != nullptr) destroy_(this);
    delete this;
}

}  // namespace wdf

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    if (Handle == nullptr) km::verifier::fail("a context was asked of a null framework object");
    return Handle->context(TypeInfo);
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context) {
    if (Handle == nullptr || ContextAttributes == nullptr || Context == nullptr) return STATUS_INVALID_PARAMETER;
    return Handle->addContext(*ContextAttributes, Context);
}

void WdfObjectDelete(WDFOBJECT Object) {
    if (Object == nullptr) km::verifier::fail("WdfObjectDelete given a null object");
    Object->destroy();
}

void WdfObjectReference(WDFOBJECT Handle) { Handle->reference(); }

void WdfObjectDereference(WDFOBJECT Handle) { Handle->dereference(); }
