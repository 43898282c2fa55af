// The diagnostic record of a streamed memory read: every packet's decoded
// address, as a 32-bit little-endian value in the order the packets were
// processed, in "\??\C:\PartialDumpElemFile_Num_<local date and time>.bin".
// A name that cannot be made or a file that cannot be created only leaves
// the record out. PASSIVE_LEVEL.
#pragma once

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

namespace kx7bulk {

inline constexpr ULONG kDumpNameBytes = 512;

// The file's kernel name for the current local time, into `name`
// (kDumpNameBytes bytes). STATUS_BUFFER_OVERFLOW when it does not fit.
NTSTATUS FormatAddressDumpFileName(PWSTR name, ULONG nameBytes);

class AddressDumpFile {
public:
    AddressDumpFile() = default;
    ~AddressDumpFile() { Close(); }
    AddressDumpFile(const AddressDumpFile&) = delete;
    AddressDumpFile& operator=(const AddressDumpFile&) = delete;

    // Creates (or overwrites) the file; false when there is none to write.
    bool Open();
    bool IsOpen() const { return handle_ != nullptr; }
    // A failed write is not retried; later ones still go.
    void Append(ULONG address);
    void Close();

private:
    HANDLE handle_ = nullptr;
};

}  // namespace kx7bulk
