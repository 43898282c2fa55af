// Starting programs: ShellExecuteA, and for the older systems the console
// user's token and CreateProcessAsUserA, with the version query that tells
// them apart. Every start is recorded (`win32::Shell::launches`); the
// program behind the file, when one is registered under that image path
// (ServiceManager::registerProgram), runs in a new process of the machine
// with its command line split by the C runtime's rule.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/time.h"
#include "platform/win32/types.h"
#include "platform/win32/window_api.h"

inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
// ShellExecuteA's answers at or below 32 are errors.
inline constexpr int SE_ERR_FNF = 2;
inline constexpr int SE_ERR_ACCESSDENIED = 5;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

namespace win32 {

class System;

struct LaunchRecord {
    sim::Time time{0};
    std::string api;  // "ShellExecuteA" or "CreateProcessAsUserA"
    std::string verb;
    std::string file;        // the application
    std::string parameters;  // ShellExecuteA's parameters, or the whole command line
    std::string directory;
    int show = 0;
    DWORD creationFlags = 0;
    DWORD sessionId = 0;
    bool started = false;           // a program ran
    std::optional<int> exitCode;    // once it ended
};

class Shell {
public:
    explicit Shell(System& system);
    // Waits for the programs still running.
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    std::vector<LaunchRecord> launches() const;
    // Waits on the machine's clock until every program started has ended.
    void waitForPrograms();

    // Whether a user is logged on at the console (WTSQueryUserToken).
    void setConsoleUser(bool loggedOn);
    bool consoleUser() const;
    // While non-zero, ShellExecuteA answers this code (at most 32) and starts nothing.
    void setShellExecuteFailure(int code);
    int shellExecuteFailure() const;

    // Records the start and runs the program of `record.file` if there is
    // one; `arguments` are its argv. False when no program is registered
    // under that path (the record says not started).
    bool launch(LaunchRecord record, std::vector<std::string> arguments);
    // Records a start that runs nothing of the machine (refused, or a web
    // address for the browser).
    void recordOnly(LaunchRecord record);

private:
    struct Running;
    System& system_;
    mutable std::mutex mutex_;
    std::vector<LaunchRecord> launches_;
    std::vector<std::shared_ptr<Running>> running_;
    bool consoleUser_ = true;
    int shellExecuteFailure_ = 0;
};

}  // namespace win32

HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int show);
// The same for UTF-16 texts (recorded with api "ShellExecuteW"). A web
// address ("http:" or "https:") is opened by the machine's browser: the
// call is recorded and succeeds, and nothing runs.
HINSTANCE ShellExecuteW(HWND owner, const WCHAR* verb, const WCHAR* file, const WCHAR* parameters,
                        const WCHAR* directory, int show);

inline constexpr int SW_SHOWNORMAL = 1;

namespace win32 {
// The ShellExecuteW calls of the machine, as the caller gave them.
struct ShellCall {
    std::u16string verb, file, parameters, directory;
    int show = 0;
};
std::vector<ShellCall> shellCalls(System& system);
// What the next ShellExecute calls answer when at most 32 (a failure); a
// value above 32 restores the normal answers.
void setShellResult(System& system, std::uintptr_t result);
}  // namespace win32
// The machine's version, the one its drivers see too.
BOOL GetVersionExA(OSVERSIONINFOA* info);
DWORD WTSGetActiveConsoleSessionId();
// A token handle of the console user; FALSE (ERROR_NO_TOKEN) when none is logged on.
BOOL WTSQueryUserToken(DWORD sessionId, PHANDLE token);
// The program of `application` (or of the command line's first argument)
// with the command line split by the C runtime's rule; process and thread
// handles the caller closes.
BOOL CreateProcessAsUserA(HANDLE token, LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                          LPVOID environment, LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                          PROCESS_INFORMATION* processInformation);
