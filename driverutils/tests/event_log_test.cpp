// Event-log entries as the machine's log records them.
#include <gtest/gtest.h>

#include "driverutils/event_log.h"
#include "driverutils/tests/utils_test_machine.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/world.h"

namespace {

// Each test starts from a plugged device and an empty log, so the entries it counts are only those
// its own calls made.
class EventLogTest : public ut::UtilsDeviceTest {
protected:
    void SetUp() override {
        UtilsDeviceTest::SetUp();
        plug();
        log().clear();
    }
    km::EventLog& log() { return machine.kernel().eventLog(); }
};

TEST_F(EventLogTest, EntryCarriesOneStringAndTheDumpWord) {
    std::u16string text = u"0x1234";
    asDriver([&] {
        // The fourth argument is stored as the entry's major function code: the second call passes
        // 3 and its entry reports 3.
        driverutils::kx7utils_LogEvent(context()->ownDeviceObject, 0xC008000E, text.data(), 0);
        driverutils::kx7utils_LogEvent(context()->ownDeviceObject, 0x40070001, nullptr, 3);
    });
    auto entries = log().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].messageId, 0xC008000Eu);
    // The 52-byte entry with no string grows by the string and its terminator: "0x1234" is 6
    // UTF-16 units plus 1, so 7 × 2 = 14 bytes.
    EXPECT_EQ(entries[0].sizeBytes, 52u + 14u);
    EXPECT_EQ(entries[0].strings16, std::vector<std::u16string>{u"0x1234"});
    // The same single dump word appears whether or not a string was given.
    EXPECT_EQ(entries[0].dumpData, std::vector<ULONG>{0xDBDBDBDB});
    EXPECT_FALSE(entries[0].malformed) << entries[0].problem;
    EXPECT_NE(entries[0].text.find("ecode:0x1234."), std::string::npos) << entries[0].text;
    EXPECT_EQ(entries[1].sizeBytes, 52u);
    EXPECT_TRUE(entries[1].strings16.empty());
    EXPECT_EQ(entries[1].majorFunctionCode, 3);
    EXPECT_EQ(entries[1].dumpData, std::vector<ULONG>{0xDBDBDBDB});
}

// A string of more than 93 characters is cut to 93, in the caller's buffer,
// so that the entry is exactly 240 bytes; 93 characters fit as they are.
TEST_F(EventLogTest, LongStringsAreCutToNinetyThree) {
    for (std::size_t length : {93u, 94u, 100u, 400u}) {
        log().clear();
        std::u16string text(length, u'x');
        // Letters cycle from a to z, so a cut at any place other than 93 would show in the
        // compared prefix.
        for (std::size_t i = 0; i < length; ++i) text[i] = char16_t(u'a' + i % 26);
        std::u16string expected = text.substr(0, 93);
        asDriver([&] { driverutils::LogEvent(context()->ownDeviceObject, 0xC0070002, text.data()); });
        auto entries = log().entries();
        ASSERT_EQ(entries.size(), 1u) << length;
        // 93 units plus the terminator is 94 × 2 = 188 bytes, and 52 + 188 = 240.
        EXPECT_EQ(entries[0].sizeBytes, 240u) << length;
        EXPECT_EQ(entries[0].strings16, std::vector<std::u16string>{expected}) << length;
        // Building from c_str() stops at the first zero, so this finds the terminator written at
        // index 93 of the caller's own buffer.
        EXPECT_EQ(std::u16string(text.c_str()), expected) << length;  // the caller's string is shortened
    }
}

TEST_F(EventLogTest, NothingWithoutAnObjectOrAnEntry) {
    std::u16string text = u"lost";
    asDriver([&] {
        driverutils::kx7utils_LogEvent(nullptr, 0xC008000E, text.data(), 0);
        driverutils::kx7utils_LogEventDriver(nullptr, 0xC008000E, text.data(), 0);
    });
    // The one allocation that fails is the entry itself: no entry is recorded and none is left
    // outstanding.
    log().failNextAllocations(1);
    asDriver([&] { driverutils::kx7utils_LogEvent(context()->ownDeviceObject, 0xC008000E, text.data(), 0); });
    EXPECT_TRUE(log().entries().empty());
    EXPECT_EQ(log().outstandingEntries(), 0u);
}

TEST_F(EventLogTest, DriverEntriesNameTheDriver) {
    std::u16string text = u"7";
    PDRIVER_OBJECT driver = context()->ownDeviceObject->DriverObject;
    asDriver([&] {
        driverutils::kx7utils_LogEventDriver(driver, 0xC0070006, text.data(), 0);
        // Both driver forms are called, but only the first entry's source and text are checked.
        driverutils::LogEventDriver(driver, 0xC0070006, text.data());
    });
    auto entries = log().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, "utilstest");
    // The source is the driver's name, and the passed string "7" appears in place in the message
    // text.
    EXPECT_EQ(entries[0].text, "AddDevice: failure for driver utilstest, Results:7.");
}

}  // namespace
