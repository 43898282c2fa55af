// The machine's event log. Drivers allocate an error-log entry, fill in the
// IO_ERROR_LOG_PACKET header and insertion strings, and write it; the log
// parses the entry without trusting it, records it with the virtual time and
// the name of the device or driver it came from, and renders it through the
// driver's message table the way the event viewer shows it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <deque>
#include <vector>

#include "platform/kernel/error_log_packet.h"
#include "platform/sim/time.h"

// Null when EntrySize is above ERROR_LOG_MAXIMUM_SIZE or below the header,
// when IoObject is null, or when no entry is available. The entry is zeroed.
// At or below DISPATCH_LEVEL.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Hands the entry to the log, which records and frees it.
void IoWriteErrorLogEntry(PVOID ElEntry);
// Frees an entry that will not be written.
void IoFreeErrorLogEntry(PVOID ElEntry);

namespace km {

// One recorded entry, as parsed from the bytes the driver wrote.
struct EventLogEntry {
    std::uint64_t index = 0;  // position in the log since the machine booted
    sim::Time time{0};
    ULONG messageId = 0;      // the packet's ErrorCode
    std::string source;       // %1: the device or driver name
    std::string driver;       // whose message table renders the entry
    std::vector<std::string> strings;       // %2, %3, ... in UTF-8
    std::vector<std::u16string> strings16;  // the same, as written
    std::vector<ULONG> dumpData;
    NTSTATUS finalStatus = STATUS_SUCCESS;
    UCHAR majorFunctionCode = 0;
    UCHAR retryCount = 0;
    USHORT eventCategory = 0;
    ULONG uniqueErrorValue = 0;
    ULONG sequenceNumber = 0;
    ULONG ioControlCode = 0;
    LONGLONG deviceOffset = 0;
    std::size_t sizeBytes = 0;  // the allocated size of the entry
    // An entry a user-mode program reported (ReportEvent) carries its event
    // type (error 1, warning 2, information 4); messageId is its event ID.
    bool fromApplication = false;
    USHORT eventType = 0;
    // The entry broke the packet's rules (a string without its NUL, dump
    // data or strings past the end); what could be read safely is kept.
    bool malformed = false;
    std::string problem;
    // Rendered through the message tables known when the log was read.
    std::string text;
};

class EventLog {
public:
    EventLog();
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // The platform calls.
    PVOID allocate(PVOID ioObject, UCHAR entrySize);
    void write(PVOID entry);
    void free(PVOID entry);

    // Sources: the device and driver objects entries come from. `name` fills
    // %1; `driver` names the message table. An unregistered object is shown
    // as "object@0x...".
    void registerSource(const void* ioObject, std::string name, std::string driver);
    void unregisterSource(const void* ioObject);

    // Message texts by ID as the message compiler stores them: each ends in
    // a line break and may hold %1, %2, ... inserts. Replaces an earlier table.
    void registerMessageTable(std::string driver, std::map<ULONG, std::string> messages);

    // The readable text of an entry: inserts filled, the trailing line break
    // dropped; an ID missing from the table gives a fallback that still shows
    // the ID, the source and the strings.
    std::string render(const EventLogEntry& entry) const;

    // An entry from a user-mode program's event source: the message table
    // registered under the source's name renders it, with `strings` (UTF-8)
    // as %1, %2, ...
    void reportApplicationEvent(const std::string& source, USHORT eventType, USHORT category, ULONG eventId,
                                std::vector<std::string> strings);

    std::vector<EventLogEntry> entries() const;
    std::vector<EventLogEntry> entriesFrom(const std::string& source) const;
    void clear();

    // Entries allocated and neither written nor freed.
    std::size_t outstandingEntries() const;

    // Failure injection: the next `count` allocations return null; or none
    // succeed until entries are made available again.
    void failNextAllocations(unsigned count);
    void setEntriesAvailable(bool available);

private:
    struct Outstanding {
        const void* ioObject;
        std::size_t size;
    };
    struct Source {
        std::string name;
        std::string driver;
    };

    EventLogEntry parse(const UCHAR* bytes, std::size_t size) const;
    std::string renderLocked(const EventLogEntry& entry) const;
    // Moves a written or freed block to the quarantine, so that its address
    // is not handed out again at once and a second write or free of it is
    // still recognised.
    void retireLocked(void* block);
    [[noreturn]] void failNotOutstanding(const char* call, const void* entry) const;

    mutable std::mutex mutex_;
    std::unordered_map<void*, Outstanding> outstanding_;
    std::deque<void*> quarantine_;
    std::unordered_set<const void*> retired_;
    std::unordered_map<const void*, Source> sources_;
    std::map<std::string, std::map<ULONG, std::string>> tables_;
    std::vector<EventLogEntry> entries_;
    std::uint64_t nextIndex_ = 0;
    unsigned failNext_ = 0;
    bool available_ = true;
};

}  // namespace km
