// Framework memory objects: a buffer with the object's life. WdfMemoryCreate
// takes the buffer from the machine's pool with the driver's tag (a zero tag
// means the driver's default, see parentage.h) and charges it to the pool
// owner of the object's parent: the driver's by default, a device's for an
// object under that device. The buffer is freed when the object is deleted
// (with its parent at the latest), so a device's memory objects are gone
// before the device's leak check. A reference taken on the object keeps the
// handle, not the buffer: asking a deleted object for its buffer is a
// verifier finding.
//
// WdfMemoryCreatePreallocated wraps a buffer the driver owns and never frees
// it. Copies check their bounds as the platform documents: an offset or a
// length that leaves the object's buffer gives STATUS_BUFFER_TOO_SMALL, except
// a destination offset past the end, which gives STATUS_INVALID_BUFFER_SIZE.
#pragma once

#include <atomic>

#include "platform/kernel/pool_api.h"
#include "platform/wdf/object.h"

namespace wdf {

class Memory : public Object {
public:
    // `tag` is the pool tag of an owned buffer (zero for a preallocated one).
    Memory(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes, void* buffer, std::size_t size, ULONG tag,
           bool paged);

    // The buffer; a verifier finding once the object was deleted.
    void* buffer(const char* call) const;
    std::size_t size() const { return size_; }
    bool paged() const { return paged_; }

protected:
    void teardown() override;

private:
    std::atomic<void*> buffer_;
    std::size_t size_;
    ULONG tag_;  // zero: the driver owns the buffer
    bool paged_;
};

}  // namespace wdf

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, std::size_t BufferSize,
                         WDFMEMORY* Memory, PVOID* Buffer);
NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, std::size_t BufferSize,
                                     WDFMEMORY* Memory);
PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, std::size_t* BufferSize);
NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, std::size_t SourceOffset, PVOID Buffer,
                               std::size_t NumBytesToCopyTo);
NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, std::size_t DestinationOffset, PVOID Buffer,
                                 std::size_t NumBytesToCopyFrom);
