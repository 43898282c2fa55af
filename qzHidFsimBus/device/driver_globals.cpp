/*
 * Keeps the driver-wide record and a 16-bit mask of identifier numbers. Take, return and read each
 * hold gNumbersLock, so concurrent parents see a consistent mask.
 */
#include "qzHidFsimBus/device/driver_globals.h"

#include "platform/kernel/spinlock.h"

namespace fsimbus {
namespace {

driverutils::DriverRecord gRecord{};

// The in-use mask and its lock. The lock word is zero-initialised, which is
// an initialised spin lock.
KSPIN_LOCK gNumbersLock = 0;
ULONG gNumbersHeld = 0;

}  // namespace

driverutils::DriverRecord* BusDriverRecord() { return &gRecord; }

std::optional<ULONG> TakeIdentifierNumber() {
    KIRQL irql;
    KeAcquireSpinLock(&gNumbersLock, &irql);
    std::optional<ULONG> taken;
    // The scan runs from bit 0 upward, so the lowest clear bit is taken: with 0b101 held, number 1
    // is set and returned.
    for (ULONG number = 0; number < kIdentifierNumbers; ++number) {
        if ((gNumbersHeld & (1u << number)) == 0) {
            gNumbersHeld |= 1u << number;
            taken = number;
            break;
        }
    }
    KeReleaseSpinLock(&gNumbersLock, irql);
    return taken;
}

void ReturnIdentifierNumber(ULONG number) {
    // Numbers outside 0 to 15 are ignored, since none is ever handed out.
    if (number >= kIdentifierNumbers) return;
    KIRQL irql;
    KeAcquireSpinLock(&gNumbersLock, &irql);
    gNumbersHeld &= ~(1u << number);
    KeReleaseSpinLock(&gNumbersLock, irql);
}

ULONG HeldIdentifierNumbers() {
    KIRQL irql;
    KeAcquireSpinLock(&gNumbersLock, &irql);
    const ULONG held = gNumbersHeld;
    KeReleaseSpinLock(&gNumbersLock, irql);
    return held;
}

}  // namespace fsimbus
