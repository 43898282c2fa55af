/*
 * Builds, frees and re-arms the reader's elements. Each element owns a pool buffer wrapped in a
 * memory object, a reusable IRP, and a bulk IN URB that ResetReaderElement rebuilds before every
 * send.
 */
#include "kx7bulk/reader/reader_element.h"

#include <cstring>

#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

// The header length the USB stack is told: the whole transfer request.
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 0x80);

READER_ELEMENT* AllocateWdmContReaderElem(PFDO_DATA fdo) {
    auto* element =
        static_cast<READER_ELEMENT*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(READER_ELEMENT), kReaderElementTag));
    if (element == nullptr) return nullptr;
    // Zeroing first lets FreeWdmContReaderElem tell which parts were made, so a partial failure
    // frees just those.
    std::memset(element, 0, sizeof *element);
    element->fdo = fdo;
    element->bufferLength = fdo->bulkInMaxPacket;
    element->buffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, element->bufferLength, kReaderBufferTag));
    if (element->buffer != nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = fdo->device;
        if (NT_SUCCESS(WdfMemoryCreatePreallocated(&attributes, element->buffer, element->bufferLength,
                                                   &element->memory))) {
            // One stack location more than the lower device needs, for the driver's own location
            // that SendOne fills before passing the IRP down.
            element->irp = IoAllocateIrp(CHAR(fdo->lowerDevice->StackSize + 1), FALSE);
        }
    }
    // The IRP is made only after the buffer and the memory object succeeded, so a null IRP covers
    // every failure.
    if (element->irp == nullptr) {
        FreeWdmContReaderElem(element);
        return nullptr;
    }
    ListInitialize(&element->link);
    ResetReaderElement(element);
    return element;
}

void FreeWdmContReaderElem(READER_ELEMENT* element) {
    if (element == nullptr) return;
    if (element->irp != nullptr) IoFreeIrp(element->irp);
    // The memory object is deleted before the buffer it wraps.
    if (element->memory != nullptr) WdfObjectDelete(element->memory);
    if (element->buffer != nullptr) ExFreePoolWithTag(element->buffer, kReaderBufferTag);
    ExFreePoolWithTag(element, kReaderElementTag);
}

void ResetReaderElement(READER_ELEMENT* element) {
    // Re-initialises the IRP for another send, with a failing initial status.
    IoReuseIrp(element->irp, STATUS_UNSUCCESSFUL);
    InterlockedExchange(&element->sendState, kElementIdle);
    element->sequence = reader::kNoSequence;
    element->heldInRing = FALSE;
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = element->urb.UrbBulkOrInterruptTransfer;
    std::memset(&element->urb, 0, sizeof element->urb);
    transfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = element->fdo->bulkInHandle;
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    // Restored to the full length, because a completion leaves the received byte count here.
    transfer.TransferBufferLength = element->bufferLength;
    transfer.TransferBuffer = element->buffer;
    std::memset(element->buffer, 0, element->bufferLength);
}

}  // namespace kx7bulk
