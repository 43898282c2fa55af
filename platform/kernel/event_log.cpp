/*
 * Backs the IoAllocateErrorLogEntry, IoWriteErrorLogEntry and IoFreeErrorLogEntry calls and the
 * log kept behind them. allocate hands out a zeroed block and records it in outstanding_ with its
 * I/O object and size, and only write or free can then take it back. write parses the bytes
 * without trusting the header, stamps the record with its registered source, the next index and
 * the scheduler's virtual time, and appends it. Both write and free move the block into a bounded
 * quarantine, so a second call on it is reported by the verifier. Reading the log expands each
 * entry through the message table registered for its driver, and one mutex guards all of this
 * state.
 */
#include "platform/kernel/event_log.h"

#include <fmt/format.h>

#include <cstring>
#include <new>

#include "platform/core/le.h"
#include "platform/core/unicode.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"
#include "platform/sim/scheduler.h"

namespace km {
namespace {

// How many written or freed entries stay allocated before their memory is
// released: long enough that a repeated write or free is caught rather than
// landing on a newer entry at the same address.
constexpr std::size_t kQuarantineLength = 64;

// Byte offset of DumpData inside the packet: dump data starts here, and StringOffset is expected
// to lie at or past the end of the dump data.
constexpr std::size_t kDumpDataOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);

// Expands the inserts of a stored message text as the event viewer does:
// %1..%99 (with an optional !format! that is ignored, every insert being a
// string), %0 ends the text, %% %n %r %t %. %! %<space> are escapes. An
// insert the entry does not supply stays as written.
std::string expandInserts(const std::string& text, const std::vector<std::string>& inserts, bool& stoppedAtZero) {
    std::string out;
    stoppedAtZero = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A '%' as the last character has nothing after it to form an insert or escape, so it is
        // copied as is.
        if (c != '%' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        char next = text[i + 1];
        // Example: "at %2!s!%n" with inserts {"disk", "42"} gives "at 42\r\n": the number is 2,
        // the "!s!" is skipped, and inserts[1] is appended.
        if (next >= '1' && next <= '9') {
            std::size_t start = i;
            unsigned number = unsigned(next - '0');
            i += 1;
            // At most two digits are read, so "%123" is insert 12 followed by a literal '3'.
            if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
                number = number * 10 + unsigned(text[i + 1] - '0');
                i += 1;
            }
            // Without a closing '!', i stays on the digit, and the '!' is then copied as ordinary
            // text on the next pass.
            if (i + 1 < text.size() && text[i + 1] == '!') {
                std::size_t close = text.find('!', i + 2);
                if (close != std::string::npos) i = close;
            }
            // number is at least 1 here, so number - 1 cannot wrap around.
            if (number - 1 < inserts.size()) {
                out += inserts[number - 1];
            } else {
                // Copies the raw insert, including any !format!, from the '%' through i.
                out.append(text, start, i + 1 - start);
            }
            continue;
        }
        // Steps over the escape character so the loop resumes after it.
        i += 1;
        switch (next) {
            // Ends the text at once; the caller then keeps it without dropping a trailing line
            // break.
            case '0': stoppedAtZero = true; return out;
            case 'n': out += "\r\n"; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '%': case '.': case '!': case ' ': out += next; break;
            default:
                out.push_back('%');
                out.push_back(next);
        }
    }
    return out;
}

// Removes at most one trailing "\r\n", or else one '\n', which is the break the message compiler
// ends each text with.
std::string dropTrailingLineBreak(std::string text) {
    if (text.ends_with("\r\n")) {
        text.resize(text.size() - 2);
    } else if (text.ends_with('\n')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

EventLog::EventLog() = default;

// Frees blocks a driver never wrote or freed as well as those still in quarantine; retired_ only
// holds addresses, so there is nothing to free for it.
EventLog::~EventLog() {
    for (auto& [block, info] : outstanding_) ::operator delete(block);
    for (void* block : quarantine_) ::operator delete(block);
}

PVOID EventLog::allocate(PVOID ioObject, UCHAR entrySize) {
    // EntrySize is a UCHAR, so it can never exceed 255 bytes; these argument checks run before the
    // lock is taken.
    if (ioObject == nullptr || entrySize < sizeof(IO_ERROR_LOG_PACKET) || entrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    std::lock_guard lk(mutex_);
    // Unavailability is checked first, so a pending failNext_ count is not used up while no
    // entries are available.
    if (!available_) return nullptr;
    if (failNext_ > 0) {
        --failNext_;
        return nullptr;
    }
    // Exactly the size asked for, so that a driver writing past its entry is
    // caught by the address sanitizer.
    void* block = ::operator new(entrySize);
    // Zeroed so that any header field the driver leaves alone parses as 0.
    std::memset(block, 0, entrySize);
    outstanding_.emplace(block, Outstanding{ioObject, entrySize});
    return block;
}

// Takes mutex_ itself, so callers must unlock before calling it. It tells apart a null pointer, a
// block still in quarantine, and an address that was never allocated here or has already left the
// quarantine.
void EventLog::failNotOutstanding(const char* call, const void* entry) const {
    if (entry == nullptr) verifier::fail(fmt::format("{} called with a null entry by thread {}", call,
                                                     verifier::currentThreadName()));
    bool retired;
    {
        std::lock_guard lk(mutex_);
        retired = retired_.count(entry) != 0;
    }
    verifier::fail(fmt::format("{}: entry {} {} (thread {})", call, entry,
                               retired ? "was already written or freed" : "was not allocated by IoAllocateErrorLogEntry",
                               verifier::currentThreadName()));
}

// Caller holds mutex_. Example: the 65th retirement frees the first block. That address also
// leaves retired_, so a later write or free of it is reported as "not allocated".
void EventLog::retireLocked(void* block) {
    quarantine_.push_back(block);
    retired_.insert(block);
    if (quarantine_.size() > kQuarantineLength) {
        void* oldest = quarantine_.front();
        quarantine_.pop_front();
        retired_.erase(oldest);
        ::operator delete(oldest);
    }
}

void EventLog::write(PVOID entry) {
    // The virtual time is read before mutex_ is taken.
    sim::Time now = world().scheduler().now();
    std::unique_lock lk(mutex_);
    auto it = outstanding_.find(entry);
    if (it == outstanding_.end()) {
        lk.unlock();
        failNotOutstanding("IoWriteErrorLogEntry", entry);
    }
    // Copied before the erase because erasing invalidates the iterator.
    Outstanding info = it->second;
    outstanding_.erase(it);

    // Parsing is bounded by the allocated size, not by anything the header claims. It runs before
    // retireLocked, while the block is still readable.
    EventLogEntry record = parse(static_cast<const UCHAR*>(entry), info.size);
    retireLocked(entry);

    // The source is looked up when the entry is written; registering or unregistering it later
    // does not change this record.
    auto source = sources_.find(info.ioObject);
    if (source != sources_.end()) {
        record.source = source->second.name;
        record.driver = source->second.driver;
    } else {
        record.source = fmt::format("object@0x{:x}", reinterpret_cast<std::uintptr_t>(info.ioObject));
    }
    // The index is taken under the same lock as the push, so indexes follow the order of entries_.
    record.index = nextIndex_++;
    record.time = now;
    entries_.push_back(std::move(record));
}

void EventLog::free(PVOID entry) {
    std::unique_lock lk(mutex_);
    auto it = outstanding_.find(entry);
    if (it == outstanding_.end()) {
        lk.unlock();
        failNotOutstanding("IoFreeErrorLogEntry", entry);
    }
    outstanding_.erase(it);
    retireLocked(entry);
}

// Collects every rule the packet breaks into problems. It never reads past size, and it keeps
// whatever it could read.
EventLogEntry EventLog::parse(const UCHAR* bytes, std::size_t size) const {
    // The allocation guarantees at least a whole header.
    IO_ERROR_LOG_PACKET header;
    std::memcpy(&header, bytes, sizeof header);

    EventLogEntry entry;
    entry.messageId = ULONG(header.ErrorCode);
    entry.finalStatus = header.FinalStatus;
    entry.majorFunctionCode = header.MajorFunctionCode;
    entry.retryCount = header.RetryCount;
    entry.eventCategory = header.EventCategory;
    entry.uniqueErrorValue = header.UniqueErrorValue;
    entry.sequenceNumber = header.SequenceNumber;
    entry.ioControlCode = header.IoControlCode;
    entry.deviceOffset = header.DeviceOffset.QuadPart;
    entry.sizeBytes = size;

    std::vector<std::string> problems;

    // Example: DumpDataSize 10 is reported as not a multiple of 4; two whole ULONGs are read and
    // the last 2 bytes are ignored.
    std::size_t dumpBytes = header.DumpDataSize;
    if (dumpBytes % sizeof(ULONG) != 0) {
        problems.push_back(fmt::format("DumpDataSize {} is not a multiple of 4", dumpBytes));
    }
    if (kDumpDataOffset + dumpBytes > size) {
        problems.push_back(fmt::format("DumpDataSize {} runs past the end of the {}-byte entry", dumpBytes, size));
        // size is at least the whole header, so this clamp cannot go below zero.
        dumpBytes = size - kDumpDataOffset;
    }
    for (std::size_t at = 0; at + sizeof(ULONG) <= dumpBytes; at += sizeof(ULONG)) {
        entry.dumpData.push_back(core::loadLe<ULONG>(bytes + kDumpDataOffset + at));
    }

    // Strings are read one after another from StringOffset; each starts right after the previous
    // string's NUL.
    if (header.NumberOfStrings > 0) {
        std::size_t offset = header.StringOffset;
        // An overlap is only reported; the strings are still read from that offset.
        if (offset < kDumpDataOffset + header.DumpDataSize) {
            problems.push_back(fmt::format("StringOffset {} lies inside the header or the dump data", offset));
        }
        for (unsigned n = 0; n < header.NumberOfStrings; ++n) {
            // Stops at the first string that has no room for even one character, so fewer strings
            // than NumberOfStrings may be kept.
            if (offset + sizeof(WCHAR) > size) {
                problems.push_back(fmt::format("string {} of {} starts past the end of the {}-byte entry", n + 1,
                                               header.NumberOfStrings, size));
                break;
            }
            std::u16string text;
            bool terminated = false;
            while (offset + sizeof(WCHAR) <= size) {
                auto unit = char16_t(core::loadLe<USHORT>(bytes + offset));
                offset += sizeof(WCHAR);
                if (unit == 0) {
                    terminated = true;
                    break;
                }
                text.push_back(unit);
            }
            // An unterminated string runs to the end of the entry, and the next string then fails
            // the check above.
            if (!terminated) {
                problems.push_back(
                    fmt::format("string {} has no NUL within the {}-byte entry; cut at its end", n + 1, size));
            }
            entry.strings.push_back(core::toUtf8(text));
            entry.strings16.push_back(std::move(text));
        }
    }

    // Problems are joined with "; " in the order they were found.
    entry.malformed = !problems.empty();
    for (auto& problem : problems) {
        if (!entry.problem.empty()) entry.problem += "; ";
        entry.problem += problem;
    }
    return entry;
}

void EventLog::registerSource(const void* ioObject, std::string name, std::string driver) {
    std::lock_guard lk(mutex_);
    // A second registration of the same object replaces the first.
    sources_[ioObject] = Source{std::move(name), std::move(driver)};
}

void EventLog::unregisterSource(const void* ioObject) {
    std::lock_guard lk(mutex_);
    sources_.erase(ioObject);
}

void EventLog::registerMessageTable(std::string driver, std::map<ULONG, std::string> messages) {
    std::lock_guard lk(mutex_);
    // A program's events are looked up under their source name, because reportApplicationEvent
    // sets driver to the source.
    tables_[std::move(driver)] = std::move(messages);
}

void EventLog::reportApplicationEvent(const std::string& source, USHORT eventType, USHORT category, ULONG eventId,
                                      std::vector<std::string> strings) {
    // The record is built outside the lock; only the index, time and push need mutex_.
    sim::Time now = world().scheduler().now();
    EventLogEntry record;
    record.fromApplication = true;
    record.eventType = eventType;
    record.eventCategory = category;
    record.messageId = eventId;
    record.source = source;
    record.driver = source;
    for (const std::string& text : strings) record.strings16.push_back(core::toUtf16(text));
    record.strings = std::move(strings);
    std::lock_guard lk(mutex_);
    record.index = nextIndex_++;
    record.time = now;
    entries_.push_back(std::move(record));
}

std::string EventLog::render(const EventLogEntry& entry) const {
    std::lock_guard lk(mutex_);
    return renderLocked(entry);
}

// Caller holds mutex_. Without a driver or a message ID in that driver's table, it falls back to a
// line that shows the ID, the source and the quoted strings.
std::string EventLog::renderLocked(const EventLogEntry& entry) const {
    const std::string* message = nullptr;
    if (auto table = tables_.find(entry.driver); table != tables_.end()) {
        if (auto found = table->second.find(entry.messageId); found != table->second.end()) message = &found->second;
    }
    if (message != nullptr) {
        std::vector<std::string> inserts;
        inserts.reserve(entry.strings.size() + 1);
        // A driver's entry has its device or driver name as %1; a program's
        // entry starts with its own strings.
        if (!entry.fromApplication) inserts.push_back(entry.source);
        inserts.insert(inserts.end(), entry.strings.begin(), entry.strings.end());
        bool stoppedAtZero = false;
        std::string text = expandInserts(*message, inserts, stoppedAtZero);
        // Text cut short by %0 is returned exactly as expanded.
        return stoppedAtZero ? text : dropTrailingLineBreak(std::move(text));
    }
    std::string strings;
    for (const auto& s : entry.strings) {
        if (!strings.empty()) strings += ", ";
        strings += fmt::format("\"{}\"", s);
    }
    return fmt::format("Event 0x{:08X} from {} has no message text{}; strings: [{}]", entry.messageId, entry.source,
                       entry.driver.empty() ? std::string(" (no message table)")
                                            : fmt::format(" in the table of driver {}", entry.driver),
                       strings);
}

std::vector<EventLogEntry> EventLog::entries() const {
    std::lock_guard lk(mutex_);
    std::vector<EventLogEntry> out = entries_;
    // Text is rendered at read time, so a message table registered after the write still applies.
    for (auto& entry : out) entry.text = renderLocked(entry);
    return out;
}

std::vector<EventLogEntry> EventLog::entriesFrom(const std::string& source) const {
    std::lock_guard lk(mutex_);
    std::vector<EventLogEntry> out;
    for (const auto& entry : entries_) {
        // Matches the source name exactly, including the "object@0x..." name given to unregistered
        // objects.
        if (entry.source != source) continue;
        out.push_back(entry);
        out.back().text = renderLocked(out.back());
    }
    return out;
}

void EventLog::clear() {
    std::lock_guard lk(mutex_);
    // nextIndex_ is left alone, so indexes keep rising across clears.
    entries_.clear();
}

std::size_t EventLog::outstandingEntries() const {
    std::lock_guard lk(mutex_);
    return outstanding_.size();
}

void EventLog::failNextAllocations(unsigned count) {
    std::lock_guard lk(mutex_);
    // Replaces any remaining count rather than adding to it.
    failNext_ = count;
}

void EventLog::setEntriesAvailable(bool available) {
    std::lock_guard lk(mutex_);
    available_ = available;
}

}  // namespace km

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    // The IRQL check runs before the log is touched; the write and free calls below do the same.
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
    return km::world().eventLog().allocate(IoObject, EntrySize);
}

void IoWriteErrorLogEntry(PVOID ElEntry) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoWriteErrorLogEntry");
    km::world().eventLog().write(ElEntry);
}

void IoFreeErrorLogEntry(PVOID ElEntry) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoFreeErrorLogEntry");
    km::world().eventLog().free(ElEntry);
}
