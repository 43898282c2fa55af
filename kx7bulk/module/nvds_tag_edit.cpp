/*
 * Builds the image written back for one tagged edit from the image read, and never changes the
 * read image. Each edit first finds the entry and the tail in the read image, then fills newImage
 * in full. PlaceTaggedEntry copies the read image and patches or shifts the bytes from the entry
 * onward. RemoveTaggedEntry starts from all fillByte and copies the bytes on either side of the
 * removed entry. CopyTaggedEntry only reads.
 */
#include "kx7bulk/module/nvds_tag_edit.h"

#include <cstring>

#include "kx7bulk/module/module_store_records.h"

namespace kx7bulk::nvds {
namespace {

// The stored length is little-endian in bytes 2 and 3: 0x0123 is written as 0x23 and then 0x01.
void WriteEntryHeader(PUCHAR at, UCHAR tag, UCHAR kind, ULONG storedLength) {
    at[0] = tag;
    at[1] = kind;
    at[2] = UCHAR(storedLength & 0xFF);
    at[3] = UCHAR(storedLength >> 8 & 0xFF);
}

}  // namespace

ULONG PlaceTaggedEntry(const UCHAR* readImage, ULONG length, const STORE_FORMAT& format, UCHAR tag, ULONG storedLength,
                       const UCHAR* padded, PUCHAR newImage) {
    if (tag == format.fillByte) return kResultBadLength;
    const ULONG rounded = GetRoundedValidTagDataLen(storedLength, format.tagGranule);
    // A stored length of 0 rounds to 0 and would end every later walk. Above 0xFFFF the length
    // cannot fit the 16-bit header field.
    if (rounded == 0 || storedLength > 0xFFFF) return kResultCannotPlace;
    TAG_ENTRY entry{};
    const bool present = IsTaggedDataPresent(readImage, length, format, tag, &entry);
    ULONG tail = 0;
    bool full = false;
    if (!AcquireNVDSTagDataTailPtr(readImage, length, format, &tail, &full)) return kResultCannotPlace;
    // Every later path edits this full copy, so any byte it does not touch keeps the read image's
    // value.
    std::memcpy(newImage, readImage, length);

    if (!present) {
        // tail > length is tested first so that length - tail cannot wrap. With length 1024 and
        // tail 1000, a rounded length of 20 fits exactly, since 4 + 20 = 24.
        if (full || tail > length || kEntryHeaderBytes + rounded > length - tail) return kResultDoesNotFit;
        WriteEntryHeader(newImage + tail, tag, kInsertedEntryKind, storedLength);
        std::memcpy(newImage + tail + kEntryHeaderBytes, padded, rounded);
        return kResultSuccess;
    }
    if (!EntryInside(entry, length)) return kResultImageInvalid;
    const ULONG dataAt = entry.position + kEntryHeaderBytes;
    const ULONG restAt = dataAt + entry.roundedLength;  // the bytes after the old entry, up to the image end
    // EntryInside has proved that restAt <= length, so this subtraction cannot wrap.
    const ULONG restLength = length - restAt;
    // Equal stored lengths give equal rounded lengths under the same granule, so the header stays
    // as it is and only the data is replaced.
    if (storedLength == entry.storedLength) {
        std::memcpy(newImage + dataAt, padded, rounded);
        return kResultSuccess;
    }
    if (storedLength > entry.storedLength) {
        // The rounded lengths can still be equal. With granule 4, stored lengths 5 and 6 both
        // round to 8, so growth is 0 and the move is a plain copy.
        const ULONG growth = rounded - entry.roundedLength;
        if (full || tail > length || growth > length - tail || growth > restLength) return kResultDoesNotFit;
        newImage[entry.position + 2] = UCHAR(storedLength & 0xFF);
        newImage[entry.position + 3] = UCHAR(storedLength >> 8 & 0xFF);
        std::memcpy(newImage + dataAt, padded, rounded);
        // The rest moves forward by growth and its last growth bytes fall off the end. The check
        // against length - tail keeps those bytes within the free space.
        std::memcpy(newImage + dataAt + rounded, readImage + restAt, restLength - growth);
        return kResultSuccess;
    }
    // A smaller stored length never rounds to more, so shrink is 0 or more. The rest then moves
    // back by that many bytes.
    const ULONG shrink = entry.roundedLength - rounded;
    newImage[entry.position + 2] = UCHAR(storedLength & 0xFF);
    newImage[entry.position + 3] = UCHAR(storedLength >> 8 & 0xFF);
    std::memcpy(newImage + dataAt, padded, rounded);
    std::memcpy(newImage + dataAt + rounded, readImage + restAt, restLength);
    // The freed bytes at the end are free space, even in a full store where
    // the read image held the old last entry's bytes there.
    std::memset(newImage + length - shrink, format.fillByte, shrink);
    return kResultSuccess;
}

ULONG CopyTaggedEntry(const UCHAR* image, ULONG length, const STORE_FORMAT& format, UCHAR tag, PUCHAR destination,
                      ULONG destinationSize, PULONG roundedLength, PULONG storedLength) {
    *roundedLength = 0;
    *storedLength = 0;
    TAG_ENTRY entry{};
    if (!IsTaggedDataPresent(image, length, format, tag, &entry)) return kResultTagAbsent;
    // A size query skips the copy and the EntryInside check with it. The lengths are then reported
    // for whatever entry the walk found.
    if (destinationSize != 0) {
        if (destinationSize < entry.roundedLength || !EntryInside(entry, length)) return kResultDoesNotFit;
        std::memcpy(destination, image + entry.position + kEntryHeaderBytes, entry.roundedLength);
    }
    *roundedLength = entry.roundedLength;
    *storedLength = entry.storedLength;
    return kResultSuccess;
}

ULONG RemoveTaggedEntry(const UCHAR* readImage, ULONG length, const STORE_FORMAT& format, UCHAR tag, PUCHAR newImage,
                        PULONG erasedLength) {
    *erasedLength = 0;
    if (tag == format.fillByte) return kResultBadLength;
    // Filling newImage first leaves fillByte after the moved rest. Example: length 100 and a 4 + 8
    // byte entry at 10. The 78 bytes of the rest land at 10, and bytes 88 to 99 stay fillByte.
    std::memset(newImage, format.fillByte, length);
    TAG_ENTRY entry{};
    if (!IsTaggedDataPresent(readImage, length, format, tag, &entry)) return kResultTagAbsent;
    ULONG tail = 0;
    bool full = false;
    // Only whether the image has a tail matters here; the tail's position takes no part in the
    // copy.
    if (!AcquireNVDSTagDataTailPtr(readImage, length, format, &tail, &full)) return kResultNoTail;
    if (!EntryInside(entry, length)) return kResultImageInvalid;
    const ULONG restAt = entry.position + kEntryHeaderBytes + entry.roundedLength;
    std::memcpy(newImage, readImage, entry.position);
    std::memcpy(newImage + entry.position, readImage + restAt, length - restAt);
    *erasedLength = entry.storedLength;
    return kResultSuccess;
}

}  // namespace kx7bulk::nvds
