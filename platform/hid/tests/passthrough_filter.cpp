/*
 * Records every internal device control request that passes a lower filter into one process-wide
 * FilterRecord and forwards it unchanged to the next driver down. internalControl appends a
 * SeenUrb under the record's mutex and hands its index to returned as the completion context;
 * returned marks that entry completed with status and byte count before completing the request
 * upward. deviceAdd makes each device a filter with a parallel default queue and counts it, and
 * passthroughFilterEntry registers deviceAdd with the framework.
 */
#include "platform/hid/tests/passthrough_filter.h"

#include "platform/usb/urb.h"
#include "platform/wdf/device.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"

namespace ht {

// The fixture's SetUp calls this, since the record is one static shared by every test in the
// process.
void FilterRecord::reset() {
    std::lock_guard lk(mutex);
    urbs.clear();
    devicesAdded = 0;
}

// Returns a copy taken under the lock, so later completions do not change what the caller is
// counting.
std::vector<SeenUrb> FilterRecord::snapshot() {
    std::lock_guard lk(mutex);
    return urbs;
}

FilterRecord& filterRecord() {
    static FilterRecord record;
    return record;
}

namespace {

// Requests that are not URB submissions, or carry no URB, keep only the ioctl; unlisted URB
// functions keep only the function code.
SeenUrb describe(ULONG ioctl, const URB* urb) {
    SeenUrb seen;
    seen.ioctl = ioctl;
    if (ioctl != IOCTL_INTERNAL_USB_SUBMIT_URB || urb == nullptr) return seen;
    seen.function = urb->UrbHeader.Function;
    switch (seen.function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
            seen.in = true;
            seen.descriptorType = urb->UrbControlDescriptorRequest.DescriptorType;
            seen.wIndex = urb->UrbControlDescriptorRequest.LanguageId;
            seen.length = urb->UrbControlDescriptorRequest.TransferBufferLength;
            break;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            seen.in = urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
            seen.length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            break;
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE: {
            const auto& r = urb->UrbControlVendorClassRequest;
            seen.in = r.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
            seen.bRequest = r.Request;
            seen.wValue = r.Value;
            seen.wIndex = r.Index;
            seen.length = r.TransferBufferLength;
            break;
        }
        default: break;
    }
    return seen;
}

void returned(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    // The context is the vector index internalControl reserved; this file only appends to urbs
    // between resets, so it still names this URB.
    const auto index = reinterpret_cast<std::size_t>(context);
    PIRP irp = WdfRequestWdmGetIrp(request);
    const URB* urb = static_cast<const URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    {
        std::lock_guard lk(filterRecord().mutex);
        SeenUrb& seen = filterRecord().urbs[index];
        seen.completed = true;
        seen.status = params->IoStatus.Status;
        if (seen.ioctl == IOCTL_INTERNAL_USB_SUBMIT_URB && urb != nullptr &&
            seen.function != URB_FUNCTION_SELECT_CONFIGURATION && seen.function != URB_FUNCTION_ABORT_PIPE &&
            seen.function != URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
            // Select-configuration, abort-pipe and reset-pipe URBs are skipped; for others
            // transferred takes the buffer length the lower driver left in the URB.
            seen.transferred = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        }
    }
    WdfRequestComplete(request, params->IoStatus.Status);
}

void internalControl(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t, ULONG ioctl) {
    PIRP irp = WdfRequestWdmGetIrp(request);
    const auto* urb = static_cast<const URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    std::size_t index;
    {
        // The entry is added before sending because the completion routine may run inside
        // WdfRequestSend.
        std::lock_guard lk(filterRecord().mutex);
        index = filterRecord().urbs.size();
        filterRecord().urbs.push_back(describe(ioctl, urb));
    }
    WDFIOTARGET target = WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue));
    WdfRequestFormatRequestUsingCurrentType(request);
    WdfRequestSetCompletionRoutine(request, &returned, reinterpret_cast<WDFCONTEXT>(index));
    // If the send fails the completion routine does not run, so the request is completed here and
    // returned never marks its entry.
    if (!WdfRequestSend(request, target, nullptr)) WdfRequestComplete(request, WdfRequestGetStatus(request));
}

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    // As a filter, request types this driver has no handler for pass down to the lower driver.
    WdfFdoInitSetFilter(init);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoInternalDeviceControl = &internalControl;
    WDFQUEUE queue;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    // devicesAdded counts only devices whose queue was created.
    if (NT_SUCCESS(status)) {
        std::lock_guard lk(filterRecord().mutex);
        ++filterRecord().devicesAdded;
    }
    return status;
}

}  // namespace

NTSTATUS passthroughFilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &deviceAdd);
    return WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

}  // namespace ht
