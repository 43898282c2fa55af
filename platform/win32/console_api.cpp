/*
 * Console calls made for the calling thread's process: registering control handlers with the
 * process and printing formatted text to its console.
 */
#include "platform/win32/console_api.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace {

win32::Process& process() {
    win32::Process* p = win32::Process::current();
    // Throws on a thread that belongs to no process.
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return *p;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    // A null handler, or a refusal from the process's handler list, fails with
    // ERROR_INVALID_PARAMETER.
    if (handler == nullptr || !process().addConsoleHandler(handler, add != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

int ConsolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass measures the text on a copy of the list, because a va_list can be consumed
    // only once. The second pass formats into a buffer with room for the terminator.
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        va_end(args);
        return length;
    }
    std::vector<char> text(std::size_t(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    // Only `length` characters are printed, so the terminator is not.
    process().print(std::string(text.data(), std::size_t(length)));
    return length;
}
