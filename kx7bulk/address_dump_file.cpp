/*
 * Writes 32-bit values, each as four little-endian bytes, to a file on C: named after the local
 * time to the second. FormatAddressDumpFileName builds that name; Open makes the file (an existing
 * one of the same name is overwritten), Append adds one value at the file position, Close releases
 * the handle. Append does nothing when no file is open.
 */
#include "kx7bulk/address_dump_file.h"

#include <string>

#include "platform/kernel/files.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/time.h"

namespace kx7bulk {

NTSTATUS FormatAddressDumpFileName(PWSTR name, ULONG nameBytes) {
    LARGE_INTEGER system{};
    LARGE_INTEGER local{};
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    TIME_FIELDS fields{};
    RtlTimeToTimeFields(&local, &fields);
    // Each time field follows as "_" and its decimal digits with no zero padding: a month of 3
    // gives "_3", not "_03".
    std::u16string text = u"\\??\\C:\\PartialDumpElemFile_Num";
    for (SHORT field : {fields.Year, fields.Month, fields.Day, fields.Hour, fields.Minute, fields.Second}) {
        text += u'_';
        // The field is read as an unsigned 16-bit value before it is turned into digits.
        for (char digit : std::to_string(unsigned(USHORT(field)))) text += char16_t(digit);
    }
    text += u".bin";
    // The check counts the terminating zero; on overflow nothing is written to `name`.
    if ((text.size() + 1) * sizeof(WCHAR) > nameBytes) return STATUS_BUFFER_OVERFLOW;
    std::copy(text.begin(), text.end(), name);
    name[text.size()] = 0;
    return STATUS_SUCCESS;
}

bool AddressDumpFile::Open() {
    // A second Open closes the current file first, so only one handle is held at a time.
    Close();
    WCHAR name[kDumpNameBytes / sizeof(WCHAR)];
    if (!NT_SUCCESS(FormatAddressDumpFileName(name, sizeof(name)))) return false;
    std::size_t chars = 0;
    while (name[chars] != 0) ++chars;
    // Length counts the characters without the terminator; MaximumLength is the whole buffer.
    UNICODE_STRING path{USHORT(chars * sizeof(WCHAR)), USHORT(sizeof(name)), name};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE handle = nullptr;
    // Synchronous I/O needs SYNCHRONIZE and keeps the file position that Append relies on; two
    // Opens in the same second give the same name, and the second one empties the file.
    const NTSTATUS status =
        ZwCreateFile(&handle, GENERIC_WRITE | SYNCHRONIZE, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                     FILE_SHARE_READ, FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return false;
    handle_ = handle;
    return true;
}

void AddressDumpFile::Append(ULONG address) {
    if (handle_ == nullptr) return;
    // Low byte first, whatever the host's byte order.
    UCHAR bytes[4] = {UCHAR(address), UCHAR(address >> 8), UCHAR(address >> 16), UCHAR(address >> 24)};
    IO_STATUS_BLOCK iosb{};
    // The handle keeps its position: each value goes after the last.
    ZwWriteFile(handle_, nullptr, nullptr, nullptr, &iosb, bytes, sizeof(bytes), nullptr, nullptr);
}

void AddressDumpFile::Close() {
    // A second Close, or a Close without a file, does nothing.
    if (handle_ == nullptr) return;
    ZwClose(handle_);
    handle_ = nullptr;
}

}  // namespace kx7bulk
