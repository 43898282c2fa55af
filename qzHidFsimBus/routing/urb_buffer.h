// The data buffer of a transfer URB as a system address: its transfer
// buffer, or its MDL's pages (mapped when they are not yet). On failure the
// URB's status says why and the answer is null.
#pragma once

#include "platform/usb/urb.h"

namespace fsimbus {

// USBD_STATUS_INVALID_PARAMETER without a buffer or with an MDL shorter
// than the transfer length; USBD_STATUS_INSUFFICIENT_RESOURCES when the
// pages cannot be mapped.
PVOID GetBulkOrInterruptUrbBufferHelper(PURB urb);
// The same for any request with a transfer buffer, MDL and length.
PVOID MapTransferBuffer(_URB_HEADER& header, PVOID buffer, PMDL mdl, ULONG length);

}  // namespace fsimbus
