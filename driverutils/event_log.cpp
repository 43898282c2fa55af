#include "driverutils/event_log.h"

#include <cstring>

#include "driverutils/wide_text.h"
#include "platform/kernel/error_log_packet.h"
#include "platform/kernel/event_log.h"

namespace driverutils {
namespace {

constexpr USHORT kStringOffset = sizeof(IO_ERROR_LOG_PACKET);  // 48: the dump word is inside the header

static_assert(kEventEntryHeaderBytes == sizeof(IO_ERROR_LOG_PACKET) + sizeof(ULONG));
static_assert(kEventEntryHeaderBytes + (kEventMaxStringChars + 1) * sizeof(WCHAR) == ERROR_LOG_MAXIMUM_SIZE);

void writeEntry(PVOID ioObject, ULONG messageId, PWSTR insertion, UCHAR majorFunction) {
    if (ioObject == nullptr) return;
    ULONG size = kEventEntryHeaderBytes;
    std::size_t chars = 0;
    if (insertion != nullptr) {
        // Looks no further than one character past the longest string an
        // entry can carry; anything longer is cut anyway.
        chars = text::BoundedLength(insertion, ERROR_LOG_MAXIMUM_SIZE);
        if (kEventEntryHeaderBytes + (chars + 1) * sizeof(WCHAR) > ERROR_LOG_MAXIMUM_SIZE) {
            chars = kEventMaxStringChars;
            insertion[chars] = 0;
        }
        size += ULONG((chars + 1) * sizeof(WCHAR));
    }
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(ioObject, UCHAR(size)));
    if (entry == nullptr) return;
    std::memset(entry, 0, size);
    entry->MajorFunctionCode = majorFunction;
    entry->DumpDataSize = sizeof(ULONG);
    entry->NumberOfStrings = insertion != nullptr ? 1 : 0;
    entry->StringOffset = kStringOffset;
    entry->ErrorCode = NTSTATUS(messageId);
    entry->DumpData[0] = kEventDumpWord;
    if (insertion != nullptr) {
        std::memcpy(reinterpret_cast<UCHAR*>(entry) + kStringOffset, insertion, chars * sizeof(WCHAR));
    }
    IoWriteErrorLogEntry(entry);
}

}  // namespace

void kx7utils_LogEvent(PDEVICE_OBJECT device, ULONG messageId, PWSTR insertion, UCHAR majorFunction) {
    writeEntry(device, messageId, insertion, majorFunction);
}

void kx7utils_LogEventDriver(PDRIVER_OBJECT driver, ULONG messageId, PWSTR insertion, UCHAR majorFunction) {
    writeEntry(driver, messageId, insertion, majorFunction);
}

void LogEvent(PDEVICE_OBJECT device, ULONG messageId, PWSTR insertion) {
    writeEntry(device, messageId, insertion, 0);
}

void LogEventDriver(PDRIVER_OBJECT driver, ULONG messageId, PWSTR insertion) {
    writeEntry(driver, messageId, insertion, 0);
}

}  // namespace driverutils
