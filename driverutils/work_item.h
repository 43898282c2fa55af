// Work items that carry a caller's record to a passive-level routine. The
// routine receives the framework work item and reads the device, the record
// and the extra pointer from its context; from then on it owns the record
// (it frees it, and usually deletes its work item).
#pragma once

#include "platform/wdf/device.h"
#include "platform/wdf/work_item.h"

struct UTILS_WORKITEM_CONTEXT {
    WDFDEVICE device;
    PVOID record;
    PVOID extra;
};
using PUTILS_WORKITEM_CONTEXT = UTILS_WORKITEM_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(UTILS_WORKITEM_CONTEXT, UtilsGetWorkItemContext)

namespace driverutils {

// Creates a work item under the device (automatic serialisation; level and
// scope from the parent) and enqueues it. A creation failure is returned
// with nothing queued, and the caller keeps its record.
NTSTATUS qzutilskmdf_QueueWorkItem(WDFDEVICE device, PFN_WDF_WORKITEM routine, PVOID record, PVOID extra);

}  // namespace driverutils
