/*
 * Keeps one user UI language per machine in a map keyed by the System object's address, guarded by
 * a single mutex. Tests or the lab set and forget the entries, and GetUserDefaultUILanguage looks
 * up the calling process's machine.
 */
#include "platform/win32/locale_api.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/win32/system.h"

namespace {
std::mutex gMutex;
std::map<const win32::System*, LANGID> gLanguages;
constexpr LANGID kEnglishUnitedStates = 0x0409;
}  // namespace

LANGID GetUserDefaultUILanguage() {
    win32::Process* process = win32::Process::current();
    if (process == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    std::lock_guard lk(gMutex);
    auto it = gLanguages.find(&process->system());
    // A machine with no entry, including one whose entry was forgotten, reads as English (United
    // States).
    return it == gLanguages.end() ? kEnglishUnitedStates : it->second;
}

namespace win32 {
void setUserUILanguage(System& system, LANGID language) {
    std::lock_guard lk(gMutex);
    // Setting a language again replaces the earlier value for that machine.
    gLanguages[&system] = language;
}
void forgetUserUILanguage(System& system) {
    std::lock_guard lk(gMutex);
    gLanguages.erase(&system);
}
}  // namespace win32
