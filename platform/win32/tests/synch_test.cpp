// Threads, events, mutexes (with owners and abandonment), critical
// sections, waits with time-outs and APCs, named objects in the global and
// session namespaces, and file mappings shared between processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/machine/machine.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

using namespace std::chrono_literals;

namespace {

// Two processes on one machine and system, so named objects and mappings can be reached from both.
class SynchTest : public ::testing::Test {
protected:
    // Declared before system and the processes, which are built from it, so it is initialised
    // first and destroyed last.
    sim::Machine machine;
    win32::System system{machine};
    win32::Process first{system, "first"};
    win32::Process second{system, "second"};
};

// Waits advance the machine's clock instead of real time; the last check shows the scheduler took
// no real sleep.
TEST_F(SynchTest, TimedWaitsRunOnTheVirtualClock) {
    win32::Process::Scope scope(first);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    auto before = machine.now();
    // The event is never set, so the 500 ms limit runs out and the clock moves by exactly that
    // much.
    EXPECT_EQ(WaitForSingleObject(event, 500), WAIT_TIMEOUT);
    EXPECT_EQ(machine.now() - before, 500ms);
    // The tick count is machine.now() counted in milliseconds and cut to a DWORD.
    EXPECT_EQ(GetTickCount(), DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(machine.now()).count()));
    ASSERT_TRUE(SetEvent(event));
    // A zero time-out only polls: WAIT_OBJECT_0 if set, WAIT_TIMEOUT if not.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a manual-reset event stays set";
    ResetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
    // A handle closes once; a second close and a wait on it both fail.
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(machine.scheduler().realSleeps(), 0u);
}

TEST_F(SynchTest, AnAutoResetEventReleasesOneWaiterAndMultipleWaitsNameTheObject) {
    win32::Process::Scope scope(first);
    // Both events are auto-reset (bManualReset FALSE) and start unset.
    HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    HANDLE thread = first.startThread("setter", [&]() -> DWORD {
        // The main thread is already blocked in the multiple wait when the event is set 100
        // virtual ms later.
        Sleep(100);
        SetEvent(events[1]);
        return 7;
    });
    // With bWaitAll FALSE the result is WAIT_OBJECT_0 plus the index of the signalled handle, here
    // 1.
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_TIMEOUT) << "the wait consumed the auto-reset event";
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    // The exit code is the value the thread's function returned.
    EXPECT_EQ(code, 7u);
    for (HANDLE h : {events[0], events[1], thread}) CloseHandle(h);
    // The two events and the thread were the process's only handles, so none remain.
    EXPECT_EQ(first.openHandles(), 0u);
}

TEST_F(SynchTest, AMutexHasAnOwnerAndIsAbandonedWhenItsOwnerEnds) {
    win32::Process::Scope scope(first);
    // Created unowned (bInitialOwner FALSE), so the first waiter takes it.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Local\\m");
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = first.startThread("dies holding it", [&]() -> DWORD {
        EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
        SetEvent(held);
        return 0;  // ends without releasing
    });
    // Once held is set the thread owns the mutex; it may end at any moment after.
    WaitForSingleObject(held, INFINITE);
    EXPECT_FALSE(ReleaseMutex(mutex)) << "not the owner";
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // The owner ended without ReleaseMutex, so the wait succeeds but reports the mutex abandoned,
    // and this thread is now its owner.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED_0);
    // The new owner holds it now; taking it again is recursive and not abandoned.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    // Two acquisitions need two releases before the mutex is free.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    for (HANDLE h : {mutex, held, thread}) CloseHandle(h);
}

TEST_F(SynchTest, AMutexHeldElsewhereTimesOutAfterItsLimit) {
    win32::Process::Scope scope(first);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The holder takes the mutex and keeps it until done is set.
    HANDLE thread = first.startThread("holder", [&]() -> DWORD {
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(done, INFINITE);
        ReleaseMutex(mutex);
        return 0;
    });
    WaitForSingleObject(taken, INFINITE);
    auto before = machine.now();
    // Held by another thread, so the wait gives up after exactly 500 ms of virtual time.
    EXPECT_EQ(WaitForSingleObject(mutex, 500), WAIT_TIMEOUT);
    EXPECT_EQ(machine.now() - before, 500ms);
    SetEvent(done);
    // Once done is set the holder releases, and the infinite wait takes the mutex.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    // The thread is waited on before its handle is closed.
    WaitForSingleObject(thread, INFINITE);
    for (HANDLE h : {mutex, taken, done, thread}) CloseHandle(h);
}

TEST_F(SynchTest, CriticalSectionsExcludeEachOther) {
    win32::Process::Scope scope(first);
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 10000));
    // inside counts workers in the section at once; most is the largest count seen.
    int inside = 0;
    int most = 0;
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; ++i) {
        threads.push_back(first.startThread("worker", [&]() -> DWORD {
            for (int round = 0; round < 5; ++round) {
                EnterCriticalSection(&section);
                most = std::max(most, ++inside);
                // Sleeping inside the section gives the other workers time to try to enter; if the
                // section let two in, most would reach 2 or 3.
                Sleep(10);
                --inside;
                LeaveCriticalSection(&section);
            }
            return 0;
        }));
    }
    // Waits on the first worker only; with a count of 1 the result is WAIT_OBJECT_0.
    EXPECT_EQ(WaitForMultipleObjects(1, &threads[0], FALSE, INFINITE), WAIT_OBJECT_0);
    first.joinThreads();
    // 15 entries in all (3 workers by 5 rounds), never more than one inside at a time.
    EXPECT_EQ(most, 1);
    DeleteCriticalSection(&section);
    for (HANDLE h : threads) CloseHandle(h);
}

// An APC receives only its ULONG_PTR parameter, so the count lives in a global.
std::atomic<int> gApcCalls{0};
// Adds its parameter, so the total tells which calls ran: 5, 1, or 6 for both.
void countApc(ULONG_PTR parameter) { gApcCalls += int(parameter); }

TEST_F(SynchTest, AlertableWaitsRunQueuedCallsAndOthersDoNot) {
    win32::Process::Scope scope(first);
    gApcCalls = 0;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Written by the worker thread and read here after it ends.
    std::atomic<DWORD> plain{0}, alertable{0}, sleep{0};
    HANDLE thread = first.startThread("alertable", [&]() -> DWORD {
        plain = WaitForSingleObject(go, 200);                  // not alertable: times out
        alertable = WaitForSingleObjectEx(go, INFINITE, TRUE);  // runs the APC
        sleep = SleepEx(1000, TRUE);
        return 0;
    });
    // Queued while the thread is in its plain 200 ms wait, which doesn't run it; the alertable
    // wait runs it and returns WAIT_IO_COMPLETION without go ever being set.
    QueueUserAPC(&countApc, thread, 5);
    // Timeline: the plain wait ends near 200 ms, the APC runs at once, SleepEx(1000) returns 0
    // near 1200 ms; this Sleep ends at 2000 ms, after the thread has left SleepEx.
    Sleep(2000);
    QueueUserAPC(&countApc, thread, 1);
    WaitForSingleObject(thread, INFINITE);
    EXPECT_EQ(plain.load(), WAIT_TIMEOUT);
    EXPECT_EQ(alertable.load(), WAIT_IO_COMPLETION);
    EXPECT_EQ(sleep.load(), 0u) << "the second call came after SleepEx ended";
    // Only the 5 was added; the second call, worth 1, never ran.
    EXPECT_EQ(gApcCalls.load(), 5);
    CloseHandle(go);
    CloseHandle(thread);
}

TEST_F(SynchTest, NamedObjectsAreSharedWithinTheirNamespace) {
    // Two more processes in explicit sessions, 2 and 0, compared below with first and second.
    win32::ProcessOptions session2, session0;
    session2.sessionId = 2;
    session0.sessionId = 0;
    win32::Process user2(system, "other session", session2);
    win32::Process service(system, "service", session0);
    HANDLE a, b, c, d;
    {
        win32::Process::Scope scope(first);
        // A new name: the event is created and the last error is ERROR_SUCCESS.
        a = CreateEventA(nullptr, TRUE, FALSE, "Global\\shared");
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    }
    {
        win32::Process::Scope scope(second);
        b = CreateEventA(nullptr, TRUE, FALSE, "global\\SHARED");  // names compare without case
        // This opens the same event, so setting b below also sets a.
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        SetEvent(b);
        // The name already belongs to an event, so a mutex can't be created under it.
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Global\\shared"), nullptr) << "another type under the name";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    {
        win32::Process::Scope scope(service);
        c = CreateEventA(nullptr, TRUE, FALSE, "shared");  // session 0's local names are the global ones
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        // Signalled because second set it through b.
        EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
    }
    {
        win32::Process::Scope scope(user2);
        d = CreateEventA(nullptr, TRUE, FALSE, "shared");  // session 2's own
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        // Not signalled: a different object from the global one.
        EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_TIMEOUT);
        CloseHandle(d);
    }
    // From here the system refuses new names in the global namespace.
    system.setGlobalNamespaceRefused(true);
    {
        win32::Process::Scope scope(first);
        EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\other"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        // Closing a, b and c releases every handle to the global event.
        CloseHandle(a);
    }
    { win32::Process::Scope scope(second); CloseHandle(b); }
    { win32::Process::Scope scope(service); CloseHandle(c); }
    EXPECT_TRUE(system.names().empty()) << "a name goes with its last handle";
}

TEST_F(SynchTest, AFileMappingIsZeroFilledSharedAndLivesWhileAViewHoldsIt) {
    BYTE* viewA;
    HANDLE mapA;
    {
        win32::Process::Scope scope(first);
        // INVALID_HANDLE_VALUE asks for a mapping with no file behind it; the size is 148 bytes
        // with a high part of 0.
        mapA = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 148, "Local\\block");
        ASSERT_NE(mapA, nullptr);
        // Offset 0 and length 0 map the whole mapping.
        viewA = static_cast<BYTE*>(MapViewOfFile(mapA, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(viewA, nullptr);
        // A new mapping starts zeroed.
        for (int i = 0; i < 148; ++i) ASSERT_EQ(viewA[i], 0);
        viewA[36] = 1;
        CloseHandle(mapA);  // the view keeps it
    }
    {
        win32::Process::Scope scope(second);
        HANDLE mapB = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 148, "Local\\block");
        // The view in first still holds the mapping, so its name still resolves and the existing
        // mapping is opened.
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        auto* viewB = static_cast<BYTE*>(MapViewOfFile(mapB, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        // Sees the byte first wrote at offset 36.
        EXPECT_EQ(viewB[36], 1);
        UnmapViewOfFile(viewB);
        CloseHandle(mapB);
    }
    {
        win32::Process::Scope scope(first);
        EXPECT_TRUE(UnmapViewOfFile(viewA));
        // A view unmaps once; the second call fails.
        EXPECT_FALSE(UnmapViewOfFile(viewA));
        HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 148, "Local\\block");
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "made afresh once nothing held it";
        auto* view = static_cast<BYTE*>(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        // The fresh mapping is zeroed again; the earlier 1 at offset 36 is gone.
        EXPECT_EQ(view[36], 0);
        UnmapViewOfFile(view);
        CloseHandle(again);
    }
}

}  // namespace
