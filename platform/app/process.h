// A user-mode process of the machine, as the outside programs (a firmware
// updater, the service) are: an emulated address space its buffers live in,
// a handle table, and the calls it makes into the I/O manager. Each call
// runs in the calling thread, which must take part in the machine; it is
// dispatched there with the process current, so a driver sees the
// process's pointers as the platform would show them (METHOD_NEITHER,
// in-caller-context processing) and must probe them.
//
// Requests carry RequestorMode UserMode. Synchronous calls wait for the end
// on the machine's clock; the overlapped ones return a PendingIo.
//
// A Process must be destroyed before its machine; it closes the handles
// still open (a failed machine is left alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/io_result.h"
#include "platform/app/pending_io.h"
#include "platform/kernel/access_mask.h"
#include "platform/kernel/user_memory.h"

namespace km {
class World;
}

namespace app {

namespace detail {
class IoOperation;
class OpenFile;
struct RequestParameters;
}  // namespace detail

enum class Bitness { Bits32, Bits64 };

// Who a process runs as, for the devices' security descriptors: a user is in
// Everyone (WD), an administrator in Administrators (BA) too, the system
// also in SY.
enum class Account { User, Administrator, System };

// A buffer in a process: the address its calls and drivers use, and the
// bytes behind it for the test to fill and read back.
struct UserBuffer {
    PVOID address = nullptr;
    std::span<UCHAR> bytes;

    // The address `offset` bytes in (a misaligned or straddling pointer);
    // computed as a number, since it need not point into host memory.
    PVOID at(std::ptrdiff_t offset) const {
        return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(address) + ULONG_PTR(offset));
    }
};

class Process {
public:
    Process(km::World& world, std::string name, Bitness bitness = Bitness::Bits64);
    // In the calling thread's machine.
    explicit Process(std::string name, Bitness bitness = Bitness::Bits64);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    const std::string& name() const { return name_; }
    bool is32Bit() const { return memory_->is32Bit(); }
    km::UserAddressSpace& memory() { return *memory_; }
    // A user's unless set (before its handles are opened).
    void setAccount(Account account) { account_ = account; }

    // Maps a zeroed buffer; address null and no bytes when the space has no
    // room (see km::UserAddressSpace::map).
    UserBuffer allocate(SIZE_T size, km::UserAccess access = km::UserAccess::ReadWrite);
    UserBuffer allocateAt(ULONG_PTR address, SIZE_T size, km::UserAccess access = km::UserAccess::ReadWrite);

    // Opens a device path ("\\.\Name", "\\?\usb#vid_...#{guid}\ref"). The
    // access granted is the access asked for, generic rights mapped to the
    // file rights; control codes, reads and writes need what they name.
    OpenResult createFile(std::string_view path, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);
    // Cancels the handle's requests in flight, sends the cleanup, and the
    // close once no request holds the file object any more.
    NTSTATUS closeHandle(HANDLE handle);
    std::size_t openHandles() const;
    // The path an open handle was made from (for watchers of its device).
    std::optional<std::string> openedPath(HANDLE handle) const;

    IoResult deviceIoControl(HANDLE handle, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                             ULONG outputLength);
    PendingIo deviceIoControlOverlapped(HANDLE handle, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                        ULONG outputLength);
    IoResult readFile(HANDLE handle, PVOID buffer, ULONG length);
    PendingIo readFileOverlapped(HANDLE handle, PVOID buffer, ULONG length);
    IoResult writeFile(HANDLE handle, PVOID buffer, ULONG length);
    PendingIo writeFileOverlapped(HANDLE handle, PVOID buffer, ULONG length);
    // Cancels every request in flight through the handle (from any thread),
    // without waiting for their ends; STATUS_NOT_FOUND when there is none.
    NTSTATUS cancelIo(HANDLE handle);

private:
    std::shared_ptr<detail::OpenFile> lookup(HANDLE handle) const;
    std::shared_ptr<detail::IoOperation> issue(HANDLE handle, const detail::RequestParameters& request);

    km::World& world_;
    const std::string name_;
    const std::shared_ptr<km::UserAddressSpace> memory_;
    Account account_ = Account::User;

    mutable std::mutex mutex_;
    std::map<std::uintptr_t, std::shared_ptr<detail::OpenFile>> handles_;
    std::map<std::uintptr_t, std::string> paths_;
    // Every file this process opened, closed or not: after a failure of the
    // machine their requests in flight are let go.
    std::vector<std::weak_ptr<detail::OpenFile>> opened_;
    std::uintptr_t nextHandle_ = 4;
};

}  // namespace app
