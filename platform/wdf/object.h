// The framework's object model: every framework object has a parent (the
// driver, a device, a queue, ...), typed contexts of the driver's own, and a
// cleanup callback. Deleting an object deletes its children first, newest
// first, then runs its own cleanup; its memory (and its contexts) go with the
// last reference.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/wdf/types.h"

namespace km {
class PoolOwner;
}

namespace wdf {

class Object {
public:
    Object(const char* typeName, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes);
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const char* typeName() const { return typeName_; }
    Object* parent() const { return parent_; }
    bool deleting() const { return deleting_.load(); }

    // The context of type `info`, or null.
    void* context(PCWDF_OBJECT_CONTEXT_TYPE_INFO info) const;
    NTSTATUS addContext(const WDF_OBJECT_ATTRIBUTES& attributes, void** context);

    // Deletes the object (see above). A second call does nothing.
    void destroy();
    void reference() { references_.fetch_add(1); }
    void dereference();

    // The pool owner charged for what this object's driver code allocates:
    // its device's, else its driver's.
    virtual km::PoolOwner* poolOwner() const;

protected:
    virtual ~Object();
    friend void freeObjectsLeftIn(void* world);
    // What a kind of object does when it is deleted, after its children and
    // its cleanup callback (a queue purges, a timer stops).
    virtual void teardown() {}

private:
    void addChild(Object* child);
    void removeChild(Object* child);

    const char* typeName_;
    Object* parent_;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup_ = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy_ = nullptr;
    std::vector<std::pair<PCWDF_OBJECT_CONTEXT_TYPE_INFO, void*>> contexts_;
    std::vector<Object*> children_;  // guarded by the tree mutex
    std::atomic<bool> deleting_{false};
    std::atomic<long> references_{1};
};

// Frees the framework objects a machine's drivers left (it failed half-way).
void freeObjectsLeftIn(void* world);

// Guards every object's list of children.
std::mutex& treeMutex();

}  // namespace wdf
