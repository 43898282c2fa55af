// Scratch memory for one command on an I/O path (a copy of an answer, a
// frame being built, a captured packet being parsed): non-paged pool under
// the caller's tag, zeroed, and freed when the object goes out of scope, so
// every exit path gives it back. Pool rather than the C++ heap, so that the
// pool's fault injection and leak checks see it as they see every other
// allocation of the driver. A refused allocation leaves the object empty;
// the caller answers STATUS_INSUFFICIENT_RESOURCES.
#pragma once

#include <cstring>

#include "platform/core/types.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

// The tag of the commands' scratch buffers: a tag of their own, so that a
// fault injected into the driver's longer-lived "bulk" buffers (the reader's
// answer buffer, firmware files, memory images) still hits the buffer meant.
inline constexpr ULONG kCommandScratchTag = MakeTag("kxSc");

class ScratchBuffer {
public:
    ScratchBuffer(ULONG bytes, ULONG tag = kCommandScratchTag)
        : data_(static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, tag))),
          size_(data_ != nullptr ? bytes : 0),
          tag_(tag) {
        if (data_ != nullptr) std::memset(data_, 0, size_);
    }
    ~ScratchBuffer() {
        if (data_ != nullptr) ExFreePoolWithTag(data_, tag_);
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    bool allocated() const { return data_ != nullptr; }
    PUCHAR data() const { return data_; }
    ULONG size() const { return size_; }
    UCHAR& operator[](ULONG index) const { return data_[index]; }

private:
    PUCHAR data_;
    ULONG size_;
    ULONG tag_;
};

}  // namespace kx7bulk
