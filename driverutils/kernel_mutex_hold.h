// Holds a kernel mutex for a scope: waits for it on construction and
// releases it on every way out. PASSIVE_LEVEL (the wait may block).
#pragma once

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/mutex.h"

namespace driverutils {

class KernelMutexHold {
public:
    explicit KernelMutexHold(PKMUTEX mutex) : mutex_(mutex) {
        KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~KernelMutexHold() { KeReleaseMutex(mutex_, FALSE); }
    KernelMutexHold(const KernelMutexHold&) = delete;
    KernelMutexHold& operator=(const KernelMutexHold&) = delete;

private:
    PKMUTEX mutex_;
};

}  // namespace driverutils
