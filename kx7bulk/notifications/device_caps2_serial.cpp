/*
 * Both functions take deviceCaps2Lock, so the store updates manufacturingSerial and
 * deviceCaps2.serialNumber together, and a copy never sees one of the two updated without the
 * other.
 */
#include "kx7bulk/notifications/device_caps2_serial.h"

#include <cstring>

#include "platform/kernel/spinlock.h"

namespace kx7bulk {

void StoreManufacturingSerial(PFDO_DATA fdo, ULONG64 serial) {
    KIRQL old;
    KeAcquireSpinLock(&fdo->deviceCaps2Lock, &old);
    fdo->manufacturingSerial = serial;
    fdo->deviceCaps2.serialNumber = serial;
    KeReleaseSpinLock(&fdo->deviceCaps2Lock, old);
}

void CopyDeviceCaps2(PFDO_DATA fdo, void* output) {
    KIRQL old;
    KeAcquireSpinLock(&fdo->deviceCaps2Lock, &old);
    std::memcpy(output, &fdo->deviceCaps2, sizeof(DEVICE_CAPS2));
    KeReleaseSpinLock(&fdo->deviceCaps2Lock, old);
}

}  // namespace kx7bulk
