// Holds the device's hardware mutex for a scope: prepare, release and file
// creation never overlap (PASSIVE_LEVEL).
#pragma once

#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/support/kernel_mutex_hold.h"

namespace kx7bulk {

class HardwareMutexHold : public KernelMutexHold {
public:
    explicit HardwareMutexHold(PFDO_DATA fdo) : KernelMutexHold(&fdo->hardwareMutex) {}
};

}  // namespace kx7bulk
