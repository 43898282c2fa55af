// What the data store's operations share: the device's module record, the
// store format it gives, the waits on the clock, the bounds put on values
// an application sends, the pools' tags and the trace.
#pragma once

#include "driverutils/capability_records.h"
#include "kx7bulk/device/trace_flags.h"
#include "kx7bulk/module/module_store_records.h"
#include "kx7bulk/module/nvds_image.h"
#include "platform/core/trace.h"
#include "platform/kernel/pool_api.h"
#include "platform/wdf/types.h"

namespace kx7bulk::nvds {

inline constexpr ULONG kReadImageTag = MakeTag("hg4s");
inline constexpr ULONG kChunkAnswerTag = MakeTag("in4s");
inline constexpr ULONG kNewImageTag = MakeTag("ewb3");
inline constexpr ULONG kPaddedEntryTag = MakeTag("3gv3");
inline constexpr ULONG kDetectionRequestTag = MakeTag("x7wp");
inline constexpr ULONG kStressRequestTag = MakeTag("sm6z");

// The most attempts and the longest wait or command time-out an
// application's request may ask for: beyond them a request would hold the
// device's sequential queue for hours in waits nothing can cancel.
inline constexpr ULONG kMostAttempts = 100;
inline constexpr ULONG kLongestWaitMs = 10'000;

// The module record when the device has a module (btDisplayModule set),
// else null: every operation then fails with kResultNoModule.
const BT_MODULE_CAPS* ModuleStoreCaps(WDFDEVICE device);
STORE_FORMAT FormatOf(const BT_MODULE_CAPS& module);

// Attempts bounded to 1 to 100 and waits to 10 s; a value changed is traced.
ULONG BoundedAttempts(const char* what, ULONG attempts);
ULONG BoundedMs(const char* what, ULONG ms);

void WaitMs(ULONG ms);  // nothing for 0
ULONGLONG NowMs();

// Sets the module code and returns the status, for the failure paths.
inline NTSTATUS Fail(PULONG moduleResult, ULONG code, NTSTATUS status) {
    *moduleResult = code;
    return status;
}

}  // namespace kx7bulk::nvds

#define NVDS_TRACE(...) \
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, ::kx7bulk::kTraceUsb, "qzhbulk", __VA_ARGS__)
