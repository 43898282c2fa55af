// Holds the device's hardware mutex for a scope: prepare, release and file
// creation never overlap (PASSIVE_LEVEL).
#pragma once

#include "kx7bulk/device/fdo_data.h"
#include "driverutils/kernel_mutex_hold.h"

namespace kx7bulk {

class HardwareMutexHold : public driverutils::KernelMutexHold {
public:
    explicit HardwareMutexHold(PFDO_DATA fdo) : driverutils::KernelMutexHold(&fdo->hardwareMutex) {}
};

}  // namespace kx7bulk
