/*
 * Framework collections: each added object gets a reference that the collection holds until
 * remove, removeAt or teardown gives it back. Every access to the item vector happens under the
 * collection's own mutex. The C entry points check the handle through checked, which raises a
 * verifier finding on a null one. They also turn a false answer from remove or removeAt into a
 * finding that names the object or the index. Lookups hand back the stored pointer without taking
 * a new reference.
 */
#include "platform/wdf/collection.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "platform/kernel/verifier.h"
#include "platform/wdf/parentage.h"

namespace wdf {
namespace {

// A null handle is a verifier finding whose message names the calling entry point; the pointer
// itself is returned unchanged.
Collection* checked(WDFCOLLECTION collection, const char* call) {
    if (collection == nullptr) km::verifier::fail(fmt::format("{} given a null collection", call));
    return collection;
}

}  // namespace

Collection::Collection(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes)
    : Object("collection", parent, attributes) {}

NTSTATUS Collection::add(Object* item) {
    if (item == nullptr) return STATUS_INVALID_PARAMETER;
    // The reference comes before the push so the item stays alive while held; if push_back throws
    // bad_alloc it is given back, so a failed add leaves count and references as they were. Adding
    // the same object twice stores it twice, with two references.
    item->reference();
    try {
        std::lock_guard lk(mutex_);
        items_.push_back(item);
    } catch (const std::bad_alloc&) {
        item->dereference();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

bool Collection::remove(Object* item) {
    {
        std::lock_guard lk(mutex_);
        // Only the first occurrence goes: an object added twice stays in once, still holding one
        // reference.
        auto it = std::find(items_.begin(), items_.end(), item);
        if (it == items_.end()) return false;
        items_.erase(it);
    }
    // Outside the lock: this may be the object's last reference.
    item->dereference();
    return true;
}

bool Collection::removeAt(ULONG index) {
    Object* item;
    {
        std::lock_guard lk(mutex_);
        // With 3 items, index 3 fails and nothing changes; erasing index 1 moves the old index 2
        // down to 1.
        if (index >= items_.size()) return false;
        item = items_[index];
        items_.erase(items_.begin() + index);
    }
    // Dropped outside the lock for the same reason as in remove.
    item->dereference();
    return true;
}

ULONG Collection::count() {
    std::lock_guard lk(mutex_);
    return ULONG(items_.size());
}

Object* Collection::at(ULONG index) {
    std::lock_guard lk(mutex_);
    // No new reference is taken: the pointer stays valid only while the collection or some other
    // holder keeps the object referenced.
    return index < items_.size() ? items_[index] : nullptr;
}

Object* Collection::first() {
    std::lock_guard lk(mutex_);
    return items_.empty() ? nullptr : items_.front();
}

Object* Collection::last() {
    std::lock_guard lk(mutex_);
    return items_.empty() ? nullptr : items_.back();
}

void Collection::teardown() {
    std::vector<Object*> items;
    {
        std::lock_guard lk(mutex_);
        // The swap empties items_ under the lock; the references are then dropped outside it, so
        // an object's teardown never runs while mutex_ is held.
        items.swap(items_);
    }
    for (Object* item : items) item->dereference();
}

}  // namespace wdf

NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION* Collection) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "WdfCollectionCreate");
    if (Collection == nullptr) return STATUS_INVALID_PARAMETER;
    *Collection = nullptr;
    WDFOBJECT parent = wdf::parentFor(CollectionAttributes, "WdfCollectionCreate");
    *Collection = new wdf::Collection(parent, CollectionAttributes);
    return STATUS_SUCCESS;
}

NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object) {
    return wdf::checked(Collection, "WdfCollectionAdd")->add(Object);
}

void WdfCollectionRemove(WDFCOLLECTION Collection, WDFOBJECT Item) {
    if (!wdf::checked(Collection, "WdfCollectionRemove")->remove(Item)) {
        km::verifier::fail(fmt::format("WdfCollectionRemove of object {} from collection {}, which does not hold it",
                                       static_cast<const void*>(Item), static_cast<const void*>(Collection)));
    }
}

void WdfCollectionRemoveItem(WDFCOLLECTION Collection, ULONG Index) {
    if (!wdf::checked(Collection, "WdfCollectionRemoveItem")->removeAt(Index)) {
        // The count in the message is read again after removeAt failed, so another caller may have
        // changed it in between.
        km::verifier::fail(fmt::format("WdfCollectionRemoveItem of index {} from collection {}, which holds {}", Index,
                                       static_cast<const void*>(Collection), Collection->count()));
    }
}

ULONG WdfCollectionGetCount(WDFCOLLECTION Collection) {
    return wdf::checked(Collection, "WdfCollectionGetCount")->count();
}

WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index) {
    return wdf::checked(Collection, "WdfCollectionGetItem")->at(Index);
}

WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION Collection) {
    return wdf::checked(Collection, "WdfCollectionGetFirstItem")->first();
}

WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION Collection) {
    return wdf::checked(Collection, "WdfCollectionGetLastItem")->last();
}
