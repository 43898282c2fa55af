// The edits of one tagged entry, as pure functions from the image read from
// the module to the image written back (both the same length): replace,
// grow, shrink or insert the entry, or remove it. They return the module
// result code; on any code but success the new image is not to be used.
// No byte outside the two images is read or written, whatever the read
// image holds.
#pragma once

#include "kx7bulk/module/nvds_image.h"

namespace kx7bulk::nvds {

// `newImage` gets `readImage` with `tag`'s entry holding the stored length
// and the data `padded` (the data padded with fillByte to its rounded
// length). A present entry keeps its place: the entries after it move by
// the difference of the rounded lengths (bytes pushed off the end are free
// space; bytes freed at the end become fillByte). An absent tag gets a new
// entry of kind 6 at the tail.
//   kResultBadLength    the tag is fillByte (it would match the free space)
//   kResultCannotPlace  no tail, or a stored length of 0
//   kResultImageInvalid the present entry runs past the image end
//   kResultDoesNotFit   growing or inserting in a full store, or past its end
ULONG PlaceTaggedEntry(const UCHAR* readImage, ULONG length, const STORE_FORMAT& format, UCHAR tag, ULONG storedLength,
                       const UCHAR* padded, PUCHAR newImage);

// Copies `tag`'s data with its padding (the rounded length) into
// `destination`; a `destinationSize` of 0 only returns the lengths.
//   kResultTagAbsent    no entry carries the tag
//   kResultDoesNotFit   the destination is smaller than the rounded length,
//                       or the entry runs past the image end
ULONG CopyTaggedEntry(const UCHAR* image, ULONG length, const STORE_FORMAT& format, UCHAR tag, PUCHAR destination,
                      ULONG destinationSize, PULONG roundedLength, PULONG storedLength);

// `newImage` gets `readImage` without `tag`'s entry: the entries after it
// move back, and the bytes freed at the end are fillByte. `erasedLength`
// gets the entry's stored length.
//   kResultBadLength    the tag is fillByte
//   kResultTagAbsent    no entry carries the tag
//   kResultNoTail       the image has no tail
//   kResultImageInvalid the entry runs past the image end
ULONG RemoveTaggedEntry(const UCHAR* readImage, ULONG length, const STORE_FORMAT& format, UCHAR tag, PUCHAR newImage,
                        PULONG erasedLength);

}  // namespace kx7bulk::nvds
