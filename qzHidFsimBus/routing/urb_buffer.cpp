/*
 * Turns a transfer URB's data into a system address: the buffer pointer when one is given, else
 * the MDL's pages, checked against the length and mapped no-execute only when no mapping exists.
 * Failures set the header status and yield null.
 */
#include "qzHidFsimBus/routing/urb_buffer.h"

#include "platform/kernel/mdl.h"

namespace fsimbus {

PVOID MapTransferBuffer(_URB_HEADER& header, PVOID buffer, PMDL mdl, ULONG length) {
    if (buffer != nullptr) return buffer;
    if (mdl == nullptr || MmGetMdlByteCount(mdl) < length) {
        header.Status = USBD_STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    // An existing system address is reused only when a flag says the pages are mapped or nonpaged
    // and the address is set.
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0 && mdl->MappedSystemVa != nullptr) {
        return mdl->MappedSystemVa;
    }
    PVOID mapped = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
    if (mapped == nullptr) header.Status = USBD_STATUS_INSUFFICIENT_RESOURCES;
    return mapped;
}

PVOID GetBulkOrInterruptUrbBufferHelper(PURB urb) {
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    return MapTransferBuffer(transfer.Hdr, transfer.TransferBuffer, transfer.TransferBufferMDL,
                             transfer.TransferBufferLength);
}

}  // namespace fsimbus
