/*
 * Checks with a GET_STATUS request whether the device still answers. It also hands a recovery work
 * item a pool copy of its record, which the worker frees through EndRecovery, so the record
 * outlives the caller's stack.
 */
#include "driverutils/reader_recovery.h"

#include "driverutils/usb_control.h"
#include "driverutils/work_item.h"
#include "platform/kernel/pool_api.h"

namespace driverutils::reader {

bool ProbeDevice(WDFDEVICE device, bool suppressEventLog, NTSTATUS* status) {
    UCHAR answer[2] = {};
    // Starts as all ones, so a send that never sets it cannot pass the USBD_STATUS_SUCCESS test.
    USBD_STATUS usbdStatus = USBD_STATUS(0xFFFFFFFF);
    *status = ControlVendorOrClassRequest(device, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 0, 0,
                                          USBD_TRANSFER_DIRECTION_IN, answer, nullptr, sizeof answer, nullptr,
                                          kProbeTimeoutMs, &usbdStatus, suppressEventLog ? 1 : 0);
    return NT_SUCCESS(*status) && usbdStatus == USBD_STATUS_SUCCESS;
}

bool QueueRecovery(WDFDEVICE device, PFN_WDF_WORKITEM worker, const RECOVERY_RECORD& record) {
    auto* copy = static_cast<RECOVERY_RECORD*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(RECOVERY_RECORD), kRecoveryRecordTag));
    if (copy == nullptr) return false;
    *copy = record;
    if (!NT_SUCCESS(qzutilskmdf_QueueWorkItem(device, worker, copy, nullptr))) {
        // When queueing fails no worker will ever free the copy, so it is freed here.
        ExFreePoolWithTag(copy, kRecoveryRecordTag);
        return false;
    }
    return true;
}

void EndRecovery(WDFWORKITEM workItem, RECOVERY_RECORD* record) {
    // A null record is allowed; the work item is deleted either way.
    if (record != nullptr) ExFreePoolWithTag(record, kRecoveryRecordTag);
    WdfObjectDelete(workItem);
}

}  // namespace driverutils::reader
