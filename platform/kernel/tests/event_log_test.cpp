/*
 * Tests the life of an error-log entry: IoAllocateErrorLogEntry hands out a zeroed entry, which
 * the driver fills and then ends once, either with IoWriteErrorLogEntry to record it or with
 * IoFreeErrorLogEntry to drop it. The machine's EventLog counts the entries still outstanding and
 * records what was written. Each record carries the source and driver registered for the object's
 * address and text rendered through a per-driver message table. Switches on the log refuse
 * allocations, either for a count or until turned back on. Packets that break the layout rules are
 * recorded from inside the entry, and ending an entry twice or ending an unknown one is a verifier
 * failure.
 */
#include "platform/kernel/event_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/core/unicode.h"
#include "platform/kernel/irql.h"
#include "platform/machine/machine.h"

namespace {

constexpr NTSTATUS kStartDeviceSucceeded = NTSTATUS(0x40040001);
constexpr ULONG kDumpWord = 0xDBDBDBDB;
constexpr UCHAR kIrpMjPnp = 0x1B;

// Builds and writes an entry the way the system's drivers do: one dump word,
// one insertion string at offset 48, 52 bytes plus the string with its NUL.
// Returns false when no entry was handed out.
bool writeSystemEntry(PVOID ioObject, NTSTATUS messageId, const std::u16string& text) {
    // The header with one dump word counts as 52 bytes; for example "second" (6 characters) gives
    // 52 + 2 × 7 = 66 bytes.
    std::size_t size = 52 + (text.size() + 1) * sizeof(WCHAR);
    // A size above 255 cannot be passed as a UCHAR, so it is rejected here before any allocation
    // is asked for; sizes from 241 to 255 reach IoAllocateErrorLogEntry and are refused there.
    if (size > 255) return false;
    auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(ioObject, UCHAR(size)));
    if (packet == nullptr) return false;
    packet->MajorFunctionCode = kIrpMjPnp;
    packet->ErrorCode = messageId;
    packet->DumpDataSize = sizeof(ULONG);
    packet->DumpData[0] = kDumpWord;
    packet->NumberOfStrings = 1;
    packet->StringOffset = 48;
    // The copy includes the terminating NUL.
    std::memcpy(reinterpret_cast<UCHAR*>(packet) + 48, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    IoWriteErrorLogEntry(packet);
    return true;
}

class EventLogTest : public ::testing::Test {
protected:
    // Each test gets a fresh Machine, so the log starts empty.
    km::EventLog& log() { return machine.kernel().eventLog(); }

    sim::Machine machine;
    int device = 0;  // stands in for a device object: only its address matters
    int driver = 0;
};

// Entries of 52 + 2(n+1) bytes: up to 240 bytes are handed out and recorded
// whole; above that the allocation is refused.
TEST_F(EventLogTest, EntrySizeLimit) {
    struct Case {
        std::size_t characters;
        bool accepted;
    };
    // n = 93 gives 52 + 2 × 94 = 240 bytes, the largest accepted; n = 94 gives 242 and n = 100
    // gives 254, both under 255, so IoAllocateErrorLogEntry itself refuses them.
    for (Case c : {Case{0, true}, Case{92, true}, Case{93, true}, Case{94, false}, Case{100, false}}) {
        SCOPED_TRACE(c.characters);
        log().clear();
        std::u16string text(c.characters, u'x');
        EXPECT_EQ(writeSystemEntry(&device, kStartDeviceSucceeded, text), c.accepted);
        auto entries = log().entries();
        ASSERT_EQ(entries.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(entries[0].sizeBytes, 52 + 2 * (c.characters + 1));
            ASSERT_EQ(entries[0].strings16.size(), 1u);
            EXPECT_EQ(entries[0].strings16[0], text);
            EXPECT_FALSE(entries[0].malformed) << entries[0].problem;
        }
        // Written entries are no longer outstanding, and refused ones never were.
        EXPECT_EQ(log().outstandingEntries(), 0u);
    }
}

TEST_F(EventLogTest, AllocationRefusals) {
    // Refused: smaller than the packet header, larger than ERROR_LOG_MAXIMUM_SIZE, and no I/O
    // object.
    EXPECT_EQ(IoAllocateErrorLogEntry(&device, sizeof(IO_ERROR_LOG_PACKET) - 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(&device, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, 64), nullptr);

    // Exactly the next two allocations fail; the third, at the maximum size itself, succeeds.
    log().failNextAllocations(2);
    EXPECT_EQ(IoAllocateErrorLogEntry(&device, 64), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(&device, 64), nullptr);
    PVOID entry = IoAllocateErrorLogEntry(&device, ERROR_LOG_MAXIMUM_SIZE);
    ASSERT_NE(entry, nullptr);
    // Handed out zeroed.
    auto* bytes = static_cast<UCHAR*>(entry);
    EXPECT_TRUE(std::all_of(bytes, bytes + ERROR_LOG_MAXIMUM_SIZE, [](UCHAR b) { return b == 0; }));
    IoFreeErrorLogEntry(entry);

    // Unlike the counted switch, this refuses every allocation until it is turned back on.
    log().setEntriesAvailable(false);
    EXPECT_EQ(IoAllocateErrorLogEntry(&device, 64), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(&device, 64), nullptr);
    log().setEntriesAvailable(true);
    entry = IoAllocateErrorLogEntry(&device, 64);
    EXPECT_NE(entry, nullptr);
    IoFreeErrorLogEntry(entry);
    EXPECT_EQ(log().outstandingEntries(), 0u);
}

TEST_F(EventLogTest, RecordsWhatTheDriverWrote) {
    // Sources are keyed by object address; the device and the driver get different source names
    // but the same driver name.
    log().registerSource(&device, "\\Device\\USBPDO-7", "iusbdrv");
    log().registerSource(&driver, "iusbdrv", "iusbdrv");

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // drivers log from completion routines
    // 52 + 2 × 3 covers two characters and their NUL, so sizeBytes reads 58.
    auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(&device, 52 + 2 * 3));
    ASSERT_NE(packet, nullptr);
    packet->MajorFunctionCode = kIrpMjPnp;
    packet->ErrorCode = kStartDeviceSucceeded;
    packet->FinalStatus = STATUS_DEVICE_NOT_CONNECTED;
    packet->DumpDataSize = sizeof(ULONG);
    packet->DumpData[0] = kDumpWord;
    packet->NumberOfStrings = 1;
    packet->StringOffset = 48;
    std::memcpy(reinterpret_cast<UCHAR*>(packet) + 48, u"Ä€", 3 * sizeof(WCHAR));
    IoWriteErrorLogEntry(packet);
    KeLowerIrql(old);
    // Written after the IRQL is lowered again, this time against the driver object.
    ASSERT_TRUE(writeSystemEntry(&driver, kStartDeviceSucceeded, u"second"));

    auto entries = log().entries();
    ASSERT_EQ(entries.size(), 2u);
    const auto& first = entries[0];
    EXPECT_EQ(first.messageId, ULONG(kStartDeviceSucceeded));
    EXPECT_EQ(first.source, "\\Device\\USBPDO-7");
    EXPECT_EQ(first.driver, "iusbdrv");
    // strings holds the narrow form of each insertion string, and strings16 holds the wide
    // original.
    EXPECT_EQ(first.strings, std::vector<std::string>{"Ä€"});
    EXPECT_EQ(first.strings16, std::vector<std::u16string>{u"Ä€"});
    EXPECT_EQ(first.dumpData, std::vector<ULONG>{kDumpWord});
    EXPECT_EQ(first.finalStatus, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(first.majorFunctionCode, kIrpMjPnp);
    EXPECT_EQ(first.sizeBytes, 58u);
    EXPECT_EQ(first.time, machine.now());
    // index follows the order in which entries were written.
    EXPECT_LT(first.index, entries[1].index);

    // entriesFrom filters by source name, not by driver: both entries carry driver iusbdrv, but
    // only the one written against the driver object has source iusbdrv.
    auto fromDriver = log().entriesFrom("iusbdrv");
    ASSERT_EQ(fromDriver.size(), 1u);
    EXPECT_EQ(fromDriver[0].strings, std::vector<std::string>{"second"});

    log().clear();
    EXPECT_TRUE(log().entries().empty());
}

TEST_F(EventLogTest, RendersThroughTheMessageTable) {
    log().registerSource(&device, "X", "iusbdrv");
    log().registerMessageTable("iusbdrv", {
        {ULONG(kStartDeviceSucceeded), "StartDevice succeeded for device %1, Results:%2.\r\n"},
        {0x40040002, "100%% of %1; %3 stays as written\r\nsecond line\r\n"},
    });
    // %1 renders as the source name and %2 as the packet's first insertion string.
    ASSERT_TRUE(writeSystemEntry(&device, kStartDeviceSucceeded, u"Code:0 status:0"));
    ASSERT_TRUE(writeSystemEntry(&device, 0x40040002, u"unused"));
    ASSERT_TRUE(writeSystemEntry(&device, NTSTATUS(0xC0040099), u"Code:5"));

    auto entries = log().entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].text, "StartDevice succeeded for device X, Results:Code:0 status:0.");
    // %% becomes %, %3 with no third value is kept as written, and the inner CR-LF stays while the
    // trailing one is dropped.
    EXPECT_EQ(entries[1].text, "100% of X; %3 stays as written\r\nsecond line");
    // An ID the table does not know still shows the ID, the source and the string.
    EXPECT_NE(entries[2].text.find("0xC0040099"), std::string::npos) << entries[2].text;
    EXPECT_NE(entries[2].text.find("X"), std::string::npos);
    EXPECT_NE(entries[2].text.find("Code:5"), std::string::npos);
}

TEST_F(EventLogTest, UnregisteredSourceIsNamedByAddress) {
    log().registerSource(&device, "X", "iusbdrv");
    log().unregisterSource(&device);
    // Once unregistered, the address maps to no name, so the source becomes 'object@0x' followed
    // by the address, and the rendered text uses that same name.
    ASSERT_TRUE(writeSystemEntry(&device, kStartDeviceSucceeded, u"s"));
    auto entries = log().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source.rfind("object@0x", 0), 0u) << entries[0].source;
    EXPECT_NE(entries[0].text.find(entries[0].source), std::string::npos);
}

// Entries that break the packet's rules are recorded from what lies inside
// the entry; the address sanitizer checks that nothing past it is read.
TEST_F(EventLogTest, MalformedEntriesAreRecordedSafely) {
    struct Case {
        const char* what;
        USHORT dumpDataSize;
        USHORT numberOfStrings;
        USHORT stringOffset;
        std::size_t expectedStrings;
    };
    // Traced: offset 48 with no NUL yields one string cut at the entry's end; 40 strings at 48
    // still yield only that one; offset 200 lies past the 60-byte entry, so none; DumpDataSize
    // 1000 overruns the entry.
    const Case cases[] = {
        {"string without NUL", 4, 1, 48, 1},
        {"strings past the end", 4, 40, 48, 1},
        {"string offset past the end", 4, 1, 200, 0},
        {"dump data past the end", 1000, 0, 0, 0},
    };
    // A 60-byte entry leaves 12 bytes after offset 48, which makes six WCHARs of 0x4141 with no
    // NUL.
    constexpr UCHAR kSize = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log().clear();
        auto* bytes = static_cast<UCHAR*>(IoAllocateErrorLogEntry(&device, kSize));
        ASSERT_NE(bytes, nullptr);
        std::memset(bytes + 48, 'A', kSize - 48);  // no NUL anywhere after the header
        auto* packet = reinterpret_cast<IO_ERROR_LOG_PACKET*>(bytes);
        packet->DumpDataSize = c.dumpDataSize;
        packet->NumberOfStrings = c.numberOfStrings;
        packet->StringOffset = c.stringOffset;
        IoWriteErrorLogEntry(bytes);

        auto entries = log().entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].malformed);
        EXPECT_FALSE(entries[0].problem.empty());
        ASSERT_EQ(entries[0].strings16.size(), c.expectedStrings);
        if (c.expectedStrings == 1) {
            EXPECT_EQ(entries[0].strings16[0], std::u16string(6, u'\x4141'));
        }
    }
}

TEST_F(EventLogTest, OutstandingEntriesAreCounted) {
    PVOID a = IoAllocateErrorLogEntry(&device, 64);
    PVOID b = IoAllocateErrorLogEntry(&device, 64);
    PVOID c = IoAllocateErrorLogEntry(&device, 64);
    EXPECT_EQ(log().outstandingEntries(), 3u);
    IoWriteErrorLogEntry(a);
    IoFreeErrorLogEntry(b);
    // Writing a and freeing b each end one entry; only the written one appears in entries().
    EXPECT_EQ(log().outstandingEntries(), 1u);
    EXPECT_EQ(log().entries().size(), 1u);
    IoFreeErrorLogEntry(c);
    EXPECT_EQ(log().outstandingEntries(), 0u);
}

enum class Misuse { WriteTwice, FreeAfterWrite, WriteAfterFree, FreeTwice, WriteUnknown };

class EventLogMisuseTest : public EventLogTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(EventLogMisuseTest, IsAVerifierFinding) {
    PVOID entry = IoAllocateErrorLogEntry(&device, 64);
    ASSERT_NE(entry, nullptr);
    int notAnEntry = 0;
    // Each case ends the entry with its first call, so the entry is no longer outstanding whatever
    // the second call does; in WriteUnknown the entry is freed first, so only the unknown address
    // is at fault.
    auto misuse = [&] {
        switch (GetParam()) {
            case Misuse::WriteTwice: IoWriteErrorLogEntry(entry); IoWriteErrorLogEntry(entry); break;
            case Misuse::FreeAfterWrite: IoWriteErrorLogEntry(entry); IoFreeErrorLogEntry(entry); break;
            case Misuse::WriteAfterFree: IoFreeErrorLogEntry(entry); IoWriteErrorLogEntry(entry); break;
            case Misuse::FreeTwice: IoFreeErrorLogEntry(entry); IoFreeErrorLogEntry(entry); break;
            case Misuse::WriteUnknown: IoFreeErrorLogEntry(entry); IoWriteErrorLogEntry(&notAnEntry); break;
        }
    };
    // The verifier failure surfaces as a thrown MachineFailure; takeFailure then returns the
    // recorded failure with its kind and report.
    EXPECT_THROW(misuse(), sim::MachineFailure);
    auto failure = machine.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, sim::FailureKind::Verifier);
    EXPECT_NE(failure->report.find(GetParam() == Misuse::WriteUnknown ? "not allocated" : "already written or freed"),
              std::string::npos)
        << failure->report;
    EXPECT_EQ(log().outstandingEntries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Misuses, EventLogMisuseTest,
                         ::testing::Values(Misuse::WriteTwice, Misuse::FreeAfterWrite, Misuse::WriteAfterFree,
                                           Misuse::FreeTwice, Misuse::WriteUnknown));

}  // namespace
