// The set of file objects registered for notifications and the completion
// of their waiting requests, with applications holding handles.
#include <gtest/gtest.h>

#include <cstring>

#include "driverutils/notification_registrations.h"
#include "driverutils/tests/utils_test_machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/wdf/collection.h"

namespace {

using namespace driverutils;

// Opens handles on the first test interface. It reads the driver's file objects by index, under
// the driver's mutex, in the order the driver recorded them.
class NotificationTest : public ut::UtilsDeviceTest {
protected:
    void open(app::Process& process, int count) {
        std::string link = machine.pnp().interfaces().list(ut::kTestInterface).at(0).userLink;
        for (int i = 0; i < count; ++i) {
            app::OpenResult opened = process.createFile(link);
            ASSERT_TRUE(opened.ok());
            handles.push_back(opened.handle);
        }
    }
    WDFFILEOBJECT file(std::size_t i) {
        std::lock_guard lk(ut::testDriver().mutex);
        return ut::testDriver().files.at(i);
    }

    std::vector<HANDLE> handles;
};

TEST_F(NotificationTest, EachFileObjectAtMostOnce) {
    plug();
    app::Process process("app");
    open(process, 2);
    WDFCOLLECTION collection = nullptr;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    asDriver([&] {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // With the device as parent, the collection goes when the device does, so the test never
        // deletes it.
        attributes.ParentObject = device();
        ASSERT_EQ(WdfCollectionCreate(&attributes, &collection), STATUS_SUCCESS);
        EXPECT_EQ(qzutilskmdf_AddWdfFileObjectToNotificationCollection(collection, &lock, file(0)), STATUS_SUCCESS);
        // Adding a file object that is already there is refused, so each one is held at most once.
        EXPECT_EQ(qzutilskmdf_AddWdfFileObjectToNotificationCollection(collection, &lock, file(0)),
                  STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(qzutilskmdf_IsWdfFileObjectInNotificationCollection(collection, &lock, file(0)));
        EXPECT_FALSE(qzutilskmdf_IsWdfFileObjectInNotificationCollection(collection, &lock, file(1)));
        qzutilskmdf_RemoveWdfFileObjectFromNotificationCollection(collection, &lock, file(1));  // absent: nothing
        // The remove of an absent object left the count unchanged at 1.
        EXPECT_EQ(WdfCollectionGetCount(collection), 1u);
        EXPECT_EQ(qzutilskmdf_AddWdfFileObjectToNotificationCollection(collection, &lock, file(1)), STATUS_SUCCESS);
        qzutilskmdf_RemoveWdfFileObjectFromNotificationCollection(collection, &lock, file(0));
        EXPECT_FALSE(qzutilskmdf_IsWdfFileObjectInNotificationCollection(collection, &lock, file(0)));
        EXPECT_TRUE(qzutilskmdf_IsWdfFileObjectInNotificationCollection(collection, &lock, file(1)));
        // No collection: nothing happens.
        EXPECT_EQ(qzutilskmdf_AddWdfFileObjectToNotificationCollection(nullptr, &lock, file(0)),
                  STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(qzutilskmdf_IsWdfFileObjectInNotificationCollection(nullptr, &lock, file(0)));
        qzutilskmdf_RemoveWdfFileObjectFromNotificationCollection(nullptr, &lock, file(0));
    });
    // Closing the handles lets the driver drop the file objects it recorded.
    for (HANDLE handle : handles) process.closeHandle(handle);
}

// The remover completes only the leaving file object's requests: with the
// state word marked and the record size, or with the retrieval's status
// when the output cannot hold the record.
TEST_F(NotificationTest, RemoverCompletesOneFileObjectsRequests) {
    // Handle 0 parks three requests of 540, 600 and 100 bytes, and handle 1 parks one of 540.
    plug();
    app::Process process("app");
    open(process, 2);
    std::vector<app::UserBuffer> buffers;
    std::vector<app::PendingIo> waiting;
    auto park = [&](HANDLE handle, ULONG size) {
        buffers.push_back(process.allocate(size));
        // The 0xAA fill makes the state word the remover writes stand apart from leftover bytes.
        std::memset(buffers.back().bytes.data(), 0xAA, size);
        waiting.push_back(process.deviceIoControlOverlapped(handle, ut::IOCTL_TEST_PARK_NOTIFICATION, nullptr, 0,
                                                            buffers.back().address, size));
    };
    park(handles[0], 540);
    park(handles[1], 540);
    park(handles[0], 600);
    park(handles[0], 100);
    // Letting the machine settle puts all four requests in the queue before the test checks that
    // none has completed.
    machine.settle();
    for (auto& io : waiting) EXPECT_FALSE(io.done());

    NTSTATUS status;
    asDriver([&] { status = RemoveFileObjectNotificationBuffersFromQueue(ut::testDriver().notificationQueue, file(0)); });
    // The 100-byte request cannot hold a 540-byte record; its status is what the call returns.
    EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);  // the last one handled
    for (std::size_t i : {0u, 2u}) {
        app::IoResult result = waiting[i].wait();
        EXPECT_EQ(result.status, STATUS_SUCCESS) << i;
        // Even the 600-byte buffer reports 540, the record size, not the buffer size.
        EXPECT_EQ(result.information, 540u) << i;
        ULONG state;
        std::memcpy(&state, buffers[i].bytes.data() + kNotificationStateOffset, 4);
        EXPECT_EQ(state, 1u) << i;
    }
    EXPECT_EQ(waiting[3].wait().status, STATUS_BUFFER_TOO_SMALL);
    machine.settle();
    // Handle 1's request is left parked, since only file(0) was removed.
    EXPECT_FALSE(waiting[1].done());
    // Nothing left for that file object: success.
    asDriver([&] { status = RemoveFileObjectNotificationBuffersFromQueue(ut::testDriver().notificationQueue, file(0)); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    for (HANDLE handle : handles) process.closeHandle(handle);
    // Closing handle 1 cancels the request it still had parked.
    EXPECT_EQ(waiting[1].wait().status, STATUS_CANCELLED);
}

// The bus driver's remover: 1024-byte records, zeroed, cancelled.
TEST_F(NotificationTest, BusDriverRemoverCancelsWithZeroedRecords) {
    // The bus driver's options give 1024-byte records, and the remover cancels instead of
    // completing with success.
    plug(ut::kDefaultInstance, kBusDriverOptions);
    app::Process process("app");
    open(process, 1);
    app::UserBuffer buffer = process.allocate(1024);
    std::memset(buffer.bytes.data(), 0xAA, 1024);
    app::PendingIo io =
        process.deviceIoControlOverlapped(handles[0], ut::IOCTL_TEST_PARK_NOTIFICATION, nullptr, 0, buffer.address, 1024);
    machine.settle();
    NTSTATUS status;
    asDriver([&] { status = RemoveFileObjectNotificationBuffersFromQueue(ut::testDriver().notificationQueue, file(0)); });
    EXPECT_EQ(status, STATUS_CANCELLED);
    app::IoResult result = io.wait();
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    // A cancelled request still reports the full 1024 bytes as its information.
    EXPECT_EQ(result.information, 1024u);
    process.closeHandle(handles[0]);
}

}  // namespace

namespace {

// FillNotificationRecord writes the 540-byte size, then two words of 1, then 16 zero bytes, then
// the UTF-16 instance string at offset 28. The 300-unit string is cut to 254 units, and every byte
// up to the 560-byte length given is zeroed.
TEST(NotificationRecord, LayoutAndLongInstanceStrings) {
    std::vector<UCHAR> record(560, 0xAA);
    std::u16string instance(300, u'x');
    ASSERT_EQ(driverutils::FillNotificationRecord(record.data(), 560, instance.c_str()), STATUS_SUCCESS);
    ULONG words[3];
    std::memcpy(words, record.data(), sizeof(words));
    EXPECT_EQ(words[0], 540u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[2], 1u);
    for (std::size_t i = 12; i < 28; ++i) EXPECT_EQ(record[i], 0) << i;
    for (std::size_t i = 0; i < 254; ++i) EXPECT_EQ(record[28 + 2 * i], 'x') << i;
    // The terminator sits at 28 + 2 × 254 = 536, and zeros run on past the record's 540 bytes to
    // byte 559.
    for (std::size_t i = 28 + 2 * 254; i < record.size(); ++i) EXPECT_EQ(record[i], 0) << i;
    // 539 bytes is one short of the record, and the call fails; exactly 540 succeeds.
    EXPECT_EQ(driverutils::FillNotificationRecord(record.data(), 539, nullptr), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(driverutils::FillNotificationRecord(record.data(), 540, nullptr), STATUS_SUCCESS);
    // A null instance string leaves an empty string: byte 28 is zero.
    EXPECT_EQ(record[28], 0);
}

}  // namespace
