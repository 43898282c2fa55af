/*
 * Builds a time-stamped kernel file name in a caller's buffer, and keeps one write handle to that
 * file, to which 32-bit values are appended as four little-endian bytes. Open closes any earlier
 * handle, formats the name and creates the file for synchronous I/O, so each Append writes at the
 * file position, after the one before. Close and the destructor release the handle. Append and
 * Close do nothing on a closed object.
 */
#include "kx7bulk/memory/address_dump_file.h"

#include <cstddef>

#include "platform/kernel/files.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/time.h"

namespace kx7bulk {

namespace {

// Appends to a NUL-terminated name in the caller's buffer, in place: the
// name is made on every dump, so it takes no memory of its own.
class NameWriter {
public:
    // capacity_ counts WCHARs: 512 bytes give 256, room for 255 characters and the NUL.
    NameWriter(PWSTR name, ULONG nameBytes) : name_(name), capacity_(nameBytes / sizeof(WCHAR)) {}

    void text(const char* ascii) {
        while (*ascii != 0) put(WCHAR(*ascii++));
    }
    // Digits come out lowest first and are put back in reverse: 305 gives 5, 0, 3 and writes 305.
    // Ten places hold any 32-bit value, and the do-while still writes one digit for zero.
    void number(unsigned value) {
        char digits[10];
        int count = 0;
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) put(WCHAR(digits[--count]));
    }
    // The name with its NUL, or STATUS_BUFFER_OVERFLOW when it did not fit.
    NTSTATUS finish() {
        if (overflow_ || length_ >= capacity_) return STATUS_BUFFER_OVERFLOW;
        name_[length_] = 0;
        return STATUS_SUCCESS;
    }

private:
    void put(WCHAR unit) {
        // One unit always stays free for the NUL, so finish never writes past the buffer. Once the
        // buffer is full, later characters are dropped and the overflow is reported.
        if (length_ + 1 >= capacity_) {
            overflow_ = true;
            return;
        }
        name_[length_++] = unit;
    }

    PWSTR name_;
    std::size_t capacity_;
    std::size_t length_ = 0;
    bool overflow_ = false;
};

}  // namespace

NTSTATUS FormatAddressDumpFileName(PWSTR name, ULONG nameBytes) {
    LARGE_INTEGER system{};
    LARGE_INTEGER local{};
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    TIME_FIELDS fields{};
    RtlTimeToTimeFields(&local, &fields);
    NameWriter writer(name, nameBytes);
    writer.text("\\??\\C:\\PartialDumpElemFile_Num");
    // Each field follows an underscore and has no padding: a month of 3 is written as _3.
    for (SHORT field : {fields.Year, fields.Month, fields.Day, fields.Hour, fields.Minute, fields.Second}) {
        writer.text("_");
        writer.number(unsigned(USHORT(field)));
    }
    writer.text(".bin");
    return writer.finish();
}

bool AddressDumpFile::Open() {
    Close();
    WCHAR name[kDumpNameBytes / sizeof(WCHAR)];
    if (!NT_SUCCESS(FormatAddressDumpFileName(name, sizeof(name)))) return false;
    std::size_t chars = 0;
    while (name[chars] != 0) ++chars;
    // Length leaves out the NUL; the maximum length is the whole buffer.
    UNICODE_STRING path{USHORT(chars * sizeof(WCHAR)), USHORT(sizeof(name)), name};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE handle = nullptr;
    const NTSTATUS status =
        ZwCreateFile(&handle, GENERIC_WRITE | SYNCHRONIZE, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                     FILE_SHARE_READ, FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return false;
    handle_ = handle;
    return true;
}

void AddressDumpFile::Append(ULONG address) {
    if (handle_ == nullptr) return;
    UCHAR bytes[4] = {UCHAR(address), UCHAR(address >> 8), UCHAR(address >> 16), UCHAR(address >> 24)};
    IO_STATUS_BLOCK iosb{};
    // The handle keeps its position: each value goes after the last.
    ZwWriteFile(handle_, nullptr, nullptr, nullptr, &iosb, bytes, sizeof(bytes), nullptr, nullptr);
}

void AddressDumpFile::Close() {
    if (handle_ == nullptr) return;
    ZwClose(handle_);
    handle_ = nullptr;
}

}  // namespace kx7bulk
