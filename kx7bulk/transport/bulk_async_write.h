// An application's data written to the bulk OUT pipe without blocking: the
// request goes down with a bulk URB of its own and completes when the
// device took the data, with the byte count in the first eight bytes of the
// request's buffer.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

inline constexpr ULONG kAsyncUrbTag = MakeTag("utzx");
inline constexpr std::size_t kAsyncUrbBytes = 128;

// Writes `length` bytes of `data` (the request's buffered input, which its
// output shares) to the bulk OUT pipe. Once called, it completes `request`
// exactly once on every path: failures before the send at once with their
// status, a refused send with its status (STATUS_UNSUCCESSFUL when that is
// no failure), otherwise from the completion routine with information 8.
// The status returned is for tracing; the caller does not complete.
NTSTATUS SendBulkBufferAsync(WDFDEVICE device, WDFREQUEST request, PVOID data, ULONG length);

// The completion: the count written (the URB's transfer length when the
// request went as a device URB with this routine's URB memory, 0
// otherwise) as a 64-bit value at `context`, the URB memory deleted, the
// request completed with its status and information 8.
void SendBulkPacketAsyncCompletionRoutine(WDFREQUEST request, WDFIOTARGET target,
                                          PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);

}  // namespace kx7bulk
