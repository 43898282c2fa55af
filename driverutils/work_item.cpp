/*
 * Creates a work item parented to the device, stores the device, the record and the extra pointer
 * in its context, and enqueues it.
 */
#include "driverutils/work_item.h"

namespace driverutils {

NTSTATUS qzutilskmdf_QueueWorkItem(WDFDEVICE device, PFN_WDF_WORKITEM routine, PVOID record, PVOID extra) {
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, routine);
    // The callback is serialised with the parent device's other callbacks.
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UTILS_WORKITEM_CONTEXT);
    attributes.ParentObject = device;
    WDFWORKITEM workItem = nullptr;
    NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &workItem);
    if (!NT_SUCCESS(status)) return status;
    // The context is filled before the item is enqueued, so the routine finds all three values
    // set.
    PUTILS_WORKITEM_CONTEXT context = UtilsGetWorkItemContext(workItem);
    context->device = device;
    context->record = record;
    context->extra = extra;
    WdfWorkItemEnqueue(workItem);
    return STATUS_SUCCESS;
}

}  // namespace driverutils
