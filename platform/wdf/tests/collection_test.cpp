// Framework collections: order, indexes, and the reference each item is held
// by while it is in a collection.
#include <gtest/gtest.h>

#include "platform/wdf/collection.h"
#include "platform/wdf/spin_lock.h"
#include "platform/wdf/tests/wdf_device_fixture.h"

namespace {

// Destroy callback for items; each destruction adds one log entry.
void logDestroyed(WDFOBJECT) { wt::driver().log.add("item destroyed"); }

class WdfCollectionTest : public wt::DeviceFixture {
protected:
    WDFCOLLECTION makeCollection() {
        WDF_OBJECT_ATTRIBUTES attributes = under(device());
        WDFCOLLECTION collection = nullptr;
        EXPECT_EQ(WdfCollectionCreate(&attributes, &collection), STATUS_SUCCESS);
        return collection;
    }
    // Any framework object will do as an item.
    WDFOBJECT makeItem(PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr) {
        // destroy is passed on through under, so logDestroyed runs when the item is really
        // destroyed.
        WDF_OBJECT_ATTRIBUTES attributes = under(device(), nullptr, destroy);
        WDFSPINLOCK item = nullptr;
        EXPECT_EQ(WdfSpinLockCreate(&attributes, &item), STATUS_SUCCESS);
        return item;
    }
};

}  // namespace

TEST_F(WdfCollectionTest, KeepsItemsInOrderAndAnswersByIndex) {
    WDFCOLLECTION collection = makeCollection();
    EXPECT_EQ(WdfCollectionGetCount(collection), 0u);
    EXPECT_EQ(WdfCollectionGetFirstItem(collection), nullptr);
    EXPECT_EQ(WdfCollectionGetLastItem(collection), nullptr);
    EXPECT_EQ(WdfCollectionGetItem(collection, 0), nullptr);

    WDFOBJECT items[3] = {makeItem(), makeItem(), makeItem()};
    for (WDFOBJECT item : items) ASSERT_EQ(WdfCollectionAdd(collection, item), STATUS_SUCCESS);
    // A null item is refused, and the count stays at 3.
    EXPECT_EQ(WdfCollectionAdd(collection, nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(WdfCollectionGetCount(collection), 3u);
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(WdfCollectionGetItem(collection, i), items[i]);
    // An index equal to the count is past the end and gives null.
    EXPECT_EQ(WdfCollectionGetItem(collection, 3), nullptr);
    EXPECT_EQ(WdfCollectionGetFirstItem(collection), items[0]);
    EXPECT_EQ(WdfCollectionGetLastItem(collection), items[2]);

    // Removing index 1 shifts items[2] down into index 1.
    WdfCollectionRemoveItem(collection, 1);
    ASSERT_EQ(WdfCollectionGetCount(collection), 2u);
    EXPECT_EQ(WdfCollectionGetItem(collection, 1), items[2]);
    WdfCollectionRemove(collection, items[2]);
    ASSERT_EQ(WdfCollectionGetCount(collection), 1u);
    EXPECT_EQ(WdfCollectionGetFirstItem(collection), items[0]);
    EXPECT_EQ(WdfCollectionGetLastItem(collection), items[0]);
    removeAndUnload();
}

// An item deleted while in a collection stays in memory (the collection's
// reference) until it is removed or the collection goes.
TEST_F(WdfCollectionTest, HoldsAReferenceOnEachItemUntilRemovedOrDeleted) {
    WDFCOLLECTION collection = makeCollection();
    WDFOBJECT first = makeItem(&logDestroyed);
    WDFOBJECT second = makeItem(&logDestroyed);
    ASSERT_EQ(WdfCollectionAdd(collection, first), STATUS_SUCCESS);
    ASSERT_EQ(WdfCollectionAdd(collection, second), STATUS_SUCCESS);
    // Deleting the items does not destroy them while the collection still holds them, so the log
    // stays empty and the handle remains usable.
    WdfObjectDelete(first);
    WdfObjectDelete(second);
    EXPECT_TRUE(wt::driver().log.take().empty());
    EXPECT_EQ(WdfCollectionGetFirstItem(collection), first);

    // Removing first drops the collection's reference, which was the last one, so it is destroyed
    // at once.
    WdfCollectionRemove(collection, first);
    EXPECT_EQ(wt::driver().log.take(), std::vector<std::string>{"item destroyed"});
    // Deleting the collection releases second, the item it still held.
    WdfObjectDelete(collection);
    EXPECT_EQ(wt::driver().log.take(), std::vector<std::string>{"item destroyed"});
    removeAndUnload();
}

TEST_F(WdfCollectionTest, RemovingAnObjectItDoesNotHoldIsAVerifierFinding) {
    WDFCOLLECTION collection = makeCollection();
    // This item is never added, so the collection holds no reference to remove.
    WDFOBJECT stranger = makeItem();
    std::string report = kt::verifierFailure(machine, [&] { WdfCollectionRemove(collection, stranger); });
    EXPECT_NE(report.find("which does not hold it"), std::string::npos) << report;
}
