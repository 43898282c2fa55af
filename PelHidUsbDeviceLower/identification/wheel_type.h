// The wheel bases' type query (which wheel base answers under the shared
// product ID) and the type change. PASSIVE_LEVEL.
#pragma once

#include "PelHidUsbDeviceLower/device/filter_context.h"

namespace pelhid {

inline constexpr UCHAR kWheelTypeRequest = 0x49;
inline constexpr UCHAR kSetWheelTypeRequest = 0x53;
inline constexpr ULONG kWheelTypeRetryDelayMs = 20;
inline constexpr ULONG kWheelTypeByte = 7;

// Vendor request 0x49 up to `attempts` times, 20 ms apart, until one brings
// exactly 16 bytes with a clean USB status. The answer is zeroed first and
// stays zero unless an attempt succeeds; 0 attempts does nothing and
// succeeds. No attempt good: the last failure status, or STATUS_UNSUCCESSFUL
// when the transfers themselves went through (a short answer, a USB error).
NTSTATUS GetDeviceSupportedExFFBWheel(WDFDEVICE device, USHORT value, ULONG attempts, ULONG timeoutMs,
                                      UCHAR answer[kWheelAnswerBytes]);
// One attempt of 500 ms with the caller's wValue byte.
NTSTATUS GetDeviceSupportedExFFBWheelUserRequest(WDFDEVICE device, UCHAR value, UCHAR answer[kWheelAnswerBytes]);
// Type 0: STATUS_INVALID_DEVICE_REQUEST, nothing sent. Otherwise vendor
// request 0x53 with the type; the device may re-enumerate at once, so its
// result is not looked at and the operation succeeds.
NTSTATUS SetDeviceTypeFFBWheel(WDFDEVICE device, USHORT type);

}  // namespace pelhid
