// One packet cut into the children's input reports.
#include <cstring>

#include "platform/kernel/interlocked.h"
#include "platform/kernel/irp.h"
#include "platform/wdf/child_list.h"
#include "platform/wdf/request.h"
#include "qzHidFsimBus/children/child_context.h"
#include "qzHidFsimBus/children/child_descriptors.h"
#include "qzHidFsimBus/routing/input_routing.h"
#include "qzHidFsimBus/routing/urb_buffer.h"

namespace fsimbus {
namespace {

constexpr UCHAR kInputReportId = 0x01;
constexpr USBD_STATUS kUsbdDataOverrun = LONG(0xC0000008);

// A failed transfer reports zero bytes in the URB and in the request's information; with a null
// URB, the request is still completed.
void failTransfer(WDFREQUEST request, PURB urb, NTSTATUS status, USBD_STATUS usbd) {
    if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
    WdfRequestCompleteWithInformation(request, status, 0);
}

// The child's oldest waiting transfer gets this packet's report.
void deliverToChild(PFDO_DATA fdo, PDO_DEVICE_DATA* child, const UCHAR* packet, ULONG packetLength, ULONG received) {
    // The child's type picks its layout: where its slice starts in the packet, the report length,
    // and the least packet length that covers the slice.
    const ChildUnitLayout* layout = FindChildUnitLayout(child->childType);
    // Bytes the device did not send are no report: the transfer waits for
    // the next packet, as if this one had found it missing.
    if (layout == nullptr || received < layout->minimumPacketLength) {
        // Nothing has been retrieved yet, so the child's waiting transfer stays queued for the
        // next packet.
        InterlockedIncrement(&fdo->statistics.missedChildReports);
        return;
    }
    WDFREQUEST request = nullptr;
    // Each packet serves only the oldest request in the child's queue; a missing or empty queue
    // counts as a missed report.
    if (child->pendingReports == nullptr || !NT_SUCCESS(WdfIoQueueRetrieveNextRequest(child->pendingReports, &request))) {
        InterlockedIncrement(&fdo->statistics.missedChildReports);
        return;
    }
    PIRP irp = WdfRequestWdmGetIrp(request);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Any other kind of request in the queue is completed with STATUS_INVALID_PARAMETER and
    // counted, and it uses up this packet's turn for the child.
    if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        InterlockedIncrement(&fdo->statistics.foreignPendingRequests);
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    // A URB of another function fails with both the NTSTATUS and a USBD status set in the URB.
    if (urb == nullptr || urb->UrbHeader.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        if (urb != nullptr) failTransfer(request, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        else WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    auto* buffer = static_cast<UCHAR*>(GetBulkOrInterruptUrbBufferHelper(urb));
    if (buffer == nullptr) {
        failTransfer(request, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    // A buffer too small for the report, or a packet shorter than the layout needs, fails the
    // transfer with kUsbdDataOverrun.
    if (transfer.TransferBufferLength < layout->reportLength || packetLength < layout->minimumPacketLength) {
        failTransfer(request, urb, STATUS_UNSUCCESSFUL, kUsbdDataOverrun);
        return;
    }
    // The report is ID 1 followed by reportLength - 1 packet bytes; for example, reportLength 9
    // and packetOffset 4 copy packet[4..11] into buffer[1..8] and set the length to 9.
    buffer[0] = kInputReportId;
    std::memcpy(buffer + 1, packet + layout->packetOffset, layout->reportLength - 1);
    transfer.TransferBufferLength = layout->reportLength;
    transfer.Hdr.Status = USBD_STATUS_SUCCESS;
    // The byte count travels in the URB's TransferBufferLength; the request's information stays 0.
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}

}  // namespace

NTSTATUS VardenAndCorvelParentDataAvailableVirtualHidChildrenDynamic(PFDO_DATA fdo, const UCHAR* packet,
                                                                     ULONG packetLength, ULONG received) {
    if (packet == nullptr) return STATUS_UNSUCCESSFUL;
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(fdo->device);
    WDF_CHILD_LIST_ITERATOR iterator;
    // Only present children are visited, and each gets at most one report per packet.
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrievePresentChildren);
    WdfChildListBeginIteration(list, &iterator);
    NTSTATUS status = STATUS_SUCCESS;
    for (;;) {
        WDFDEVICE device = nullptr;
        WDF_CHILD_RETRIEVE_INFO info;
        WDF_CHILD_RETRIEVE_INFO_INIT(&info, nullptr);
        status = WdfChildListRetrieveNextDevice(list, &iterator, &device, &info);
        // STATUS_NO_MORE_ENTRIES is not an NT_SUCCESS value, so both the normal end and any error
        // leave here; the return below maps the normal end to success and passes other errors on.
        if (!NT_SUCCESS(status) || status == STATUS_NO_MORE_ENTRIES) break;
        // A child whose device could not be retrieved is skipped without counting a missed report.
        if (info.Status != WdfChildListRetrieveDeviceSuccess || device == nullptr) continue;
        deliverToChild(fdo, PdoGetData(device), packet, packetLength, received);
    }
    WdfChildListEndIteration(list, &iterator);
    return status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : status;
}

}  // namespace fsimbus
