// The display module's data store image: tagged entries from offset 4 (tag,
// kind, 16-bit stored length, data padded with fillByte to the rounded
// length), then free space of fillByte to the end. These functions only
// look at the image they are given and never touch a byte outside it,
// whatever the image holds.
#pragma once

#include "platform/core/types.h"

namespace kx7bulk::nvds {

// What the device's module record says of its store's images.
struct STORE_FORMAT {
    UCHAR fillByte;
    ULONG tagGranule;  // entry data lengths are rounded up to a multiple of it (0 is taken as 1)
};

inline constexpr ULONG kEntriesOffset = 4;     // bytes 0 to 3 are a header nothing interprets
inline constexpr ULONG kEntryHeaderBytes = 4;  // tag, kind, stored length

// 0 stays 0 (and ends a walk); anything else rounds up to the granule.
// Computed in 32 bits: 0xFFFF rounds to 0x10000, never back to 0.
ULONG GetRoundedValidTagDataLen(ULONG storedLength, ULONG tagGranule);

// Where one entry is: its header's offset and its lengths.
struct TAG_ENTRY {
    ULONG position;
    ULONG storedLength;
    ULONG roundedLength;
};

// True when the entry lies whole inside an image of `length` bytes.
constexpr bool EntryInside(const TAG_ENTRY& entry, ULONG length) {
    return entry.position <= length && kEntryHeaderBytes <= length - entry.position &&
           entry.roundedLength <= length - entry.position - kEntryHeaderBytes;
}

// The first entry carrying `tag`, walking from offset 4 until an entry of
// stored length 0, a header of four fillBytes (the free space) or the image
// end. The entry found may run past the image end: callers that use its
// bytes check it with EntryInside.
bool IsTaggedDataPresent(const UCHAR* image, ULONG length, const STORE_FORMAT& format, UCHAR tag, TAG_ENTRY* entry);

// The tail: where the entry walk from offset 4 ends (a header of four
// fillBytes, or the image end). None when no byte after byte 0 differs from
// fillByte (an erased store). The store counts as full when its last byte
// is not fillByte.
bool AcquireNVDSTagDataTailPtr(const UCHAR* image, ULONG length, const STORE_FORMAT& format, ULONG* tailPosition,
                               bool* full);

// Valid when the image has a tail, holds tags 1 to 5 and 11 to 19, and
// every entry up to the tail has a non-zero stored length and lies inside
// the image. The free space from the tail to the end is then made all
// fillByte in `image` (a stray byte there is repaired, not refused).
bool IsNVDSSpaceValid(PUCHAR image, ULONG length, const STORE_FORMAT& format);

}  // namespace kx7bulk::nvds
