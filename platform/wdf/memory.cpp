/*
 * Implements framework memory objects over the machine's pool. WdfMemoryCreate maps the POOL_TYPE
 * to a pool kind, allocates with the driver's tag charged to the parent's pool owner, and records
 * whether the buffer is paged; WdfMemoryCreatePreallocated only wraps the caller's buffer.
 * Teardown clears the atomic buffer pointer and frees owned buffers, after which any buffer access
 * through the object is a verifier finding. Copies check their bounds first, then the IRQL when
 * the buffer is paged.
 */
#include "platform/wdf/memory.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"
#include "platform/wdf/parentage.h"

namespace wdf {
namespace {

struct PoolKindOf {
    km::PoolKind kind;
    bool cacheAligned;
};

// The no-execute and plain non-paged types map to the same kind. Any other pool type yields
// nullopt, which WdfMemoryCreate turns into STATUS_INVALID_PARAMETER.
std::optional<PoolKindOf> kindOf(POOL_TYPE type) {
    switch (type) {
        case NonPagedPool:
        case NonPagedPoolNx: return PoolKindOf{km::PoolKind::NonPaged, false};
        case NonPagedPoolCacheAligned:
        case NonPagedPoolNxCacheAligned: return PoolKindOf{km::PoolKind::NonPaged, true};
        case PagedPool: return PoolKindOf{km::PoolKind::Paged, false};
        case PagedPoolCacheAligned: return PoolKindOf{km::PoolKind::Paged, true};
    }
    return std::nullopt;
}

// A null handle is reported to the verifier with the name of the calling API.
Memory* checked(WDFMEMORY memory, const char* call) {
    if (memory == nullptr) km::verifier::fail(fmt::format("{} given a null memory object", call));
    return memory;
}

}  // namespace

Memory::Memory(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes, void* buffer, std::size_t size, ULONG tag,
               bool paged)
    : Object("memory", parent, attributes), buffer_(buffer), size_(size), tag_(tag), paged_(paged) {}

void* Memory::buffer(const char* call) const {
    // Null here means teardown has already taken the buffer.
    void* buffer = buffer_.load();
    if (buffer == nullptr) {
        km::verifier::fail(fmt::format("{} of memory object {}, which was deleted", call,
                                       static_cast<const void*>(this)));
    }
    return buffer;
}

void Memory::teardown() {
    // The exchange hands the pointer to one caller only, so the pool free runs at most once. A
    // zero tag marks a driver-owned buffer, which is left alone.
    void* buffer = buffer_.exchange(nullptr);
    if (buffer != nullptr && tag_ != 0) km::world().pool().free(buffer, tag_, "WdfObjectDelete of a memory object");
}

}  // namespace wdf

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, std::size_t BufferSize,
                         WDFMEMORY* Memory, PVOID* Buffer) {
    // Allocation is allowed up to DISPATCH_LEVEL.
    km::verifier::requireAtMost(DISPATCH_LEVEL, "WdfMemoryCreate");
    if (Memory == nullptr) return STATUS_INVALID_PARAMETER;
    *Memory = nullptr;
    if (Buffer != nullptr) *Buffer = nullptr;
    auto kind = wdf::kindOf(PoolType);
    // Unknown pool types and zero sizes are both rejected before anything is allocated.
    if (!kind || BufferSize == 0) return STATUS_INVALID_PARAMETER;
    WDFOBJECT parent = wdf::parentFor(Attributes, "WdfMemoryCreate");

    km::PoolRequest request;
    request.kind = kind->kind;
    request.cacheAligned = kind->cacheAligned;
    request.size = BufferSize;
    // The chosen tag is kept in the object, so the free at teardown uses the same tag as the
    // allocation.
    request.tag = PoolTag != 0 ? PoolTag : wdf::defaultPoolTag(wdf::driverOf(parent));
    request.call = "WdfMemoryCreate";
    // poolOwner walks up the parent chain to the first object that supplies one.
    request.owner = parent->poolOwner();
    void* buffer = km::world().pool().allocate(request);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    *Memory = new wdf::Memory(parent, Attributes, buffer, BufferSize, request.tag,
                              kind->kind == km::PoolKind::Paged);
    if (Buffer != nullptr) *Buffer = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, std::size_t BufferSize,
                                     WDFMEMORY* Memory) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "WdfMemoryCreatePreallocated");
    if (Memory == nullptr) return STATUS_INVALID_PARAMETER;
    *Memory = nullptr;
    if (Buffer == nullptr || BufferSize == 0) return STATUS_INVALID_PARAMETER;
    WDFOBJECT parent = wdf::parentFor(Attributes, "WdfMemoryCreatePreallocated");
    // Whether the driver's buffer is pageable is the driver's business; the
    // pool knows when the buffer came from it.
    auto info = km::world().pool().lookup(Buffer);
    // A buffer the pool does not know counts as non-paged, so copies on it get no level check.
    bool paged = info && info->kind == km::PoolKind::Paged;
    *Memory = new wdf::Memory(parent, Attributes, Buffer, BufferSize, 0, paged);
    return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, std::size_t* BufferSize) {
    wdf::Memory* memory = wdf::checked(Memory, "WdfMemoryGetBuffer");
    // The address may be had at any level; touching paged memory is another matter.
    if (BufferSize != nullptr) *BufferSize = memory->size();
    return memory->buffer("WdfMemoryGetBuffer");
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, std::size_t SourceOffset, PVOID Buffer,
                               std::size_t NumBytesToCopyTo) {
    wdf::Memory* memory = wdf::checked(SourceMemory, "WdfMemoryCopyToBuffer");
    if (Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    const std::size_t size = memory->size();
    // The length test is written as a subtraction after the offset test, so large values cannot
    // wrap. Example: with size 16, offset 10 and count 8, 8 > 6 gives STATUS_BUFFER_TOO_SMALL;
    // offset 16 fails too, while a count of 6 at offset 10 succeeds.
    if (SourceOffset >= size || NumBytesToCopyTo > size - SourceOffset) return STATUS_BUFFER_TOO_SMALL;
    // Paged memory may be touched only where it could be paged in.
    if (memory->paged()) km::verifier::requireAtMost(APC_LEVEL, "WdfMemoryCopyToBuffer");
    auto* source = static_cast<const unsigned char*>(memory->buffer("WdfMemoryCopyToBuffer"));
    std::memcpy(Buffer, source + SourceOffset, NumBytesToCopyTo);
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, std::size_t DestinationOffset, PVOID Buffer,
                                 std::size_t NumBytesToCopyFrom) {
    wdf::Memory* memory = wdf::checked(DestinationMemory, "WdfMemoryCopyFromBuffer");
    if (Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    const std::size_t size = memory->size();
    // Unlike the source side, an offset at or past the end has its own status.
    if (DestinationOffset >= size) return STATUS_INVALID_BUFFER_SIZE;
    if (NumBytesToCopyFrom > size - DestinationOffset) return STATUS_BUFFER_TOO_SMALL;
    if (memory->paged()) km::verifier::requireAtMost(APC_LEVEL, "WdfMemoryCopyFromBuffer");
    auto* destination = static_cast<unsigned char*>(memory->buffer("WdfMemoryCopyFromBuffer"));
    std::memcpy(destination + DestinationOffset, Buffer, NumBytesToCopyFrom);
    return STATUS_SUCCESS;
}
