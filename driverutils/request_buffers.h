// The buffer handling every driver's control handlers share: the buffers retrieved
// with their minimum lengths (a shorter one fails with the retrieval's
// status, STATUS_BUFFER_TOO_SMALL, before anything is done), and the
// completions with a value or a record copied into the output.
#pragma once

#include <cstring>

#include "platform/wdf/request.h"

namespace driverutils::requests {

inline NTSTATUS InputOf(WDFREQUEST request, std::size_t minimum, PVOID* buffer, std::size_t* length = nullptr) {
    return WdfRequestRetrieveInputBuffer(request, minimum, buffer, length);
}

inline NTSTATUS OutputOf(WDFREQUEST request, std::size_t minimum, PVOID* buffer, std::size_t* length = nullptr) {
    return WdfRequestRetrieveOutputBuffer(request, minimum, buffer, length);
}

// Copies `bytes` of `record` into an output of at least that size and
// completes with success and that count; a shorter output completes with
// the retrieval's status.
inline void CompleteWithRecord(WDFREQUEST request, const void* record, std::size_t bytes) {
    PVOID output = nullptr;
    const NTSTATUS status = OutputOf(request, bytes, &output);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    std::memcpy(output, record, bytes);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, bytes);
}

// A 32-bit value as the output.
inline void CompleteWithValue(WDFREQUEST request, ULONG value) { CompleteWithRecord(request, &value, sizeof(value)); }

// A 32-bit input value; false (and nothing written) without one.
inline bool OptionalInputValue(WDFREQUEST request, std::size_t inputLength, ULONG* value) {
    PVOID input = nullptr;
    if (inputLength < sizeof(ULONG) || !NT_SUCCESS(InputOf(request, sizeof(ULONG), &input))) return false;
    std::memcpy(value, input, sizeof(ULONG));
    return true;
}

}  // namespace driverutils::requests
