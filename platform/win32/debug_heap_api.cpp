/*
 * Keeps OutputDebugStringA lines per System in one map guarded by gMutex, and counts local-heap
 * blocks in one counter shared by all machines. LocalAlloc checks the machine's injected failure
 * before allocating.
 */
#include "platform/win32/debug_heap_api.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace {

struct PerSystem {
    std::vector<std::string> debug;
};
std::mutex gMutex;
std::map<const win32::System*, PerSystem> gSystems;
// Blocks allocated by LocalAlloc minus those freed, across every machine.
std::atomic<long> gLocal{0};

win32::System& system() {
    win32::Process* p = win32::Process::current();
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return p->system();
}

}  // namespace

void OutputDebugStringA(LPCSTR text) {
    if (text == nullptr) return;
    win32::System& s = system();
    std::lock_guard lk(gMutex);
    // The machine's entry is created on its first line and stays until forgetDebugOutput erases
    // it.
    gSystems[&s].debug.emplace_back(text);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    // An injected failure returns null with the injected error and changes no count.
    if (auto injected = system().takeInjectedFailure("LocalAlloc")) {
        SetLastError(*injected);
        return nullptr;
    }
    // A zero-byte request gets a one-byte block, so a successful call never returns null, which
    // would read as failure.
    void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(std::max<SIZE_T>(bytes, 1), 1) : std::malloc(std::max<SIZE_T>(bytes, 1));
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ++gLocal;
    return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
    if (memory != nullptr) {
        std::free(memory);
        --gLocal;
    }
    // Always returns null, the success value. A null block is ignored and the count is left alone.
    return nullptr;
}

namespace win32 {

std::vector<std::string> debugOutput(System& s) {
    std::lock_guard lk(gMutex);
    auto it = gSystems.find(&s);
    // Returns a copy, so the caller reads it without the lock. An unknown machine gives an empty
    // list.
    return it == gSystems.end() ? std::vector<std::string>{} : it->second.debug;
}

long liveLocalAllocations() { return gLocal.load(); }

void forgetDebugOutput(System& s) {
    std::lock_guard lk(gMutex);
    gSystems.erase(&s);
}

}  // namespace win32
