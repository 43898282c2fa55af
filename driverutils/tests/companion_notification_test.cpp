// The companion notification record as another driver reads it, byte for
// byte, and which records a receiver may read whole.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driverutils/companion_notification.h"
#include "platform/kernel/tests/kernel_test_util.h"

namespace {

using driverutils::COMPANION_NOTIFICATION_RECORD;

TEST(CompanionNotification, AFreshRecordCarriesSizeVersionRequestThePresetStatusAndTheTopologyOnly) {
    // The first four fields land as 32-bit words at offsets 80, 84, 88 and 92, and the next value
    // and the first two list entries land as 16-bit words at 96, 98 and 100.
    const USB_TOPOLOGY_ADDRESS topology{1, 20, 3, 0, 2, {4, 5, 0, 0, 0}, 0};
    COMPANION_NOTIFICATION_RECORD record;
    // Filling with 0xCD first makes any byte the initializer skips differ from the zero-filled
    // expectation.
    std::memset(&record, 0xCD, sizeof record);
    driverutils::InitializeCompanionNotification(&record, driverutils::kCompanionRequestVendorF2, topology);

    std::vector<UCHAR> expected(0x70, 0);
    // Size 0x70 and version 1 as little-endian 32-bit words, then the request code's two bytes at
    // offset 8.
    const UCHAR head[] = {0x70, 0, 0, 0, 1, 0, 0, 0, 0x03, 0x10};
    std::memcpy(expected.data(), head, sizeof head);
    // STATUS_UNSUCCESSFUL (0xC0000001) is sign-extended into the 64-bit status at offset 48, so
    // its upper four bytes are 0xFF.
    const UCHAR status[] = {0x01, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(expected.data() + 48, status, sizeof status);
    const UCHAR address[] = {1, 0, 0, 0, 20, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 4, 0, 5, 0};
    std::memcpy(expected.data() + 80, address, sizeof address);
    std::vector<UCHAR> actual(0x70);
    std::memcpy(actual.data(), &record, sizeof record);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(driverutils::CompanionNotificationStatus(record), STATUS_UNSUCCESSFUL);

    // An answer is read from the low 32 bits whatever the high half holds.
    record.status = LONG64(0xFFFFFFFF00000000ull);
    EXPECT_EQ(driverutils::CompanionNotificationStatus(record), STATUS_SUCCESS);
}

TEST(CompanionNotification, OnlyARecordOfTheKnownSizeOrLongerAndVersionOneIsReadWhole) {
    struct Case {
        ULONG size;
        ULONG version;
        bool wellFormed;
    };
    // Size must be at least 0x70 and version exactly 1: 0x80 passes, while 0x6F (one byte short),
    // 0, and versions 0 and 2 fail.
    const Case cases[] = {{0x70, 1, true}, {0x80, 1, true}, {0x6F, 1, false}, {0, 1, false},
                          {0x70, 0, false}, {0x70, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.version);
        COMPANION_NOTIFICATION_RECORD record;
        driverutils::InitializeCompanionNotification(&record, driverutils::kCompanionRequestVendorF2, {});
        record.size = c.size;
        record.version = c.version;
        EXPECT_EQ(driverutils::IsCompanionNotificationWellFormed(&record), c.wellFormed);
    }
    EXPECT_FALSE(driverutils::IsCompanionNotificationWellFormed(nullptr));
}

TEST(CompanionNotification, ObjectsAreOpenedByAnyCaseCreatedWhenMissingAndStayWithoutReferences) {
    sim::Machine machine(kt::seeded());
    PCALLBACK_OBJECT created = nullptr;
    PCALLBACK_OBJECT opened = nullptr;
    ASSERT_EQ(driverutils::OpenCompanionNotificationObject(driverutils::kStmDfuNotificationObject, &created),
              STATUS_SUCCESS);
    // The same name in lower case finds the object the first call created; each open takes a
    // reference that is released here, and the object still exists afterwards.
    ASSERT_EQ(driverutils::OpenCompanionNotificationObject(u"\\CALLBACK\\qzstmdfu32classdrvnot", &opened),
              STATUS_SUCCESS);
    EXPECT_EQ(created, opened);
    ObDereferenceObject(created);
    ObDereferenceObject(opened);
    EXPECT_TRUE(machine.kernel().callbacks().exists(driverutils::kStmDfuNotificationObject));

    machine.kernel().callbacks().failNextCreate(driverutils::kNxpBulkNotificationObject, STATUS_ACCESS_DENIED);
    // Preset to a non-null value so the check below shows that a failed open writes nullptr.
    PCALLBACK_OBJECT refused = reinterpret_cast<PCALLBACK_OBJECT>(&created);
    EXPECT_EQ(driverutils::OpenCompanionNotificationObject(driverutils::kNxpBulkNotificationObject, &refused),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(refused, nullptr);
}

}  // namespace
