#include "kx7bulk/module/nvds_image.h"

namespace kx7bulk::nvds {
namespace {

// The tags a valid image holds.
constexpr UCHAR kRequiredTags[] = {1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19};

enum class WalkEnd {
    kFreeSpace,   // a header of four fillBytes
    kImageEnd,    // the last entry ends exactly at the image end (or fewer than 4 bytes remain)
    kZeroLength,  // an entry with stored length 0
    kOverrun,     // an entry runs past the image end
    kVisitor,     // the visitor found what it looked for
};

struct WALK_STATE {
    ULONG position;  // of the entry the walk stopped at, or the image end
    WalkEnd end;
};

TAG_ENTRY EntryAt(const UCHAR* image, ULONG position, const STORE_FORMAT& format) {
    const ULONG stored = ULONG(image[position + 2]) | ULONG(image[position + 3]) << 8;
    return {position, stored, GetRoundedValidTagDataLen(stored, format.tagGranule)};
}

bool IsFreeSpaceHeader(const UCHAR* image, ULONG position, UCHAR fillByte) {
    for (ULONG i = 0; i < kEntryHeaderBytes; ++i) {
        if (image[position + i] != fillByte) return false;
    }
    return true;
}

// Walks the entries from offset 4; `visit` sees each whole entry and stops
// the walk by returning true.
template <typename Visit>
WALK_STATE WalkEntries(const UCHAR* image, ULONG length, const STORE_FORMAT& format, Visit visit) {
    ULONG position = kEntriesOffset;
    while (position < length && length - position >= kEntryHeaderBytes) {
        if (IsFreeSpaceHeader(image, position, format.fillByte)) return {position, WalkEnd::kFreeSpace};
        const TAG_ENTRY entry = EntryAt(image, position, format);
        if (entry.roundedLength == 0) return {position, WalkEnd::kZeroLength};
        if (visit(entry)) return {position, WalkEnd::kVisitor};
        if (!EntryInside(entry, length)) return {length, WalkEnd::kOverrun};
        position += kEntryHeaderBytes + entry.roundedLength;
    }
    return {position < length ? position : length, WalkEnd::kImageEnd};
}

}  // namespace

ULONG GetRoundedValidTagDataLen(ULONG storedLength, ULONG tagGranule) {
    const ULONG granule = tagGranule == 0 ? 1 : tagGranule;
    const ULONG remainder = storedLength % granule;
    return remainder == 0 ? storedLength : storedLength + (granule - remainder);
}

bool IsTaggedDataPresent(const UCHAR* image, ULONG length, const STORE_FORMAT& format, UCHAR tag, TAG_ENTRY* entry) {
    if (image == nullptr) return false;
    bool found = false;
    WalkEntries(image, length, format, [&](const TAG_ENTRY& candidate) {
        if (image[candidate.position] != tag) return false;
        if (entry != nullptr) *entry = candidate;
        found = true;
        return true;
    });
    return found;
}

bool AcquireNVDSTagDataTailPtr(const UCHAR* image, ULONG length, const STORE_FORMAT& format, ULONG* tailPosition,
                               bool* full) {
    *tailPosition = 0;
    *full = false;
    if (image == nullptr || length <= kEntriesOffset) return false;
    bool anyData = false;
    for (ULONG i = 1; i < length && !anyData; ++i) anyData = image[i] != format.fillByte;
    if (!anyData) return false;
    *full = image[length - 1] != format.fillByte;
    *tailPosition = WalkEntries(image, length, format, [](const TAG_ENTRY&) { return false; }).position;
    return true;
}

bool IsNVDSSpaceValid(PUCHAR image, ULONG length, const STORE_FORMAT& format) {
    ULONG tail = 0;
    bool full = false;
    if (!AcquireNVDSTagDataTailPtr(image, length, format, &tail, &full)) return false;
    for (UCHAR tag : kRequiredTags) {
        if (!IsTaggedDataPresent(image, length, format, tag, nullptr)) return false;
    }
    const WALK_STATE walk = WalkEntries(image, length, format, [](const TAG_ENTRY&) { return false; });
    if (walk.end == WalkEnd::kZeroLength || walk.end == WalkEnd::kOverrun) return false;
    // Everything after the last entry is free space, whatever the last byte
    // says: a stray byte there would otherwise be read as an entry header.
    for (ULONG i = walk.position; i < length; ++i) image[i] = format.fillByte;
    return true;
}

}  // namespace kx7bulk::nvds
