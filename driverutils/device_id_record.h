// The device-ID record: what a device told the driver about its identity
// (an ID type, up to four ID bytes and up to 128 data bytes), returned whole
// to applications. The HID filter, the bus driver and the DFU driver keep one
// per device, with a valid byte, under a spin lock: interrupt-report
// completions write it at DISPATCH_LEVEL while applications copy it out.
#pragma once

#include <cstddef>

#include "platform/core/types.h"
#include "platform/kernel/spinlock.h"

namespace driverutils {

inline constexpr ULONG kDeviceIdSignature = 0x53454546;  // "FEES"
inline constexpr ULONG kDeviceIdMaxType = 4;
inline constexpr ULONG kDeviceIdIdBytes = 4;
inline constexpr ULONG kDeviceIdDataBytes = 128;

// Every field falls on its natural alignment, so the record needs no
// packing; the asserts pin the layout applications read.
struct DEVICE_ID_RECORD {
    ULONG signature;
    ULONG idType;                       // 0 to 4: how many of idBytes are used
    UCHAR idBytes[kDeviceIdIdBytes];
    ULONG dataLength;                   // 0 to 128
    UCHAR data[kDeviceIdDataBytes];
};
static_assert(sizeof(DEVICE_ID_RECORD) == 144);
static_assert(offsetof(DEVICE_ID_RECORD, idType) == 4);
static_assert(offsetof(DEVICE_ID_RECORD, idBytes) == 8);
static_assert(offsetof(DEVICE_ID_RECORD, dataLength) == 12);
static_assert(offsetof(DEVICE_ID_RECORD, data) == 16);

// The record with its lock and valid byte, as a device context embeds it.
// Touch `valid` and `record` only while holding the lock (DeviceIdLock).
struct DEVICE_ID_STORE {
    KSPIN_LOCK lock;
    UCHAR valid;
    DEVICE_ID_RECORD record;
};

// Initialises the lock, clears the valid byte, zeroes everything after the
// signature and writes the signature.
void InitializeDeviceIdStore(DEVICE_ID_STORE* store);

// Holds the store's in-stack queued spin lock for a scope.
class DeviceIdLock {
public:
    explicit DeviceIdLock(DEVICE_ID_STORE* store);
    ~DeviceIdLock();
    DeviceIdLock(const DeviceIdLock&) = delete;
    DeviceIdLock& operator=(const DeviceIdLock&) = delete;

private:
    KLOCK_QUEUE_HANDLE handle_;
};

// Writes the whole record under the lock and sets the valid byte: `type`
// (above 4 is written as 0), the first min(type, 4) of `idBytes` (the rest
// zero), `length` data bytes (at most 128; the rest zero).
void SetDeviceIdRecord(DEVICE_ID_STORE* store, ULONG type, const UCHAR* idBytes, const UCHAR* data, ULONG length);

// A copy of the record and its valid byte, taken under the lock.
void CopyDeviceIdRecord(DEVICE_ID_STORE* store, DEVICE_ID_RECORD* record, UCHAR* valid);

}  // namespace driverutils
