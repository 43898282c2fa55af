// The device side of the sector storage: a write announced by vendor
// request 0x0E and its data sent as one bulk OUT transfer, a read asked for
// by vendor request 0x0F, each sent asynchronously; their completion
// routines move the current write or read on, but only while its token and
// stage still match the attempt that sent them, so a late completion of an
// abandoned attempt changes nothing. Also the direct block write's
// synchronous form.
#include <cstring>

#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/sector/sector_internal.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"
#include "platform/usb/urb.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/usb_device.h"

namespace kx7bulk {

using namespace sector;

namespace sector {

namespace {

enum class OperationKind { WriteAddress, WriteData, ReadAddress };

// One asynchronous operation: what its completion needs, the URB and the
// bytes it carries.
struct SECTOR_OPERATION {
    ListLink link;  // on the storage's list while in flight
    PFDO_DATA fdo;
    OperationKind kind;
    BOOLEAN cancelAsked;  // by a stop, under the operations lock
    ULONG token;
    WDFREQUEST request;
    PUCHAR data;  // the write's copy (pool), owned here
    ULONG length;
    UCHAR answer[kAnnounceAnswerBytes];
    URB urb;
};

inline constexpr ULONG kNoOverride = 0xDEADDEAD;
inline constexpr ULONG kDirectWriteTimeoutMs = 500;
inline constexpr ULONG kDirectWaitStepMs = 10;

USHORT overridden(ULONG parameter, ULONG value) { return USHORT(parameter != kNoOverride ? parameter : value); }

void freeOperation(SECTOR_OPERATION* op) {
    if (op->data != nullptr) ExFreePoolWithTag(op->data, kSectorAsyncTag);
    ExFreePoolWithTag(op, kSectorAsyncTag);
}

// Off the in-flight list, its request deleted and freed; the request goes
// only once a stop can no longer find it on the list. The count goes down
// last, since the last one out lets a stop go on and the device's memory
// may go with it.
void retire(SECTOR_OPERATION* op) {
    SECTOR_STORAGE& s = storageOf(op->fdo);
    {
        QueuedLockHold hold(&s.operationsLock);
        ListRemove(&op->link);
    }
    WdfObjectDelete(op->request);
    freeOperation(op);
    InterlockedDecrement(&s.operationCount);
}

void writeCompleted(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);
void readCompleted(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);

// Sends `op` (its URB filled in); every failure frees it.
NTSTATUS send(SECTOR_OPERATION* op) {
    PFDO_DATA fdo = op->fdo;
    if (fdo->usbDevice == nullptr || fdo->bulkInPipe == nullptr || fdo->bulkOutPipe == nullptr) {
        freeOperation(op);
        return STATUS_INVALID_DEVICE_STATE;
    }
    WDFIOTARGET target = WdfUsbTargetDeviceGetIoTarget(fdo->usbDevice);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = fdo->device;
    NTSTATUS status = WdfRequestCreate(&attributes, target, &op->request);
    if (!NT_SUCCESS(status)) {
        freeOperation(op);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = op->request;
    WDFMEMORY urbMemory = nullptr;
    status = WdfMemoryCreatePreallocated(&attributes, &op->urb, sizeof(op->urb), &urbMemory);
    if (NT_SUCCESS(status)) status = WdfUsbTargetDeviceFormatRequestForUrb(fdo->usbDevice, op->request, urbMemory, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(op->request);
        freeOperation(op);
        return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_INSUFFICIENT_RESOURCES;
    }
    WdfRequestSetCompletionRoutine(op->request, op->kind == OperationKind::ReadAddress ? &readCompleted : &writeCompleted,
                                   op);
    SECTOR_STORAGE& s = storageOf(fdo);
    {
        QueuedLockHold hold(&s.operationsLock);
        ListInsertTail(&s.operations, &op->link);
    }
    InterlockedIncrement(&s.operationCount);
    // From here the completion routine owns the operation, unless the
    // framework refuses the send.
    if (!WdfRequestSend(op->request, target, nullptr)) {
        status = WdfRequestGetStatus(op->request);
        if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
        retire(op);
        return status;
    }
    return STATUS_SUCCESS;
}

SECTOR_OPERATION* newOperation(PFDO_DATA fdo, OperationKind kind, ULONG token) {
    auto* op = static_cast<SECTOR_OPERATION*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SECTOR_OPERATION), kSectorAsyncTag));
    if (op == nullptr) return nullptr;
    std::memset(op, 0, sizeof(*op));
    ListInitialize(&op->link);
    op->fdo = fdo;
    op->kind = kind;
    op->token = token;
    return op;
}

void vendorUrb(SECTOR_OPERATION* op, UCHAR bRequest, bool in, USHORT wValue, USHORT wIndex) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& v = op->urb.UrbControlVendorClassRequest;
    v.Hdr.Length = sizeof(v);
    v.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    v.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
    v.TransferBuffer = in ? op->answer : nullptr;
    v.TransferBufferLength = in ? kAnnounceAnswerBytes : 0;
    v.Request = bRequest;
    v.Value = wValue;
    v.Index = wIndex;
}

// The write a completion acts on: the current one, still in `stage` of the
// attempt `token` sent.
SECTOR_WRITE* currentWriteIn(SECTOR_STORAGE& s, ULONG token, ULONG stage) {
    SECTOR_WRITE* write = s.currentWrite;
    return write != nullptr && write->token == token && write->stage == stage ? write : nullptr;
}

enum class WriteNext { Nothing, Finish, Requeue };

void writeCompleted(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    auto* op = static_cast<SECTOR_OPERATION*>(context);
    PFDO_DATA fdo = op->fdo;
    SECTOR_STORAGE& s = storageOf(fdo);
    const NTSTATUS status = params->IoStatus.Status;
    const ULONG transferred = op->kind == OperationKind::WriteAddress
                                  ? op->urb.UrbControlVendorClassRequest.TransferBufferLength
                                  : op->urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    SECTOR_WRITE* ended = nullptr;
    WriteNext next = WriteNext::Nothing;
    ULONG result = 0;
    {
        QueuedLockHold hold(&s.writeLock);
        if (op->kind == OperationKind::WriteAddress) {
            SECTOR_WRITE* write = currentWriteIn(s, op->token, kWriteAddressSent);
            if (write != nullptr) {
                if (NT_SUCCESS(status) && transferred == kAnnounceAnswerBytes) {
                    write->stage = kWriteDataToSend;
                } else if (RetryAllowed(fdo, &write->retries, true)) {
                    // The worker sends the address again.
                    write->stage = kWriteAddressToSend;
                } else {
                    s.currentWrite = nullptr;
                    ended = write;
                    next = WriteNext::Finish;
                    result = kResultWriteAddressFailed;
                }
            }
        } else {
            SECTOR_WRITE* write = currentWriteIn(s, op->token, kWriteDataSent);
            if (write != nullptr) {
                if (NT_SUCCESS(status) && transferred == write->length) {
                    // Sent whole: it waits for its acknowledgement on the
                    // pending list, and the next write may start.
                    write->transferred = transferred;
                    write->stage = kWriteAwaitingAck;
                    write->stepStart = NowMs();
                    write->stepTimeoutMs = kWriteAckTimeoutMs;
                    s.currentWrite = nullptr;
                    ListInsertTail(&s.pendingWrites, &write->link);
                    ++s.pendingCount;
                } else {
                    // A failed or short transfer: the write starts again
                    // whole (nothing of a partial transfer is kept).
                    s.currentWrite = nullptr;
                    ended = write;
                    if (RetryAllowed(fdo, &write->retries, true)) {
                        next = WriteNext::Requeue;
                    } else {
                        next = WriteNext::Finish;
                        result = NT_SUCCESS(status) ? kResultWriteShortTransfer : kResultWriteTransferFailed;
                        write->transferred = NT_SUCCESS(status) ? transferred : 0;
                    }
                }
            }
        }
        // Not owned: parked for its cancel routine.
        if (ended != nullptr && !OwnWrite(s, ended)) next = WriteNext::Nothing;
    }
    if (next == WriteNext::Finish) FinishWrite(fdo, ended, result);
    else if (next == WriteNext::Requeue) RequeueWrite(fdo, ended);
    WakeWorker(fdo);
    // Last: a stop waits for every operation to be retired, so nothing of
    // this one acts on a request after the worker's end.
    retire(op);
}

void readCompleted(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    auto* op = static_cast<SECTOR_OPERATION*>(context);
    PFDO_DATA fdo = op->fdo;
    SECTOR_STORAGE& s = storageOf(fdo);
    const NTSTATUS status = params->IoStatus.Status;
    SECTOR_READ* ended = nullptr;
    bool owned = true;
    {
        QueuedLockHold hold(&s.readLock);
        SECTOR_READ* read = s.currentRead;
        if (read != nullptr && read->token == op->token && read->stage == kReadAddressSent) {
            if (NT_SUCCESS(status)) {
                read->stage = kReadAddressAcknowledged;
                read->stepStart = NowMs();
                read->stepTimeoutMs = kReadDataTimeoutMs;
            } else if (RetryAllowed(fdo, &read->retries, false)) {
                read->stage = kReadAddressToSend;
                read->stepStart = NowMs();
                read->stepTimeoutMs = kReadAddressTimeoutMs;
            } else {
                s.currentRead = nullptr;
                ended = read;
                owned = OwnRead(s, read);
            }
        }
    }
    if (ended != nullptr && owned) FinishRead(fdo, ended, kResultReadStartFailed);
    WakeWorker(fdo);
    retire(op);
}

}  // namespace

NTSTATUS BulkFsDeviceSetBaseAddressForBulkWriteAsync(PFDO_DATA fdo, ULONG sectorNumber, ULONG length, ULONG token) {
    SECTOR_OPERATION* op = newOperation(fdo, OperationKind::WriteAddress, token);
    if (op == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    vendorUrb(op, kRequestAnnounceWrite, true, overridden(fdo->parameters.bulkFsDeviceWvalueOverride, length),
              overridden(fdo->parameters.bulkFsDeviceWindexOverride, sectorNumber));
    return send(op);
}

NTSTATUS SendBulkFsDeviceBufferAsync(PFDO_DATA fdo, ULONG token, PUCHAR copy, ULONG length) {
    SECTOR_OPERATION* op = newOperation(fdo, OperationKind::WriteData, token);
    if (op == nullptr) {
        ExFreePoolWithTag(copy, kSectorAsyncTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    op->data = copy;
    op->length = length;
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = op->urb.UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof(transfer);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = fdo->bulkOutHandle;
    transfer.TransferFlags = 0;  // host to device
    transfer.TransferBuffer = copy;
    transfer.TransferBufferLength = length;
    return send(op);
}

NTSTATUS BulkFsDeviceSetBaseAddressForReadAsync(PFDO_DATA fdo, ULONG sectorNumber, ULONG length, ULONG token) {
    SECTOR_OPERATION* op = newOperation(fdo, OperationKind::ReadAddress, token);
    if (op == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    vendorUrb(op, kRequestRead, false, overridden(fdo->parameters.bulkFsDeviceWvalueOverride, length),
              overridden(fdo->parameters.bulkFsDeviceWindexOverride, sectorNumber));
    return send(op);
}

void CancelAndWaitForDeviceOperations(PFDO_DATA fdo) {
    SECTOR_STORAGE& s = storageOf(fdo);
    // Cancelled outside the lock, a batch at a time until none is left
    // uncancelled (abandoned attempts the device never answers add up): a
    // cancel may complete the operation inline, and its completion takes
    // the lock.
    constexpr ULONG kBatch = 8;
    while (InterlockedCompareExchange(&s.operationCount, 0, 0) != 0) {
        WDFREQUEST requests[kBatch];
        ULONG n = 0;
        {
            QueuedLockHold hold(&s.operationsLock);
            for (ListLink* l = s.operations.next; l != &s.operations && n < kBatch; l = l->next) {
                auto* op = reinterpret_cast<SECTOR_OPERATION*>(l);
                if (op->cancelAsked) continue;
                op->cancelAsked = TRUE;
                WdfObjectReference(op->request);
                requests[n++] = op->request;
            }
        }
        for (ULONG i = 0; i < n; ++i) {
            (void)WdfRequestCancelSentRequest(requests[i]);
            WdfObjectDereference(requests[i]);
        }
        if (n != 0) continue;
        LARGE_INTEGER pause;
        pause.QuadPart = -LONGLONG(kDirectWaitStepMs) * 10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
}

bool DirectWriteHolds(SECTOR_STORAGE& s, ULONG sectorNumber, ULONGLONG now) {
    for (DIRECT_WRITE_SLOT& slot : s.direct) {
        if (!slot.used || slot.sector != sectorNumber) continue;
        if (!Expired(now, slot.since, kDirectWriteHoldMs)) return true;
        slot.used = FALSE;
    }
    return false;
}

void ReleaseDirectWrite(SECTOR_STORAGE& s, ULONG sectorNumber) {
    for (DIRECT_WRITE_SLOT& slot : s.direct)
        if (slot.used && slot.sector == sectorNumber) slot.used = FALSE;
}

}  // namespace sector

NTSTATUS BulkFsDeviceSetBaseAddressForBulkWrite(WDFDEVICE device, USHORT sectorNumber, USHORT length, PVOID answer) {
    PFDO_DATA fdo = FdoGetData(device);
    return FirmwareSendVendorRequest(device, kVendorDirectionIn, kRequestAnnounceWrite,
                                     overridden(fdo->parameters.bulkFsDeviceWvalueOverride, length),
                                     overridden(fdo->parameters.bulkFsDeviceWindexOverride, sectorNumber),
                                     kVendorTimeoutMs, answer, answer != nullptr ? kAnnounceAnswerBytes : 0);
}

NTSTATUS WriteDirectSector(WDFDEVICE device, ULONG sectorNumber, const UCHAR* data, ULONG length, PULONG sent) {
    PFDO_DATA fdo = FdoGetData(device);
    SECTOR_STORAGE& s = storageOf(fdo);
    *sent = 0;
    // Wait while the worker has this sector current or pending, then hold
    // it against the worker until its acknowledgement arrives: an
    // acknowledgement is matched by sector alone.
    ULONG slotIndex = kDirectWriteSlots;
    for (;;) {
        {
            QueuedLockHold hold(&s.writeLock);
            bool busy = false;
            if (s.currentWrite != nullptr && s.currentWrite->sector == sectorNumber) busy = true;
            for (ListLink* l = s.pendingWrites.next; !busy && l != &s.pendingWrites; l = l->next)
                busy = reinterpret_cast<SECTOR_WRITE*>(l)->sector == sectorNumber;
            const ULONGLONG now = NowMs();
            if (!busy && !DirectWriteHolds(s, sectorNumber, now)) {
                for (ULONG i = 0; i < kDirectWriteSlots; ++i) {
                    if (s.direct[i].used) continue;
                    s.direct[i].used = TRUE;
                    s.direct[i].sector = sectorNumber;
                    s.direct[i].since = now;
                    slotIndex = i;
                    break;
                }
            }
        }
        if (slotIndex != kDirectWriteSlots) break;
        LARGE_INTEGER pause;
        pause.QuadPart = -LONGLONG(kDirectWaitStepMs) * 10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    UCHAR answer[kAnnounceAnswerBytes] = {};
    NTSTATUS status = BulkFsDeviceSetBaseAddressForBulkWrite(device, USHORT(sectorNumber), USHORT(length), answer);
    if (NT_SUCCESS(status)) status = FirmwareSendBulk(device, data, length, kDirectWriteTimeoutMs, 1, sent);
    if (!NT_SUCCESS(status)) {
        // Nothing will be acknowledged: the sector is free again.
        QueuedLockHold hold(&s.writeLock);
        if (s.direct[slotIndex].used && s.direct[slotIndex].sector == sectorNumber) s.direct[slotIndex].used = FALSE;
    }
    return status;
}

}  // namespace kx7bulk
