// The machine's files. Drivers name files in the kernel's DOS-devices
// namespace ("\??\C:\fw\image.bin", "\DosDevices\C:\..."); the machine keeps
// them in its sandbox folder on the host (<sandbox>/C/fw/image.bin). Names are
// case-insensitive as on the platform; a name that could reach outside the
// sandbox is refused before anything on the host is touched.
//
// This header also carries the platform's file vocabulary (access rights,
// create dispositions and options, information classes) and the Zw file
// calls, which file_api.cpp implements on top of km::FileSystem.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"
#include "platform/kernel/access_mask.h"
#include "platform/kernel/io_status.h"
#include "platform/kernel/object_attributes.h"

// ---- File access rights ------------------------------------------------------

inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
inline constexpr ACCESS_MASK FILE_ADD_SUBDIRECTORY = 0x0004;
inline constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
inline constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
inline constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
inline constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
inline constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x01FF;
inline constexpr ACCESS_MASK FILE_GENERIC_READ =
    STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |
                                                  FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
inline constexpr ACCESS_MASK FILE_GENERIC_EXECUTE =
    STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;

// ---- Sharing and attributes (accepted; the sandbox does not enforce sharing) --

inline constexpr ULONG FILE_SHARE_READ = 0x1;
inline constexpr ULONG FILE_SHARE_WRITE = 0x2;
inline constexpr ULONG FILE_SHARE_DELETE = 0x4;

inline constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr ULONG FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr ULONG FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr ULONG FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x80;

// ---- Create dispositions and what a create did -------------------------------

inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;
inline constexpr ULONG FILE_OVERWRITE = 4;
inline constexpr ULONG FILE_OVERWRITE_IF = 5;

inline constexpr ULONG_PTR FILE_SUPERSEDED = 0;
inline constexpr ULONG_PTR FILE_OPENED = 1;
inline constexpr ULONG_PTR FILE_CREATED = 2;
inline constexpr ULONG_PTR FILE_OVERWRITTEN = 3;
inline constexpr ULONG_PTR FILE_EXISTS = 4;
inline constexpr ULONG_PTR FILE_DOES_NOT_EXIST = 5;

// ---- Create options ----------------------------------------------------------

inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
inline constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
inline constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr ULONG FILE_RANDOM_ACCESS = 0x00000800;

// ByteOffset values with HighPart -1 that name a position instead of giving one.
inline constexpr ULONG FILE_WRITE_TO_END_OF_FILE = 0xFFFFFFFF;
inline constexpr ULONG FILE_USE_FILE_POINTER_POSITION = 0xFFFFFFFE;

// ---- Information classes -----------------------------------------------------

enum FILE_INFORMATION_CLASS : int {
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
};

struct FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};
using PFILE_STANDARD_INFORMATION = FILE_STANDARD_INFORMATION*;
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);
static_assert(offsetof(FILE_STANDARD_INFORMATION, EndOfFile) == 8);
static_assert(offsetof(FILE_STANDARD_INFORMATION, NumberOfLinks) == 16);
static_assert(offsetof(FILE_STANDARD_INFORMATION, DeletePending) == 20);
static_assert(offsetof(FILE_STANDARD_INFORMATION, Directory) == 21);

struct FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
};
using PFILE_POSITION_INFORMATION = FILE_POSITION_INFORMATION*;
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8);

// ---- The Zw file calls (PASSIVE_LEVEL; I/O is always synchronous) ------------

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength);
// Event and ApcRoutine must be null: the sandbox completes every call before
// returning. A null ByteOffset means the current position, which only a
// handle opened with FILE_SYNCHRONOUS_IO_* keeps.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key);
NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key);
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);

namespace km {

// A kernel file name mapped into the sandbox.
struct ResolvedName {
    enum class Kind { Missing, File, Directory, Other };

    std::filesystem::path host;  // existing components as found on the host, new ones as given
    std::string key;             // "C:\FW\IMAGE.BIN": the same for every spelling of the name
    Kind kind = Kind::Missing;
    bool parentExists = false;   // every folder above the last component exists
};

enum class FileOperation { Open, Read, Write };
enum class Repeat { Once, Always };

class FileSystem {
public:
    // `sandbox` is created when missing; an empty path gives a machine
    // without files, where every name is refused.
    explicit FileSystem(std::filesystem::path sandbox);
    ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    const std::filesystem::path& sandbox() const { return sandbox_; }

    // Maps a kernel name: STATUS_OBJECT_PATH_SYNTAX_BAD for a name outside the
    // DOS-devices namespace or without a drive, STATUS_OBJECT_NAME_INVALID for
    // an empty name or a bad component ("..", ".", empty, '/', ':', wildcards,
    // control characters, more than 255 characters, a link on the host).
    NTSTATUS resolve(std::u16string_view kernelName, ResolvedName& out) const;
    // The host path of a name; std::invalid_argument naming the status when
    // the name is refused.
    std::filesystem::path hostPath(std::string_view kernelName) const;

    // For tests and the lab, by kernel name (UTF-8). writeFile creates the
    // missing folders and replaces the file; a refused name or a host error
    // throws.
    void writeFile(std::string_view kernelName, std::span<const UCHAR> bytes);
    void writeFile(std::string_view kernelName, std::string_view text);
    // Null when the file does not exist (or is a folder).
    std::optional<std::vector<UCHAR>> readFile(std::string_view kernelName) const;
    bool exists(std::string_view kernelName) const;

    // Failure injection: the next (or every) open, read or write of the file
    // under any spelling of `kernelName` fails with `status` before the host
    // is touched.
    void injectFailure(std::string_view kernelName, FileOperation operation, NTSTATUS status,
                       Repeat repeat = Repeat::Once);
    void clearInjectedFailures();
    // The file calls ask here; a Once rule is used up.
    std::optional<NTSTATUS> takeInjectedFailure(const std::string& key, FileOperation operation);

private:
    struct Injection {
        NTSTATUS status;
        Repeat repeat;
    };

    ResolvedName resolveOrThrow(std::string_view kernelName) const;

    std::filesystem::path sandbox_;
    std::mutex mutex_;
    std::map<std::pair<std::string, FileOperation>, Injection> injections_;
};

}  // namespace km
