// Asking the companion driver of a device for the device's manufacturing
// serial number: notification 0x1001 on the companion's callback object,
// which the driver of the matching device answers by writing the serial
// through the record's output address. The DFU class driver answers for a
// product with a DFU ROM companion, the gamepad driver for product code 25;
// other products ask nobody.
#pragma once

#include "platform/kernel/event.h"
#include "platform/wdf/types.h"

namespace kx7bulk {

// What the start and the query-repeat thread ask with.
inline constexpr ULONG kCompanionAskAttempts = 5;
inline constexpr ULONG kCompanionAskPauseMs = 200;

// Notification 0x1001 on the DFU class driver's (or the gamepad driver's)
// object, up to `attempts` times `pauseMs` apart, until the low 32 bits of
// the answer's status are a success; the answer lands in *serialNumber.
// STATUS_UNSUCCESSFUL when the object is not open (or `attempts` is 0);
// otherwise the last attempt's status. PASSIVE_LEVEL.
NTSTATUS AskStm32DfuDeviceDriverForManuSerialNumber(WDFDEVICE device, ULONG attempts, ULONG pauseMs,
                                                    ULONG64* serialNumber);
NTSTATUS AskXusbDeviceDriverForManuSerialNumber(WDFDEVICE device, ULONG attempts, ULONG pauseMs,
                                                ULONG64* serialNumber);

enum class CompanionAnswer {
    Answered,     // the serial is in the context and in DEVICE_CAPS2
    NobodyToAsk,  // the product has no companion driver
    Unanswered,   // every attempt failed
    Stopped,      // `stop` was signalled during a pause (and is consumed)
};

// Asks the product's companion (5 attempts, 200 ms apart); an answer is kept
// as the device's manufacturing serial and copied into DEVICE_CAPS2's
// serialNumber. With `stop`, the pauses wait on it and end the asking once it
// is signalled. PASSIVE_LEVEL.
CompanionAnswer QueryCompanionManufacturingSerial(WDFDEVICE device, PKEVENT stop);

// The start's ask: true when the companion answered or there is nobody to
// ask, false when the query-repeat thread should ask again.
bool AskCompanionForManufacturingSerial(WDFDEVICE device);

}  // namespace kx7bulk
