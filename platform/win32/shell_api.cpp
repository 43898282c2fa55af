#include "platform/win32/shell_api.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/win32/system.h"

namespace {

struct Record {
    std::vector<win32::ShellCall> calls;
    std::uintptr_t result = 42;
};

std::mutex gMutex;
std::map<const win32::System*, Record> gRecords;

std::u16string text(const WCHAR* value) { return value ? std::u16string(value) : std::u16string(); }

}  // namespace

HINSTANCE ShellExecuteW(HWND, const WCHAR* verb, const WCHAR* file, const WCHAR* parameters,
                        const WCHAR* directory, int show) {
    win32::Process* process = win32::Process::current();
    if (process == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    std::lock_guard lk(gMutex);
    Record& record = gRecords[&process->system()];
    record.calls.push_back(win32::ShellCall{text(verb), text(file), text(parameters), text(directory), show});
    return reinterpret_cast<HINSTANCE>(record.result);
}

namespace win32 {

std::vector<ShellCall> shellCalls(System& system) {
    std::lock_guard lk(gMutex);
    auto it = gRecords.find(&system);
    return it == gRecords.end() ? std::vector<ShellCall>{} : it->second.calls;
}

void setShellResult(System& system, std::uintptr_t result) {
    std::lock_guard lk(gMutex);
    gRecords[&system].result = result;
}

void forgetShellCalls(System& system) {
    std::lock_guard lk(gMutex);
    gRecords.erase(&system);
}

}  // namespace win32
