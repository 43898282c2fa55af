/*
 * Implements the Win32 synchronisation, thread, file-mapping and last-error calls over the
 * simulated kernel. Each call finds its win32::Process through the calling thread, checks whether
 * a failure was injected for that call name, and then works on objects held in the process's
 * handle table. Named events, mutexes and mappings go through createNamed and openNamed, which
 * turn the name into a System namespace key so that every opener shares one object. Every wait and
 * sleep is a km::waitForObjects call on the machine scheduler's clock. Alertable waits add the
 * thread's APC signal as one more object, and run queued APCs both before and after waiting.
 */
#include "platform/win32/synch_api.h"

#include <cstring>
#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/machine/machine.h"
#include "platform/win32/system.h"

namespace {

// Kept per host thread, so one simulated thread's calls never overwrite another thread's last
// error.
thread_local DWORD tLastError = 0;

// Every exported call goes through this. A thread outside any Process (not started by one and not
// inside a Scope) throws instead of getting a null handle back.
win32::Process& process() {
    win32::Process* p = win32::Process::current();
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return *p;
}

// The scheduler's lock is taken below before reading mutex abandonment and thread exit state.
sim::Scheduler& scheduler() { return process().system().machine().scheduler(); }

// Creates a named object or opens the one of that name (ERROR_ALREADY_EXISTS);
// an object of another type under the name is ERROR_INVALID_HANDLE.
template <typename T, typename Make>
HANDLE createNamed(LPCSTR name, Make make) {
    win32::Process& p = process();
    // Unnamed objects skip the namespace. The handle takes its own reference and dereference drops
    // the creation reference, so the handle ends up holding the only one. The last error is
    // cleared to ERROR_SUCCESS.
    if (name == nullptr || *name == '\0') {
        T* object = make();
        HANDLE handle = p.insert(object);
        object->dereference();
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    bool refused = false;
    std::string key = p.system().namespaceKey(name, p.options().sessionId, refused);
    if (refused) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    bool existed = false;
    // make runs only when the key is new, and runs under the namespace lock; existed reports which
    // case happened. Example: two CreateEventA calls with "Ready" in session 1 both resolve to
    // \Sessions\1\BaseNamedObjects\READY, and the second call sees existed true.
    km::ObjectRef<km::Object> object = p.system().findOrCreate(key, [&]() -> km::Object* { return make(); }, existed);
    // A name already taken by another type (an event name passed to CreateMutexA) fails here. The
    // reference from findOrCreate is released when object leaves scope, so no handle is added.
    if (dynamic_cast<T*>(object.get()) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // insert also counts this process as an opener of the named entry, which keeps the name in the
    // namespace until the handle is closed.
    HANDLE handle = p.insert(object.get());
    // ERROR_ALREADY_EXISTS is set alongside a valid handle, so the call still succeeds.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

template <typename T>
HANDLE openNamed(LPCSTR name) {
    win32::Process& p = process();
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool refused = false;
    std::string key = p.system().namespaceKey(name, p.options().sessionId, refused);
    km::ObjectRef<km::Object> object = refused ? km::ObjectRef<km::Object>{} : p.system().findNamed(key);
    if (!object) {
        SetLastError(refused ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (dynamic_cast<T*>(object.get()) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return p.insert(object.get());
}

// NT timeouts count in 100-nanosecond units, and a negative value means relative to now. For
// example, 250 ms becomes -2,500,000.
LARGE_INTEGER relative(DWORD milliseconds) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(milliseconds) * 10000;
    return timeout;
}

// Shared body of the four wait calls. Each handle is resolved to a dispatcher object, and refs
// keeps a reference to each so none is freed while waiting. Any unknown or non-waitable handle
// fails the whole call before waiting starts.
DWORD wait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL alertable, const char* call) {
    win32::Process& p = process();
    // waitAll is accepted only for a single handle, where waiting for any and waiting for all are
    // the same. The kernel wait below always uses WaitAny.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || (waitAll && count > 1)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<km::ObjectRef<km::DispatcherObject>> refs;
    std::vector<km::DispatcherObject*> objects;
    for (DWORD i = 0; i < count; ++i) {
        refs.push_back(p.reference<km::DispatcherObject>(handles[i]));
        if (!refs.back()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(refs.back().get());
    }
    // For an alertable wait, APCs that are already queued run first and end the wait without
    // blocking. Otherwise the thread's APC signal is appended after the caller's objects, at index
    // count.
    win32::ThreadObject* self = alertable ? win32::Process::currentThread() : nullptr;
    if (self != nullptr) {
        if (self->runApcs() > 0) return WAIT_IO_COMPLETION;
        objects.push_back(&self->apcSignal());
    }
    LARGE_INTEGER timeout = relative(milliseconds);
    // A thread that SetThreadPriority marked idle passes that flag to the kernel wait.
    win32::ThreadObject* current = win32::Process::currentThread();
    NTSTATUS status = km::waitForObjects(ULONG(objects.size()), objects.data(), WaitAny,
                                         milliseconds == INFINITE ? nullptr : &timeout, call,
                                         current != nullptr && current->idlePriority);
    if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
    DWORD index = DWORD(status - STATUS_WAIT_0);
    // STATUS_WAIT_0 + i identifies the signalled object. With two handles and an alertable wait,
    // index 2 means the APC signal, so the queued APCs are drained.
    if (index == count) {
        self->runApcs();
        return WAIT_IO_COMPLETION;
    }
    // A mutex left abandoned by its ending owner is reported as WAIT_ABANDONED_0 + index.
    // takeAbandoned is checked under the scheduler lock against the current participant.
    if (auto* mutex = dynamic_cast<win32::MutexObject*>(objects[index])) {
        auto lk = scheduler().lock();
        if (mutex->takeAbandoned(sim::Scheduler::current())) return WAIT_ABANDONED_0 + index;
    }
    return WAIT_OBJECT_0 + index;
}

}  // namespace

// Successful calls generally leave this value alone; only createNamed sets ERROR_SUCCESS.
DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD error) { tLastError = error; }

// Process handles are tried first. A handle the table does not hold is passed to the process's I/O
// layer, so that layer's handles close through the same call.
BOOL CloseHandle(HANDLE handle) {
    win32::Process& p = process();
    if (p.close(handle)) return TRUE;
    NTSTATUS status = p.io().closeHandle(handle);
    if (NT_SUCCESS(status)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    // An injected failure consumes its entry and returns before any object is made.
    if (auto injected = process().system().takeInjectedFailure("CreateEventA")) {
        SetLastError(*injected);
        return nullptr;
    }
    return createNamed<win32::EventObject>(name, [&] {
        auto* event = new win32::EventObject();
        // Manual reset maps to a NotificationEvent, which stays signalled until ResetEvent. Auto
        // reset maps to a SynchronizationEvent.
        event->initialise(manualReset ? NotificationEvent : SynchronizationEvent, initialState != 0);
        return event;
    });
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) { return openNamed<win32::EventObject>(name); }

BOOL SetEvent(HANDLE event) {
    auto object = process().reference<win32::EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto object = process().reference<win32::EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->reset();
    return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    if (auto injected = process().system().takeInjectedFailure("CreateMutexA")) {
        SetLastError(*injected);
        return nullptr;
    }
    // made is set only when make runs, that is, for an unnamed mutex or a new name. Opening an
    // existing named mutex with initialOwner therefore does not take ownership.
    bool made = false;
    HANDLE handle = createNamed<win32::MutexObject>(name, [&] {
        made = true;
        return new win32::MutexObject();
    });
    if (handle != nullptr && initialOwner && made) process().reference<win32::MutexObject>(handle)->takeAtCreation();
    return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto object = process().reference<win32::MutexObject>(mutex);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A false result from release is reported as ERROR_NOT_OWNER.
    if (!object->release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return wait(1, &handle, FALSE, milliseconds, FALSE, "WaitForSingleObject");
}
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
    return wait(1, &handle, FALSE, milliseconds, alertable, "WaitForSingleObjectEx");
}
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return wait(count, handles, waitAll, milliseconds, FALSE, "WaitForMultipleObjects");
}
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable) {
    return wait(count, handles, waitAll, milliseconds, alertable, "WaitForMultipleObjectsEx");
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }

// Pending APCs end an alertable sleep at once, and a zero sleep then returns without waiting.
// Otherwise a non-alertable sleep waits on no objects, so only the timeout ends it, while an
// alertable sleep waits on the APC signal alone.
DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
    win32::ThreadObject* self = alertable ? win32::Process::currentThread() : nullptr;
    if (self != nullptr && self->runApcs() > 0) return WAIT_IO_COMPLETION;
    if (milliseconds == 0) return 0;
    LARGE_INTEGER timeout = relative(milliseconds);
    km::DispatcherObject* signal = self ? &self->apcSignal() : nullptr;
    NTSTATUS status = km::waitForObjects(self ? 1 : 0, self ? &signal : nullptr, WaitAny,
                                         milliseconds == INFINITE ? nullptr : &timeout, "SleepEx");
    // STATUS_WAIT_0 here can only come from the APC signal, whose APCs are then run.
    if (self != nullptr && status == STATUS_WAIT_0) {
        self->runApcs();
        return WAIT_IO_COMPLETION;
    }
    return 0;
}

ULONGLONG GetTickCount64() {
    // Milliseconds of the scheduler's simulated time, not the host clock.
    return ULONGLONG(std::chrono::duration_cast<std::chrono::milliseconds>(scheduler().now()).count());
}
// Keeps the low 32 bits of the 64-bit count. For example, 4,294,967,396 ms reads as 100.
DWORD GetTickCount() { return DWORD(GetTickCount64()); }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                    LPDWORD threadId) {
    if (auto injected = process().system().takeInjectedFailure("CreateThread")) {
        SetLastError(*injected);
        return nullptr;
    }
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Shared by all processes because it is static. Ids start at 104 and step by 4 (104, 108,
    // ...), and serve as the reported id and in the thread's name.
    static std::atomic<DWORD> nextId{100};
    DWORD id = nextId += 4;
    if (threadId) *threadId = id;
    // The lambda captures start and parameter by value so they outlive this call. Its return value
    // becomes the thread's exit code.
    return process().startThread("thread " + std::to_string(id), [start, parameter] { return start(parameter); });
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto object = process().reference<win32::ThreadObject>(thread);
    if (!object || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // ended and exitCode are read under the scheduler lock, because the thread's end is recorded
    // under that lock.
    auto lk = scheduler().lock();
    *exitCode = object->ended() ? object->exitCode() : STILL_ACTIVE;
    return TRUE;
}

// -2 is the usual current-thread pseudo-handle. It is not in the handle table, so in this file
// only SetThreadPriority recognises it.
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(std::intptr_t(-2)); }

BOOL SetThreadPriority(HANDLE thread, int priority) {
    win32::ThreadObject* object = nullptr;
    km::ObjectRef<win32::ThreadObject> ref;
    if (thread == GetCurrentThread()) {
        object = win32::Process::currentThread();
    } else {
        ref = process().reference<win32::ThreadObject>(thread);
        object = ref.get();
    }
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the idle level is tracked: any other priority clears the flag that wait passes to the
    // kernel.
    object->idlePriority = priority == THREAD_PRIORITY_IDLE;
    return TRUE;
}

DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR parameter) {
    auto object = process().reference<win32::ThreadObject>(thread);
    if (!object || function == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The function runs later on the target thread, when that thread runs its APCs in an alertable
    // wait or sleep.
    object->queueApc([function, parameter] { function(parameter); });
    return 1;
}

// A critical section is a heap MutexObject waited on like any other dispatcher object. On an
// injected failure lock is set to null.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
    if (auto injected = process().system().takeInjectedFailure("InitializeCriticalSectionAndSpinCount")) {
        SetLastError(*injected);
        section->lock = nullptr;
        return FALSE;
    }
    section->lock = new win32::MutexObject();
    section->spinCount = spinCount;
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) { InitializeCriticalSectionAndSpinCount(section, 0); }

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    km::DispatcherObject* object = section->lock;
    km::waitForObjects(1, &object, WaitAny, nullptr, "EnterCriticalSection");
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { section->lock->release(); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    // Drops the reference the section was initialised with. Setting lock to null makes a second
    // delete do nothing.
    if (section->lock) section->lock->dereference();
    section->lock = nullptr;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (auto injected = process().system().takeInjectedFailure("InitializeSecurityDescriptor")) {
        SetLastError(*injected);
        return FALSE;
    }
    // Writes a descriptor with no DACL. A null descriptor and any revision other than
    // SECURITY_DESCRIPTOR_REVISION are refused.
    if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = SECURITY_DESCRIPTOR{BYTE(revision), FALSE, nullptr};
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, void* dacl, BOOL) {
    if (descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    sd->DaclPresent = present;
    sd->Dacl = dacl;
    return TRUE;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name) {
    if (auto injected = process().system().takeInjectedFailure("CreateFileMappingA")) {
        SetLastError(*injected);
        return nullptr;
    }
    // Example: CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name) is
    // accepted. A file handle, another protection, a zero size, or a size of 4 GiB or more is
    // refused.
    if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || maximumSizeHigh != 0 || maximumSizeLow == 0) {
        // Only sections backed by the paging file are kept here.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle =
        createNamed<win32::MappingObject>(name, [&] { return new win32::MappingObject(maximumSizeLow); });
    return handle;
}

HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR name) { return openNamed<win32::MappingObject>(name); }

LPVOID MapViewOfFile(HANDLE mapping, DWORD, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    if (auto injected = process().system().takeInjectedFailure("MapViewOfFile")) {
        SetLastError(*injected);
        return nullptr;
    }
    auto object = process().reference<win32::MappingObject>(mapping);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Views always start at offset 0. bytes is checked only against the size; any value up to the
    // size, zero included, gives the same address.
    if (offsetHigh != 0 || offsetLow != 0 || bytes > object->size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // mapView returns the mapping's own buffer, so every view of one mapping shares the same
    // memory.
    return process().mapView(*object.get());
}

BOOL UnmapViewOfFile(LPCVOID view) {
    // Only a view address recorded by MapViewOfFile in this process is known; any other address is
    // ERROR_INVALID_ADDRESS.
    if (!process().unmapView(view)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameA(HINSTANCE, LPSTR buffer, DWORD size) {
    const std::string& path = process().options().imagePath;
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // When the path and its terminator do not fit, size - 1 characters are copied and terminated,
    // and size is returned with ERROR_INSUFFICIENT_BUFFER. For example, a 30-character path into
    // 10 bytes yields 9 characters and returns 10.
    if (path.size() + 1 > size) {
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    // The returned length excludes the terminator.
    return DWORD(path.size());
}
