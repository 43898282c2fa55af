/*
 * Turns the framework's memory descriptions into a buffer pointer, an optional MDL and a length
 * for a USB transfer. Each overload resets out first, so a failure leaves it empty.
 */
#include "platform/wdf/usb_memory.h"

#include "platform/kernel/mdl.h"
#include "platform/wdf/memory.h"

namespace wdf::usbdetail {

NTSTATUS resolve(WDFMEMORY memory, const WDFMEMORY_OFFSET* offset, TransferBuffer& out) {
    out = TransferBuffer{};
    if (memory == nullptr) return STATUS_INVALID_PARAMETER;
    std::size_t size = 0;
    auto* base = static_cast<UCHAR*>(WdfMemoryGetBuffer(memory, &size));
    std::size_t start = offset != nullptr ? offset->BufferOffset : 0;
    // A missing or zero BufferLength means the rest of the buffer: size 64 with offset 16 gives
    // 48. The min stops an offset past the end from underflowing here, so the check below can
    // reject it.
    std::size_t length = offset != nullptr && offset->BufferLength != 0 ? offset->BufferLength : size - std::min(start, size);
    // The length must fit TransferBuffer's 32-bit ULONG.
    if (start > size || length > size - start || length > 0xFFFFFFFFu) return STATUS_INVALID_PARAMETER;
    out.buffer = base + start;
    out.length = ULONG(length);
    return STATUS_SUCCESS;
}

NTSTATUS resolve(const WDF_MEMORY_DESCRIPTOR* descriptor, TransferBuffer& out) {
    out = TransferBuffer{};
    if (descriptor == nullptr) return STATUS_SUCCESS;
    switch (descriptor->Type) {
        case WdfMemoryDescriptorTypeBuffer:
            out.buffer = descriptor->u.BufferType.Buffer;
            out.length = descriptor->u.BufferType.Length;
            return STATUS_SUCCESS;
        case WdfMemoryDescriptorTypeMdl:
            out.mdl = descriptor->u.MdlType.Mdl;
            out.length = descriptor->u.MdlType.BufferLength;
            if (out.mdl == nullptr) return STATUS_INVALID_PARAMETER;
            // The MDL is mapped to a system address; the length comes from the descriptor, not
            // from the MDL.
            out.buffer = MmGetSystemAddressForMdlSafe(out.mdl, NormalPagePriority);
            return out.buffer == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
        case WdfMemoryDescriptorTypeHandle:
            return resolve(descriptor->u.HandleType.Memory, descriptor->u.HandleType.Offsets, out);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace wdf::usbdetail
