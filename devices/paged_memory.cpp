/*
 * Maps page numbers to 4096-byte pages that are created by the first write touching them. Reads
 * never create pages; they fill unwritten ranges with the erased value instead.
 */
#include "devices/paged_memory.h"

#include <algorithm>
#include <cstring>

namespace devices {

void PagedMemory::write(ULONG address, std::span<const UCHAR> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ULONG at = ULONG(address + done);
        const ULONG offset = at % kPageBytes;
        // Both loops split at page boundaries. Writing 4 bytes at 0x0FFE puts 2 at the end of page
        // 0 and 2 at the start of page 1, and the ULONG conversion wraps past 0xFFFFFFFF to page
        // 0.
        const size_t chunk = std::min<size_t>(kPageBytes - offset, bytes.size() - done);
        auto& page = pages_[at / kPageBytes];
        if (!page) {
            page = std::make_unique<Page>();
            // A new page is filled with the erased value before the copy, so the bytes this write
            // does not reach read as erased.
            page->fill(erased_);
        }
        std::memcpy(page->data() + offset, bytes.data() + done, chunk);
        done += chunk;
    }
}

void PagedMemory::read(ULONG address, std::span<UCHAR> out) const {
    size_t done = 0;
    while (done < out.size()) {
        const ULONG at = ULONG(address + done);
        const ULONG offset = at % kPageBytes;
        const size_t chunk = std::min<size_t>(kPageBytes - offset, out.size() - done);
        auto page = pages_.find(at / kPageBytes);
        // A missing page is read as erased without being added to the map, which keeps read const.
        if (page == pages_.end())
            std::memset(out.data() + done, erased_, chunk);
        else
            std::memcpy(out.data() + done, page->second->data() + offset, chunk);
        done += chunk;
    }
}

std::vector<UCHAR> PagedMemory::read(ULONG address, size_t length) const {
    std::vector<UCHAR> bytes(length);
    read(address, bytes);
    return bytes;
}

}  // namespace devices
