#include "PelHidUsbDeviceLower/device/driver_globals.h"

#include <atomic>

namespace pelhid {

namespace {
driverutils::DriverRecord gRecord{};
// Device add runs one device at a time, but an atomic costs nothing.
std::atomic<ULONG> gRawChildren{0};
}  // namespace

driverutils::DriverRecord* FilterDriverRecord() { return &gRecord; }

ULONG NextRawChildNumber() { return ++gRawChildren; }

void ResetRawChildNumbers() { gRawChildren = 0; }

}  // namespace pelhid
