// Framework collections: an ordered list of framework objects, each held by a
// reference from WdfCollectionAdd until it is removed or the collection is
// deleted. Drivers guard a collection with a lock of their own (a framework
// spin lock, typically); the collection only keeps its own memory safe, so
// a race between two callers gives one answer or the other, never a crash.
//
// Bad input: a null collection, or removing an object the collection does
// not hold or an index past the end, is a verifier finding; WdfCollectionAdd
// of a null object answers STATUS_INVALID_PARAMETER.
#pragma once

#include <mutex>
#include <vector>

#include "platform/wdf/object.h"

namespace wdf {

class Collection : public Object {
public:
    Collection(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes);

    NTSTATUS add(Object* item);
    // False when the collection does not hold `item` (or has no such index).
    bool remove(Object* item);
    bool removeAt(ULONG index);
    ULONG count();
    // Null past the end.
    Object* at(ULONG index);
    Object* first();
    Object* last();

protected:
    // Gives back the references of what the collection still holds.
    void teardown() override;

private:
    std::mutex mutex_;
    std::vector<Object*> items_;
};

}  // namespace wdf

NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION* Collection);
NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object);
void WdfCollectionRemove(WDFCOLLECTION Collection, WDFOBJECT Item);
void WdfCollectionRemoveItem(WDFCOLLECTION Collection, ULONG Index);
ULONG WdfCollectionGetCount(WDFCOLLECTION Collection);
WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index);
WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION Collection);
WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION Collection);
