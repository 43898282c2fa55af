// The three bulk buffers of the module's exchanges, taken together and
// given back together.
#include "kx7bulk/module/module_link.h"
#include "kx7bulk/transport/bulk_buffers.h"

namespace kx7bulk {

ModuleBuffers::ModuleBuffers(WDFDEVICE device) : device_(device), status_(STATUS_SUCCESS) {
    PUCHAR* slots[] = {&buffers_.frame, &buffers_.answer, &buffers_.pattern};
    for (PUCHAR* slot : slots) {
        status_ = AllocateBulkBuffer(device_, slot);
        if (!NT_SUCCESS(status_)) {
            *slot = nullptr;
            break;
        }
    }
    if (!NT_SUCCESS(status_)) {
        // What was taken goes back at once: the buffers are all or nothing.
        for (PUCHAR* slot : slots) {
            FreeBulkBuffer(device_, *slot);
            *slot = nullptr;
        }
        return;
    }
    buffers_.size = FdoGetData(device_)->bulkBufferSize;
}

ModuleBuffers::~ModuleBuffers() {
    FreeBulkBuffer(device_, buffers_.frame);
    FreeBulkBuffer(device_, buffers_.answer);
    FreeBulkBuffer(device_, buffers_.pattern);
}

}  // namespace kx7bulk
