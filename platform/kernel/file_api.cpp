// The Zw file calls on the machine's sandbox: a file handle is a km::Object
// holding a host descriptor, opened after the kernel name has been checked
// and mapped by km::FileSystem. Every call completes before it returns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/core/unicode.h"
#include "platform/kernel/files.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace km {
namespace {

// The cluster size the sandbox reports allocation sizes in, so that the
// answer does not depend on the host's file system.
constexpr LONGLONG kClusterSize = 4096;

// The object behind a file handle. It holds the host descriptor, the sandbox key used for failure
// injection, the access granted at create time, and whether the handle does synchronous I/O; only
// a synchronous handle gives position a meaning.
class FileObject final : public Object {
public:
    FileObject(int descriptor, std::string key, bool directory, ACCESS_MASK access, bool synchronous)
        : descriptor_(descriptor), key_(std::move(key)), directory_(directory), access_(access),
          synchronous_(synchronous) {}

    const char* typeName() const override { return "file"; }

    int descriptor() const { return descriptor_; }
    const std::string& key() const { return key_; }
    bool directory() const { return directory_; }
    bool canRead() const { return (access_ & FILE_READ_DATA) != 0; }
    bool canWrite() const { return (access_ & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0; }
    // A handle that may only append writes at the end whatever offset it names.
    bool appendOnly() const { return (access_ & FILE_WRITE_DATA) == 0 && (access_ & FILE_APPEND_DATA) != 0; }
    bool synchronous() const { return synchronous_; }

    // Guards the position and keeps each call's transfer whole.
    std::mutex mutex;
    // The current byte offset. transfer advances it only on synchronous handles and only after a
    // successful transfer; read and write it under mutex.
    LONGLONG position = 0;

private:
    // Closes the host descriptor, so the descriptor lives exactly as long as the object.
    ~FileObject() override { ::close(descriptor_); }

    int descriptor_;
    std::string key_;
    bool directory_;
    ACCESS_MASK access_;
    bool synchronous_;
};

// Any errno not listed becomes STATUS_IO_DEVICE_ERROR; ENOSPC, EDQUOT and EFBIG all become disk
// full.
NTSTATUS statusFromErrno(int error) {
    switch (error) {
        case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
        case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
        case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
        case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
        case EACCES:
        case EPERM:
        case EROFS: return STATUS_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return STATUS_DISK_FULL;
        case EMFILE:
        case ENFILE:
        case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
        case ENAMETOOLONG:
        case ELOOP: return STATUS_OBJECT_NAME_INVALID;
        default: return STATUS_IO_DEVICE_ERROR;
    }
}

// Generic rights expanded to the file rights they stand for.
ACCESS_MASK mapGenericAccess(ACCESS_MASK desired) {
    // Strips the generic bits and MAXIMUM_ALLOWED, then adds the file rights they stand for.
    // Example: GENERIC_READ | SYNCHRONIZE becomes FILE_GENERIC_READ | SYNCHRONIZE.
    ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) mapped |= FILE_GENERIC_READ;
    if (desired & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
    if (desired & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= FILE_ALL_ACCESS;
    return mapped;
}

// Fills the status block when there is one and returns the status, so a caller can fail and report
// in one return.
NTSTATUS complete(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information) {
    if (ioStatus != nullptr) {
        ioStatus->Status = status;
        ioStatus->Information = information;
    }
    return status;
}

// Reads the kernel name out of the attributes without trusting its counts.
NTSTATUS nameFromAttributes(POBJECT_ATTRIBUTES attributes, std::u16string_view& name) {
    if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
    // Names relative to an open folder are not used by the drivers; every
    // name given here is absolute.
    if (attributes->RootDirectory != nullptr) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    const UNICODE_STRING* string = attributes->ObjectName;
    if (string == nullptr) return STATUS_OBJECT_NAME_INVALID;
    // Rejects an odd byte length, a length beyond MaximumLength, and a null buffer with a nonzero
    // length; an empty name with a null buffer passes on to resolve.
    if (string->Length % sizeof(WCHAR) != 0 || string->Length > string->MaximumLength ||
        (string->Buffer == nullptr && string->Length != 0)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    name = core::view(*string);
    return STATUS_SUCCESS;
}

// access holds rights already passed through mapGenericAccess.
struct CreateRequest {
    ACCESS_MASK access;
    ULONG disposition;
    ULONG options;
};

// Checks that need no file system and run before the name is resolved: disposition range,
// exclusive directory and file flags, and the synchronous options.
NTSTATUS checkCreateRequest(const CreateRequest& request) {
    if (request.disposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
    bool wantsDirectory = (request.options & FILE_DIRECTORY_FILE) != 0;
    if (wantsDirectory && (request.options & FILE_NON_DIRECTORY_FILE) != 0) return STATUS_INVALID_PARAMETER;
    // A folder can only be created, opened, or opened-or-created; supersede and overwrite are
    // refused here.
    if (wantsDirectory && request.disposition != FILE_CREATE && request.disposition != FILE_OPEN &&
        request.disposition != FILE_OPEN_IF) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG synchronous = request.options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
    // Both synchronous flags together are contradictory.
    if (synchronous == (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) return STATUS_INVALID_PARAMETER;
    // Synchronous I/O waits on the file object, which needs SYNCHRONIZE.
    if (synchronous != 0 && (request.access & SYNCHRONIZE) == 0) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// flags are extra open(2) flags; ZwCreateFile adds the access mode, O_CLOEXEC and O_NOFOLLOW.
struct OpenPlan {
    int flags = 0;
    bool makeDirectory = false;
    ULONG_PTR information = 0;
};

// Decides what the create does from the disposition and what exists; a
// failure status carries its Information answer in `plan.information`.
NTSTATUS planCreate(const CreateRequest& request, const ResolvedName& target, OpenPlan& plan) {
    using Kind = ResolvedName::Kind;
    bool wantsDirectory = (request.options & FILE_DIRECTORY_FILE) != 0;
    bool wantsFile = (request.options & FILE_NON_DIRECTORY_FILE) != 0;
    // A missing name whose parent folder is also missing is a path failure, whatever the
    // disposition.
    if (target.kind == Kind::Missing && !target.parentExists) return STATUS_OBJECT_PATH_NOT_FOUND;
    // Pipes, sockets and devices on the host are not files of the machine.
    if (target.kind == Kind::Other) return STATUS_ACCESS_DENIED;

    if (target.kind == Kind::Missing) {
        if (request.disposition == FILE_OPEN || request.disposition == FILE_OVERWRITE) {
            plan.information = FILE_DOES_NOT_EXIST;
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        plan.information = FILE_CREATED;
        if (wantsDirectory) {
            plan.makeDirectory = true;
            plan.flags = O_DIRECTORY;
        } else {
            // O_EXCL makes open fail with EEXIST if the name appears between resolve and open;
            // that is then reported as a collision with FILE_EXISTS.
            plan.flags = O_CREAT | O_EXCL;
        }
        return STATUS_SUCCESS;
    }

    // From here on the target exists.
    if (request.disposition == FILE_CREATE) {
        plan.information = FILE_EXISTS;
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (target.kind == Kind::Directory) {
        if (wantsFile) return STATUS_FILE_IS_A_DIRECTORY;
        // A folder cannot be superseded or overwritten.
        if (request.disposition != FILE_OPEN && request.disposition != FILE_OPEN_IF) return STATUS_FILE_IS_A_DIRECTORY;
        plan.flags = O_DIRECTORY;
        plan.information = FILE_OPENED;
        return STATUS_SUCCESS;
    }
    if (wantsDirectory) return STATUS_NOT_A_DIRECTORY;
    // FILE_OPEN and FILE_OPEN_IF leave the file as it is. FILE_SUPERSEDE truncates it in place but
    // still reports FILE_SUPERSEDED.
    switch (request.disposition) {
        case FILE_SUPERSEDE:
            plan.flags = O_TRUNC;
            plan.information = FILE_SUPERSEDED;
            break;
        case FILE_OVERWRITE:
        case FILE_OVERWRITE_IF:
            plan.flags = O_TRUNC;
            plan.information = FILE_OVERWRITTEN;
            break;
        default:
            plan.information = FILE_OPENED;
    }
    return STATUS_SUCCESS;
}

// The handle's file object, or the status that explains why there is none.
NTSTATUS lookupFile(HANDLE handle, ObjectRef<FileObject>& out) {
    // The handle may name any kind of object; one that is not a file gives
    // STATUS_OBJECT_TYPE_MISMATCH rather than STATUS_INVALID_HANDLE.
    ObjectRef<Object> object = world().handles().reference<Object>(handle);
    if (!object) return STATUS_INVALID_HANDLE;
    auto* file = dynamic_cast<FileObject*>(object.get());
    if (file == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    out = ObjectRef<FileObject>::share(file);
    return STATUS_SUCCESS;
}

enum class Direction { Read, Write };

// The ZwReadFile and ZwWriteFile parameters that transfer uses; the APC context and key are not
// carried.
struct TransferArguments {
    HANDLE handle;
    HANDLE event;
    PVOID apcRoutine;
    PIO_STATUS_BLOCK ioStatus;
    PVOID buffer;
    ULONG length;
    PLARGE_INTEGER byteOffset;
};

// Where a transfer starts: the given offset, the current position, or (for
// writes) the end of the file. Null when the request names no valid place.
std::optional<LONGLONG> startOffset(const FileObject& file, Direction direction, const LARGE_INTEGER* byteOffset) {
    // An append-only handle writes at the end even when it names an explicit offset.
    bool useEnd = direction == Direction::Write && file.appendOnly();
    bool useCurrent = byteOffset == nullptr;
    // A HighPart of -1 marks the special values; any other LowPart with it, or
    // FILE_WRITE_TO_END_OF_FILE on a read, is refused.
    if (byteOffset != nullptr && byteOffset->u.HighPart == -1) {
        if (byteOffset->u.LowPart == FILE_USE_FILE_POINTER_POSITION) {
            useCurrent = true;
        } else if (byteOffset->u.LowPart == FILE_WRITE_TO_END_OF_FILE && direction == Direction::Write) {
            useEnd = true;
        } else {
            return std::nullopt;
        }
    } else if (byteOffset != nullptr && byteOffset->QuadPart < 0) {
        return std::nullopt;
    }
    if (useEnd) {
        struct stat info{};
        // A failed fstat gives null, which the caller reports as STATUS_INVALID_PARAMETER.
        if (::fstat(file.descriptor(), &info) != 0) return std::nullopt;
        return LONGLONG(info.st_size);
    }
    if (useCurrent) {
        // Only a synchronous handle keeps a current position.
        if (!file.synchronous()) return std::nullopt;
        return file.position;
    }
    return byteOffset->QuadPart;
}

// Runs one whole read or write at the host. It validates arguments and the handle, fixes the start
// offset under the file's mutex, consumes any injected failure, then loops pread or pwrite until
// the length is done, end of file, or an error.
NTSTATUS transfer(const char* call, Direction direction, const TransferArguments& args) {
    verifier::requirePassive(call);
    // With no status block there is nowhere to report, so the plain status is returned.
    if (args.ioStatus == nullptr) return STATUS_INVALID_PARAMETER;
    // Every call completes before it returns; there is nothing to signal later.
    if (args.event != nullptr || args.apcRoutine != nullptr) return complete(args.ioStatus, STATUS_NOT_SUPPORTED, 0);
    // A null buffer is accepted only for a zero length.
    if (args.buffer == nullptr && args.length != 0) return complete(args.ioStatus, STATUS_INVALID_USER_BUFFER, 0);

    ObjectRef<FileObject> file;
    if (NTSTATUS status = lookupFile(args.handle, file); !NT_SUCCESS(status)) return complete(args.ioStatus, status, 0);
    if (file->directory()) return complete(args.ioStatus, STATUS_INVALID_DEVICE_REQUEST, 0);
    bool allowed = direction == Direction::Read ? file->canRead() : file->canWrite();
    if (!allowed) return complete(args.ioStatus, STATUS_ACCESS_DENIED, 0);

    // Held from computing the offset through updating position, so two calls on one handle neither
    // interleave their bytes nor lose a position update.
    std::lock_guard lk(file->mutex);
    std::optional<LONGLONG> offset = startOffset(*file.get(), direction, args.byteOffset);
    if (!offset) return complete(args.ioStatus, STATUS_INVALID_PARAMETER, 0);

    FileOperation operation = direction == Direction::Read ? FileOperation::Read : FileOperation::Write;
    // An injected failure is consumed only by a request that passed every check above, and it
    // moves no data.
    if (auto injected = world().files().takeInjectedFailure(file->key(), operation)) {
        return complete(args.ioStatus, *injected, 0);
    }

    auto* bytes = static_cast<UCHAR*>(args.buffer);
    std::size_t done = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // Short transfers continue where they stopped. Example: for a length of 8192 where the first
    // pread returns 4096, the next pread reads 4096 bytes at offset + 4096.
    while (done < args.length) {
        ssize_t n = direction == Direction::Read
                        ? ::pread(file->descriptor(), bytes + done, args.length - done, off_t(*offset + LONGLONG(done)))
                        : ::pwrite(file->descriptor(), bytes + done, args.length - done, off_t(*offset + LONGLONG(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            status = statusFromErrno(errno);
            break;
        }
        // A zero return ends the loop for a write as well, leaving done short.
        if (n == 0) break;  // end of file on a read
        done += std::size_t(n);
    }
    // Example: on a 100-byte file, a 50-byte read at 80 returns 20 bytes with success; at 100 it
    // returns STATUS_END_OF_FILE. A zero-length read succeeds.
    if (NT_SUCCESS(status) && direction == Direction::Read && done == 0 && args.length != 0) {
        status = STATUS_END_OF_FILE;
    }
    if (file->synchronous() && NT_SUCCESS(status)) file->position = *offset + LONGLONG(done);
    // A failure reports 0 bytes even if some were moved before the error.
    return complete(args.ioStatus, status, NT_SUCCESS(status) ? done : 0);
}

}  // namespace
}  // namespace km

// Goes step by step: checks arguments, checks the request, reads the name, resolves it, applies
// any injected open failure, plans the disposition, and only then touches the host. The allocation
// size, file attributes and share access are not used.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER /*AllocationSize*/, ULONG /*FileAttributes*/,
                      ULONG /*ShareAccess*/, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
    using namespace km;
    verifier::requirePassive("ZwCreateFile");
    if (FileHandle == nullptr || IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
    *FileHandle = nullptr;
    if (EaBuffer != nullptr || EaLength != 0) return complete(IoStatusBlock, STATUS_NOT_SUPPORTED, 0);

    CreateRequest request{mapGenericAccess(DesiredAccess), CreateDisposition, CreateOptions};
    if (NTSTATUS status = checkCreateRequest(request); !NT_SUCCESS(status)) return complete(IoStatusBlock, status, 0);

    std::u16string_view name;
    if (NTSTATUS status = nameFromAttributes(ObjectAttributes, name); !NT_SUCCESS(status)) {
        return complete(IoStatusBlock, status, 0);
    }
    FileSystem& files = world().files();
    ResolvedName target;
    if (NTSTATUS status = files.resolve(name, target); !NT_SUCCESS(status)) return complete(IoStatusBlock, status, 0);
    if (auto injected = files.takeInjectedFailure(target.key, FileOperation::Open)) {
        return complete(IoStatusBlock, *injected, 0);
    }

    OpenPlan plan;
    if (NTSTATUS status = planCreate(request, target, plan); !NT_SUCCESS(status)) {
        return complete(IoStatusBlock, status, plan.information);
    }

    // The open mode: folders are read-only. A write or a truncation opens read-write unless the
    // caller asked only to write; truncation without write access still needs a write mode for
    // open(2).
    bool wantsRead = (request.access & FILE_READ_DATA) != 0;
    bool wantsWrite = (request.access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    bool directory = (plan.flags & O_DIRECTORY) != 0;
    // O_NOFOLLOW makes open fail if the final name component is a symbolic link.
    int flags = plan.flags | O_CLOEXEC | O_NOFOLLOW;
    if (directory) {
        flags |= O_RDONLY;
    } else if (wantsWrite || (plan.flags & O_TRUNC) != 0) {
        flags |= wantsRead || !wantsWrite ? O_RDWR : O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    // A new folder is made first, then opened with O_DIRECTORY; if mkdir finds the name already
    // taken, it reports a collision with FILE_EXISTS.
    if (plan.makeDirectory && ::mkdir(target.host.c_str(), 0777) != 0) {
        NTSTATUS status = statusFromErrno(errno);
        return complete(IoStatusBlock, status, status == STATUS_OBJECT_NAME_COLLISION ? FILE_EXISTS : 0);
    }
    int descriptor;
    // Retries only on EINTR; any other error is mapped below.
    do {
        descriptor = ::open(target.host.c_str(), flags, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        NTSTATUS status = statusFromErrno(errno);
        ULONG_PTR information = status == STATUS_OBJECT_NAME_COLLISION ? FILE_EXISTS
                                : status == STATUS_OBJECT_NAME_NOT_FOUND ? FILE_DOES_NOT_EXIST
                                                                         : 0;
        return complete(IoStatusBlock, status, information);
    }

    // Taken from CreateOptions; checkCreateRequest has already required SYNCHRONIZE for it.
    bool synchronous = (CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
    auto file = ObjectRef<FileObject>::adopt(
        new FileObject(descriptor, std::move(target.key), directory, request.access, synchronous));
    *FileHandle = world().handles().insert(file.get());
    return complete(IoStatusBlock, STATUS_SUCCESS, plan.information);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine, PVOID /*ApcContext*/,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG /*Key*/) {
    // Only names the direction; all checks and I/O are in transfer.
    return km::transfer("ZwReadFile", km::Direction::Read,
                        {FileHandle, Event, ApcRoutine, IoStatusBlock, Buffer, Length, ByteOffset});
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine, PVOID /*ApcContext*/,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG /*Key*/) {
    // Only names the direction; all checks and I/O are in transfer.
    return km::transfer("ZwWriteFile", km::Direction::Write,
                        {FileHandle, Event, ApcRoutine, IoStatusBlock, Buffer, Length, ByteOffset});
}

// Answers two classes only, FileStandardInformation and FilePositionInformation; any other gives
// STATUS_INVALID_INFO_CLASS.
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    using namespace km;
    verifier::requirePassive("ZwQueryInformationFile");
    if (IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
    std::size_t needed;
    switch (FileInformationClass) {
        case FileStandardInformation: needed = sizeof(FILE_STANDARD_INFORMATION); break;
        case FilePositionInformation: needed = sizeof(FILE_POSITION_INFORMATION); break;
        default: return complete(IoStatusBlock, STATUS_INVALID_INFO_CLASS, 0);
    }
    // The length is checked before the buffer, so a short length is reported even when the buffer
    // is null.
    if (Length < needed) return complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
    if (FileInformation == nullptr) return complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);

    ObjectRef<FileObject> file;
    if (NTSTATUS status = lookupFile(FileHandle, file); !NT_SUCCESS(status)) return complete(IoStatusBlock, status, 0);

    if (FileInformationClass == FilePositionInformation) {
        FILE_POSITION_INFORMATION info{};
        {
            // Read under the file's mutex so it does not race a transfer; a non-synchronous handle
            // always reports 0, since transfer never advances it.
            std::lock_guard lk(file->mutex);
            info.CurrentByteOffset.QuadPart = file->position;
        }
        std::memcpy(FileInformation, &info, sizeof info);
        return complete(IoStatusBlock, STATUS_SUCCESS, sizeof info);
    }

    struct stat host{};
    if (::fstat(file->descriptor(), &host) != 0) return complete(IoStatusBlock, statusFromErrno(errno), 0);
    FILE_STANDARD_INFORMATION info{};
    info.Directory = file->directory() ? TRUE : FALSE;
    // The link count is always 1, whatever the host reports.
    info.NumberOfLinks = 1;
    info.DeletePending = FALSE;
    // A folder reports zero for both sizes.
    if (!file->directory()) {
        info.EndOfFile.QuadPart = host.st_size;
        // Rounds up to whole clusters: st_size 5000 gives (5000 + 4095) / 4096 * 4096 = 8192, and
        // an empty file gives 0.
        info.AllocationSize.QuadPart = (LONGLONG(host.st_size) + kClusterSize - 1) / kClusterSize * kClusterSize;
    }
    std::memcpy(FileInformation, &info, sizeof info);
    return complete(IoStatusBlock, STATUS_SUCCESS, sizeof info);
}
