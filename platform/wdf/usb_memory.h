// Where the data of a USB transfer is, from the framework's memory
// descriptors: a plain buffer, an MDL, or a memory object with an offset.
#pragma once

#include "platform/wdf/io_target.h"

namespace wdf::usbdetail {

struct TransferBuffer {
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    ULONG length = 0;
};

// STATUS_INVALID_PARAMETER for an offset or length outside a memory object,
// STATUS_INSUFFICIENT_RESOURCES for an MDL that cannot be mapped. A null
// descriptor is no data.
NTSTATUS resolve(const WDF_MEMORY_DESCRIPTOR* descriptor, TransferBuffer& out);
// A memory object and its offset record (null: the whole buffer).
NTSTATUS resolve(WDFMEMORY memory, const WDFMEMORY_OFFSET* offset, TransferBuffer& out);

}  // namespace wdf::usbdetail
