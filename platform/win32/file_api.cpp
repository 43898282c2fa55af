/*
 * Implements overlapped reads with completion routines on top of the process's pending I/O.
 * ReadFileEx enters a ReadRecord, keyed by the caller's OVERLAPPED, into a global table before it
 * issues a read into a buffer in the process's address space. The completion copies the bytes to
 * the caller's buffer, unmaps that buffer and stores the result in the record and the OVERLAPPED
 * under the table lock. It then queues the routine as an APC on the issuing thread.
 * GetOverlappedResult finds the record, waits for the read if asked and removes the record, so
 * each result is collected once.
 */
#include "platform/win32/file_api.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/app/pending_io.h"
#include "platform/win32/objects.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace {

win32::Process& process() {
    win32::Process* p = win32::Process::current();
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return *p;
}

// One read in flight or ended whose result nobody collected yet, by its
// OVERLAPPED (unique while the read is in flight). The completion fills the
// result under the table's lock; GetOverlappedResult takes it from there.
struct ReadRecord {
    // The pending read is set only once it has been issued successfully, and result is set by the
    // completion.
    std::optional<app::PendingIo> pending;
    std::optional<app::IoResult> result;
};

std::mutex gReadsMutex;
// A single table serves all processes, keyed by the OVERLAPPED's address.
std::map<const OVERLAPPED*, std::shared_ptr<ReadRecord>> gReads;

std::shared_ptr<ReadRecord> findRead(const OVERLAPPED* overlapped) {
    std::lock_guard lk(gReadsMutex);
    auto it = gReads.find(overlapped);
    // A shared pointer is returned, so the record stays usable after another thread erases its
    // entry.
    return it == gReads.end() ? nullptr : it->second;
}

}  // namespace

BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD length, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    win32::Process& p = process();
    win32::ThreadObject* thread = win32::Process::currentThread();
    // A null buffer is allowed only with a length of 0.
    if (overlapped == nullptr || routine == nullptr || thread == nullptr || (buffer == nullptr && length != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    app::UserBuffer through{};
    // For a length of 0 no buffer is allocated, and the read is issued with a null address.
    if (length != 0) {
        through = p.io().allocate(length);
        if (through.address == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }
    auto record = std::make_shared<ReadRecord>();
    {
        std::lock_guard lk(gReadsMutex);
        overlapped->Internal = ULONG_PTR(STATUS_PENDING);
        overlapped->InternalHigh = 0;
        // The record is entered before the read is issued, so it is already there whenever the
        // completion or GetOverlappedResult runs.
        gReads[overlapped] = record;
    }
    app::PendingIo pending = p.io().readFileOverlapped(file, through.address, length);
    NTSTATUS issued = pending.issueStatus();
    if (issued != STATUS_PENDING && !NT_SUCCESS(issued)) {
        // Refused before it was under way (a bad handle, a device gone): no
        // routine runs.
        {
            std::lock_guard lk(gReadsMutex);
            auto it = gReads.find(overlapped);
            // The entry is erased only if it is still this record, since a later ReadFileEx may
            // reuse the same OVERLAPPED.
            if (it != gReads.end() && it->second == record) gReads.erase(it);
            overlapped->Internal = ULONG_PTR(issued);
        }
        if (through.address != nullptr) p.io().memory().unmap(through.address);
        SetLastError(app::win32ErrorFrom(issued));
        return FALSE;
    }
    {
        std::lock_guard lk(gReadsMutex);
        // Set under the lock because GetOverlappedResult reads pending from another thread.
        record->pending.emplace(pending);
    }
    // Holds a reference to the issuing thread so the APC can still be queued after this call
    // returns.
    km::ObjectRef<win32::ThreadObject> issuer = km::ObjectRef<win32::ThreadObject>::share(thread);
    km::UserAddressSpace* memory = &p.io().memory();
    pending.onDone([=](const app::IoResult& result) {
        // The count is clamped to the requested length: 100 reported for a length of 64 gives 64.
        // A failed read gives 0.
        DWORD bytes = result.ok() ? DWORD(std::min<ULONG_PTR>(result.information, length)) : 0;
        if (bytes != 0) std::memcpy(buffer, through.bytes.data(), bytes);
        if (through.address != nullptr) memory->unmap(through.address);
        {
            std::lock_guard lk(gReadsMutex);
            record->result = result;
            overlapped->Internal = ULONG_PTR(result.status);
            overlapped->InternalHigh = bytes;
        }
        DWORD error = result.ok() ? ERROR_SUCCESS : result.win32Error();
        // The routine runs on the issuer during one of its alertable waits, after the bytes are
        // already in place.
        issuer->queueApc([routine, error, bytes, overlapped] { routine(error, bytes, overlapped); });
    });
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CancelIo(HANDLE file) {
    NTSTATUS status = process().io().cancelIo(file);
    // STATUS_NOT_FOUND, meaning nothing was in flight, still counts as success.
    if (NT_SUCCESS(status) || status == STATUS_NOT_FOUND) return TRUE;
    SetLastError(app::win32ErrorFrom(status));
    return FALSE;
}

BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<ReadRecord> record = findRead(overlapped);
    // Unknown OVERLAPPEDs fail here, and so does a second call for a read whose result was already
    // collected.
    if (record == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<app::PendingIo> pending;
    {
        std::lock_guard lk(gReadsMutex);
        // The pending read is copied under the lock and waited on outside it, so the completion
        // can take the lock meanwhile.
        if (!record->result) pending = record->pending;
    }
    if (pending) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        pending->wait();
    }
    app::IoResult result;
    DWORD bytes = 0;
    {
        std::lock_guard lk(gReadsMutex);
        result = *record->result;
        bytes = DWORD(overlapped->InternalHigh);
        auto it = gReads.find(overlapped);
        // Removing the entry makes each read's result collectable exactly once.
        if (it != gReads.end() && it->second == record) gReads.erase(it);
    }
    if (bytesTransferred != nullptr) *bytesTransferred = bytes;
    if (!result.ok()) {
        SetLastError(result.win32Error());
        return FALSE;
    }
    return TRUE;
}
