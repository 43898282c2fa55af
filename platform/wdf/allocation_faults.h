// The framework's own allocations behind WdfPdoInitAllocate, WdfDeviceCreate
// and WdfIoQueueCreate count as pool allocations under these tags, so a test
// refuses one with the pool's fault rules (km::Pool::failNth) and watches a
// driver's failure path release what it took.
#pragma once

#include "platform/core/types.h"

namespace wdf {

inline constexpr ULONG kDeviceInitAllocationTag = MakeTag("WfIn");
inline constexpr ULONG kDeviceAllocationTag = MakeTag("WfDv");
inline constexpr ULONG kQueueAllocationTag = MakeTag("WfQu");

// True when the calling thread's machine refuses this allocation (counted
// as a failure of `tag`); false outside a machine.
bool frameworkAllocationRefused(ULONG tag);

}  // namespace wdf
