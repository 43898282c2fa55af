// Holds the device's hardware mutex for a scope: prepare, release and file
// creation never overlap (PASSIVE_LEVEL).
#pragma once

#include "kx7bulk/fdo_data.h"
#include "platform/kernel/dispatcher.h"

namespace kx7bulk {

class HardwareMutexHold {
public:
    explicit HardwareMutexHold(PFDO_DATA fdo) : fdo_(fdo) {
        KeWaitForSingleObject(&fdo_->hardwareMutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~HardwareMutexHold() { KeReleaseMutex(&fdo_->hardwareMutex, FALSE); }
    HardwareMutexHold(const HardwareMutexHold&) = delete;
    HardwareMutexHold& operator=(const HardwareMutexHold&) = delete;

private:
    PFDO_DATA fdo_;
};

}  // namespace kx7bulk
