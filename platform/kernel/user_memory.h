// User memory as the kernel sees it: the address space of a process, the
// pointers into it that requests from user mode carry, and the probes and
// checked copies a driver must use on them.
//
// A user address is not a host address. Each process has an emulated
// address space of ranges it mapped (readable, writable or both); every
// other address faults. Kernel code reaches user memory only through this
// file: ProbeForRead / ProbeForWrite, copyFromUser / copyToUser, userBytes,
// and MmProbeAndLockPages for a buffer described by an MDL. A bad address
// raises an exception status instead of touching the host, which is how a
// driver's unchecked user pointer shows up here.
//
// The platform's structured exceptions become a C++ exception
// (km::RaisedStatus); `km::guarded` is the driver's try/except. A raised
// status that escapes a driver is a verifier finding where the I/O manager
// calls the driver, as an unhandled kernel exception stops the platform.
//
// User pointers refer to the address space of the calling thread's current
// process: the thread of the application that issued a request, while the
// request is dispatched in that thread's context (km::UserSpaceScope).
// System threads, deferred routines and work items have none, so a user
// pointer used there faults, as it does on the platform.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/mdl.h"

struct IRP;

namespace km {

// What a mapped range lets user code (and probes on its behalf) do.
enum class UserAccess : unsigned { Read = 1, Write = 2, ReadWrite = 3 };

constexpr bool grants(UserAccess have, UserAccess need) {
    return (unsigned(have) & unsigned(need)) == unsigned(need);
}

// An exception status raised by a probe, a checked access or ExRaiseStatus.
class RaisedStatus : public std::exception {
public:
    RaisedStatus(NTSTATUS status, std::string detail);
    NTSTATUS status() const { return status_; }
    // "STATUS_ACCESS_VIOLATION (0xC0000005): reading 16 bytes at 0x... in process 'updater'"
    const char* what() const noexcept override { return message_.c_str(); }

private:
    NTSTATUS status_;
    std::string message_;
};

[[noreturn]] void raiseStatus(NTSTATUS status, const std::string& detail);

// The driver's try/except: runs `body` and returns STATUS_SUCCESS, or the
// status it raised. Machine failures pass through.
NTSTATUS guarded(const std::function<void()>& body);

// The emulated user address space of one process. Thread-safe. Host memory
// behind a range lives as long as the space, even after the range is
// unmapped (its addresses fault from then on), so a transfer the I/O manager
// finishes late never writes to freed host memory.
class UserAddressSpace {
public:
    // Ranges start at multiples of this and are kept this far apart, so an
    // overrun of one range faults rather than reaching the next.
    static constexpr ULONG_PTR kGranularity = 0x10000;
    // Larger mappings are refused: a size computed from bad input should
    // fail, not fill the host's memory.
    static constexpr SIZE_T kLargestMapping = SIZE_T(64) << 20;

    // `owner` names the process in fault messages ("process 'updater'").
    UserAddressSpace(std::string owner, bool is32Bit);
    UserAddressSpace(const UserAddressSpace&) = delete;
    UserAddressSpace& operator=(const UserAddressSpace&) = delete;

    const std::string& owner() const { return owner_; }
    bool is32Bit() const { return is32Bit_; }
    // The lowest and highest user addresses: a 32-bit process ends below
    // 4 GB, a 64-bit one below 128 TB.
    ULONG_PTR lowestAddress() const { return kGranularity; }
    ULONG_PTR highestAddress() const;

    // Maps `size` zeroed bytes at an address of the space's choosing (in a
    // 64-bit process above 4 GB, so that a pointer cut to 32 bits faults).
    // Null for a size of zero or above kLargestMapping, or when no room is
    // left.
    PVOID map(SIZE_T size, UserAccess access);
    // Maps at exactly `address`; null when the range leaves the space or
    // overlaps a mapped one.
    PVOID mapAt(ULONG_PTR address, SIZE_T size, UserAccess access);
    // False when no range starts at `address`.
    bool unmap(PVOID address);
    bool protect(PVOID address, UserAccess access);

    // The host memory behind [address, address + length) when one mapped
    // range holds all of it and grants `access`; null otherwise (and for a
    // length of zero).
    UCHAR* translate(const volatile void* address, SIZE_T length, UserAccess access) const;
    // The same whatever the range grants: the process's own view of its
    // memory (a test filling or reading back its buffers).
    UCHAR* inspect(const volatile void* address, SIZE_T length) const;
    std::size_t mappedRanges() const;

private:
    struct Range {
        SIZE_T size;
        UserAccess access;
        UCHAR* host;
    };
    bool fits(ULONG_PTR start, SIZE_T size) const;
    UCHAR* find(const volatile void* address, SIZE_T length, const UserAccess* access) const;
    PVOID insert(ULONG_PTR start, SIZE_T size, UserAccess access);

    const std::string owner_;
    const bool is32Bit_;
    mutable std::mutex mutex_;
    std::map<ULONG_PTR, Range> ranges_;               // by start address
    std::vector<std::unique_ptr<UCHAR[]>> storage_;   // every range ever mapped
    ULONG_PTR nextFree_;
};

// The address space user pointers of the calling thread refer to; null on
// a thread with no process (system threads, deferred routines, work items).
UserAddressSpace* currentUserSpace();

// Makes `space` the calling thread's current process while it lives; the
// one before is restored after.
class UserSpaceScope {
public:
    explicit UserSpaceScope(UserAddressSpace* space);
    ~UserSpaceScope();
    UserSpaceScope(const UserSpaceScope&) = delete;
    UserSpaceScope& operator=(const UserSpaceScope&) = delete;

private:
    UserAddressSpace* previous_;
};

// Checked access to the current process's memory at or below APC_LEVEL;
// an address outside a range that grants the access raises
// STATUS_ACCESS_VIOLATION. A length of zero does nothing.
void copyFromUser(void* to, const void* userFrom, SIZE_T length);
void copyToUser(void* userTo, const void* from, SIZE_T length);
// The host bytes behind a user range, for a driver that works on a user
// structure in place inside its guarded block.
UCHAR* userBytes(const volatile void* address, SIZE_T length, UserAccess access);

}  // namespace km

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

// Raise STATUS_DATATYPE_MISALIGNMENT when `Address` is not a multiple of
// `Alignment` (1, 2, 4, 8 or 16), STATUS_ACCESS_VIOLATION when the range is
// not inside one range of the current process that can be read (written).
// A length of zero is not checked, as on the platform.
void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment);
void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment);
[[noreturn]] void ExRaiseStatus(NTSTATUS Status);

// Locks the buffer an MDL describes. For UserMode the buffer is in the
// current process and must grant the access (reading the buffer for
// IoReadAccess, writing it for IoWriteAccess, both for IoModifyAccess), else
// STATUS_ACCESS_VIOLATION is raised; afterwards the MDL maps it to system
// memory, so any thread may reach it. For KernelMode the buffer is kernel
// memory.
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
void MmUnlockPages(PMDL MemoryDescriptorList);

// Whether the request comes from a 32-bit process. Called, as drivers do,
// in the requestor's context (its dispatch routine); false where the thread
// has no process.
BOOLEAN IoIs32bitProcess(IRP* Irp);
