// The service control manager (image paths, dependants, controls), the
// registry from user mode, timer queues and their deletion rules, window
// messages, and the event log for programs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/kernel/event_log.h"
#include "platform/kernel/registry.h"
#include "platform/machine/machine.h"
#include "platform/win32/event_log_api.h"
#include "platform/win32/registry_api.h"
#include "platform/win32/service_api.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"
#include "platform/win32/timer_queue_api.h"
#include "platform/win32/window_api.h"

using namespace std::chrono_literals;

namespace {

// Each test gets a fresh machine, a System over it, and a process named app that scope makes
// current for the Win32 calls.
class FacilitiesTest : public ::testing::Test {
protected:
    sim::Machine machine;
    win32::System system{machine};
    win32::Process process{system, "app"};
    win32::Process::Scope scope{process};
};

// A minimal service: reports running, stops on STOP.
struct Tiny {
    // The handle comes from RegisterServiceCtrlHandlerExA, and the event is what the handler sets
    // on STOP so tinyMain can finish.
    SERVICE_STATUS_HANDLE handle = nullptr;
    HANDLE stop = nullptr;
};
// Receives the Tiny passed at registration as its context. STOP sets the stop event and, like
// INTERROGATE, answers 0. Any other control answers ERROR_CALL_NOT_IMPLEMENTED.
DWORD handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    if (control == SERVICE_CONTROL_STOP) SetEvent(static_cast<Tiny*>(context)->stop);
    return control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_INTERROGATE ? 0 : ERROR_CALL_NOT_IMPLEMENTED;
}
// Registers the handler before the first report, then reports running with only STOP accepted. It
// blocks until the handler sets the event, then reports stopped. tiny lives in this frame, so the
// handler's context is valid only while this function runs.
void tinyMain(DWORD, LPSTR* argv) {
    Tiny tiny;
    tiny.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    tiny.handle = RegisterServiceCtrlHandlerExA(argv[0], &handler, &tiny);
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(tiny.handle, &status);
    WaitForSingleObject(tiny.stop, INFINITE);
    CloseHandle(tiny.stop);
    status.dwCurrentState = SERVICE_STOPPED;
    SetServiceStatus(tiny.handle, &status);
}
// Runs one service under the given name through the dispatcher. The table ends with a null entry,
// and the result is 0 on success and 1 otherwise.
int tinyProgram(const char* name) {
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(name), &tinyMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}

TEST_F(FacilitiesTest, AnUnquotedImagePathIsTriedAtEachSpaceFirst) {
    std::atomic<int> hijacks{0};
    // Both registered programs run a service named Victim, so either one can answer the start; the
    // counter records only whether this first program ran.
    system.services().registerProgram("C:\\Program.exe", [&](win32::Process&, const std::vector<std::string>&) {
        ++hijacks;
        return tinyProgram("Victim");
    });
    system.services().registerProgram("C:\\Program Files\\Victim\\victim.exe",
                                      [](win32::Process&, const std::vector<std::string>&) { return tinyProgram("Victim"); });
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The same path is tried unquoted, then quoted. Unquoted, it is cut at its first space and
    // C:\Program.exe is tried first; quoted, the whole path is used. Each round creates, starts,
    // stops and deletes the service, so the name is free again for the next round.
    for (const char* path : {"C:\\Program Files\\Victim\\victim.exe", "\"C:\\Program Files\\Victim\\victim.exe\""}) {
        SC_HANDLE service = CreateServiceA(scm, "Victim", "Victim", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(StartServiceA(service, 0, nullptr));
        machine.settle();  // until it reports running
        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
        machine.settle();
        ASSERT_TRUE(DeleteService(service)) << path << " " << GetLastError();
        CloseServiceHandle(service);
    }
    // One run across two rounds, and it came from the unquoted round.
    EXPECT_EQ(hijacks.load(), 1) << "only the unquoted path ran C:\\Program.exe";
    CloseServiceHandle(scm);
}

TEST_F(FacilitiesTest, DependantsAreEnumeratedWithTheSizeAskedForFirst) {
    for (const char* name : {"Base", "User"}) {
        system.services().registerProgram(std::string("C:\\") + name + ".exe",
                                          [name](win32::Process&, const std::vector<std::string>&) { return tinyProgram(name); });
    }
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE base = CreateServiceA(scm, "Base", "Base", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\Base.exe", nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
    // The dependency list is double-null-terminated: the literal's own terminator supplies the
    // second null after Base.
    SC_HANDLE user = CreateServiceA(scm, "User", "User", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\User.exe", nullptr, nullptr,
                                    "Base\0", nullptr, nullptr);
    ASSERT_TRUE(StartServiceA(user, 0, nullptr));  // starts Base first
    machine.settle();
    EXPECT_EQ(system.services().status("Base").dwCurrentState, SERVICE_RUNNING);
    DWORD needed = 0, count = 0;
    // With no buffer, the call fails with ERROR_MORE_DATA and writes the byte size needed. The
    // buffer is sized in bytes because it holds the strings the entries point to as well as the
    // entries.
    EXPECT_FALSE(EnumDependentServicesA(base, SERVICE_ACTIVE, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    std::vector<BYTE> buffer(needed);
    auto* list = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data());
    ASSERT_TRUE(EnumDependentServicesA(base, SERVICE_ACTIVE, list, needed, &needed, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(list[0].lpServiceName, "User");
    EXPECT_EQ(list[0].ServiceStatus.dwCurrentState, SERVICE_RUNNING);
    SERVICE_STATUS status{};
    // PAUSE fails with ERROR_CALL_NOT_IMPLEMENTED, the answer handler gives for anything but STOP
    // and INTERROGATE.
    EXPECT_FALSE(ControlService(base, SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    // This handle was opened with query rights only, so a STOP through it is refused with
    // ERROR_ACCESS_DENIED.
    SC_HANDLE readOnly = OpenServiceA(scm, "User", SERVICE_QUERY_STATUS);
    EXPECT_FALSE(ControlService(readOnly, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // stopAll stops User too, so a later STOP fails with ERROR_SERVICE_NOT_ACTIVE.
    system.services().stopAll();
    EXPECT_EQ(system.services().status("User").dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(ControlService(user, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    for (SC_HANDLE h : {readOnly, user, base, scm}) CloseServiceHandle(h);
}

TEST_F(FacilitiesTest, TheRegistryFromUserModeIgnoresCaseAndReportsInjectedFailures) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // On a fresh machine the key does not exist yet, so the disposition is REG_CREATED_NEW_KEY.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(key, "AxisMode_0", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
    const char path[] = "C:\\Program Files\\Orvane\\Drivers";
    // sizeof path counts the terminating null, so the stored string includes it, and the size
    // reported below equals sizeof path.
    ASSERT_EQ(RegSetValueExA(key, "DriverPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // HKEY_LOCAL_MACHINE maps to \REGISTRY\MACHINE in the kernel registry, where the value written
    // from user mode is read back directly.
    EXPECT_EQ(machine.kernel().registry().getString("\\REGISTRY\\MACHINE\\SOFTWARE\\Orvane\\Test", "DriverPath"),
              std::string(path));

    // Both key and value names are matched without regard to case.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\ORVANE\\test", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0, value = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "axismode_0", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 1u);
    char text[8];
    size = sizeof text;
    // Eight bytes cannot hold the path, so the call returns ERROR_MORE_DATA and sets size to the
    // bytes needed.
    EXPECT_EQ(RegQueryValueExA(key, "DriverPath", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof path);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // The injected status applies to queries of AxisMode_0 and reaches user mode as the matching
    // Win32 error, ERROR_ACCESS_DENIED.
    machine.kernel().registry().injectFailure("\\REGISTRY\\MACHINE\\SOFTWARE\\Orvane\\Test", "AxisMode_0",
                                              km::RegistryOperation::Query, STATUS_ACCESS_DENIED);
    size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "AxisMode_0", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_ACCESS_DENIED);
    RegCloseKey(key);

    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Orvane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // HKEY_CURRENT_USER resolves under the process's userKey. After both closes, the process holds
    // no handle.
    EXPECT_TRUE(machine.kernel().registry().keyExists(process.options().userKey + "\\Software\\Orvane"));
    EXPECT_EQ(process.openHandles(), 0u);
}

// Shared by the timer and window tests, each of which resets gFired at its start. slowCallback
// sets gInside once it is running, then blocks until gLeave is set.
std::atomic<int> gFired{0};
HANDLE gInside = nullptr;
HANDLE gLeave = nullptr;
void slowCallback(PVOID, BOOLEAN) {
    ++gFired;
    SetEvent(gInside);
    WaitForSingleObject(gLeave, INFINITE);
}
void countCallback(PVOID, BOOLEAN) { ++gFired; }

TEST_F(FacilitiesTest, TimerQueuesFireOnTheClockAndDeletionWaitsForRunningCallbacks) {
    gFired = 0;
    HANDLE queue = CreateTimerQueue();
    HANDLE periodic = nullptr, once = nullptr;
    // Due after 500 ms, then every 1000 ms: 2600 ms of sleep covers firings at 500, 1500 and 2500
    // ms, but not a fourth at 3500.
    ASSERT_TRUE(CreateTimerQueueTimer(&periodic, queue, &countCallback, nullptr, 500, 1000, 0));
    Sleep(2600);
    EXPECT_EQ(gFired.load(), 3) << "at 0.5, 1.5 and 2.5 s";
    // INVALID_HANDLE_VALUE makes the delete wait for any running callback; the 2000 ms sleep shows
    // no later firing.
    ASSERT_TRUE(DeleteTimerQueueTimer(queue, periodic, INVALID_HANDLE_VALUE));
    Sleep(2000);
    EXPECT_EQ(gFired.load(), 3);

    gInside = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    gLeave = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CreateTimerQueueTimer(&once, queue, &slowCallback, nullptr, 100, 0, 0));
    WaitForSingleObject(gInside, INFINITE);
    // A non-blocking delete while the callback runs: pending.
    EXPECT_FALSE(DeleteTimerQueueTimer(queue, once, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A second one-shot timer, due in 100 ms, is set while the first callback is still blocked.
    // The steps below release the first callback, give it 10 ms to return, and reset gLeave so the
    // second callback will block. They then wait until that callback has started.
    ASSERT_TRUE(CreateTimerQueueTimer(&once, queue, &slowCallback, nullptr, 100, 0, 0));
    Sleep(50);
    ResetEvent(gInside);
    SetEvent(gLeave);
    Sleep(10);
    ResetEvent(gLeave);
    WaitForSingleObject(gInside, INFINITE);
    // Deleting the queue with a completion event while a callback runs returns pending, and done
    // is signalled only once that callback is released.
    EXPECT_FALSE(DeleteTimerQueueEx(queue, done));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(done, 1000), WAIT_TIMEOUT) << "the callback still runs";
    SetEvent(gLeave);
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    for (HANDLE h : {gInside, gLeave, done}) CloseHandle(h);
    // Joining ends every callback thread before the handle count is checked.
    process.joinThreads();
    EXPECT_EQ(process.openHandles(), 0u);
}

// Adds the wParam of each WM_USER to gFired and ignores every other message.
LRESULT CALLBACK_proc(HWND, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_USER) gFired += int(wParam);
    return 0;
}

TEST_F(FacilitiesTest, PostedMessagesAreDispatchedByTheOwningThreadUntilWmQuit) {
    gFired = 0;
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &CALLBACK_proc;
    windowClass.lpszClassName = "TestClass";
    // Registering the same class name a second time fails with ERROR_CLASS_ALREADY_EXISTS.
    ASSERT_NE(RegisterClassExA(&windowClass), 0);
    EXPECT_EQ(RegisterClassExA(&windowClass), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    std::atomic<HWND> window{nullptr};
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The window is created on its own thread, whose loop reads only that window's messages. ready
    // tells the test thread the window exists before anything is posted.
    HANDLE loop = process.startThread("window thread", [&]() -> DWORD {
        window = CreateWindowExA(0, "TestClass", "Test", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        SetEvent(ready);
        MSG message;
        while (GetMessageA(&message, window, 0, 0) > 0) DispatchMessageA(&message);
        DestroyWindow(window);
        return 0;
    });
    WaitForSingleObject(ready, INFINITE);
    // The class name is matched without regard to case.
    EXPECT_EQ(FindWindowA("testclass", "Test"), window.load());
    PostMessageA(window, WM_USER, 2, 0);
    PostMessageA(window, WM_USER, 3, 0);
    // The posted WM_QUIT makes GetMessageA return 0, ending the loop after the two WM_USER
    // messages add 2 + 3 = 5. The thread then destroys the window, so a later post to it fails.
    PostMessageA(window, WM_QUIT, 0, 0);
    WaitForSingleObject(loop, INFINITE);
    EXPECT_EQ(gFired.load(), 5);
    EXPECT_FALSE(PostMessageA(window, WM_USER, 1, 0));
    EXPECT_TRUE(UnregisterClassA("TestClass", nullptr));
    CloseHandle(ready);
    CloseHandle(loop);
}

TEST_F(FacilitiesTest, ProgramsWriteTypedEntriesToTheMachinesEventLog) {
    HANDLE source = RegisterEventSourceA(nullptr, "TestSource");
    ASSERT_NE(source, nullptr);
    LPCSTR strings[2] = {"first", "second"};
    // A warning in category 3 with event id 42 and two insertion strings.
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 3, 42, nullptr, 2, 0, strings, nullptr));
    DeregisterEventSource(source);
    // The table is registered only after the entry is written, yet the entry's text is formatted
    // from it: %2 takes the second string and %1 the first, giving "second after first".
    machine.kernel().eventLog().registerMessageTable("TestSource", {{42, "%2 after %1\r\n"}});
    auto entries = machine.kernel().eventLog().entriesFrom("TestSource");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].eventType, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(entries[0].eventCategory, 3);
    EXPECT_EQ(entries[0].messageId, 42u);
    EXPECT_EQ(entries[0].text, "second after first");
    // Once event sources are refused, registering one returns null.
    system.setEventSourcesRefused(true);
    EXPECT_EQ(RegisterEventSourceA(nullptr, "TestSource"), nullptr);
}

}  // namespace
