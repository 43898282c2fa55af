// Store images for the module's data store tests: entries laid one after
// the other from offset 4, data padded with 0xFF to a multiple of 4, and
// 0xFF free space to the end (a 4096-byte store).
#pragma once

#include <cstddef>
#include <vector>

#include "platform/core/types.h"

namespace nvds_images {

inline constexpr std::size_t kStoreBytes = 4096;
inline constexpr UCHAR kFill = 0xFF;

struct Entry {
    UCHAR tag;
    std::vector<UCHAR> data;
    UCHAR kind = 1;
};

inline std::size_t Rounded(std::size_t length) { return (length + 3) / 4 * 4; }

inline std::vector<UCHAR> Build(const std::vector<Entry>& entries, std::size_t size = kStoreBytes) {
    std::vector<UCHAR> image(size, kFill);
    image[0] = 0x4E;
    image[1] = 0x56;
    image[2] = 0x44;
    image[3] = 0x53;
    std::size_t at = 4;
    for (const Entry& entry : entries) {
        image.at(at) = entry.tag;
        image.at(at + 1) = entry.kind;
        image.at(at + 2) = UCHAR(entry.data.size() & 0xFF);
        image.at(at + 3) = UCHAR(entry.data.size() >> 8);
        for (std::size_t i = 0; i < entry.data.size(); ++i) image.at(at + 4 + i) = entry.data[i];
        at += 4 + Rounded(entry.data.size());
    }
    return image;
}

inline std::size_t EndOf(const std::vector<Entry>& entries) {
    std::size_t at = 4;
    for (const Entry& entry : entries) at += 4 + Rounded(entry.data.size());
    return at;
}

inline std::vector<UCHAR> Bytes(std::size_t count, UCHAR first) {
    std::vector<UCHAR> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = UCHAR(first + i);
    return bytes;
}

// Tags 1 to 5 and 11 to 19 (what a valid image needs), tag 7 with 8 bytes
// between them, tag 100 (the firmware version) and tag 1 holding a
// six-byte device address.
inline std::vector<Entry> ValidEntries() {
    std::vector<Entry> entries;
    entries.push_back({1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}});
    for (UCHAR tag : {2, 3, 4, 5}) entries.push_back({tag, Bytes(tag, UCHAR(tag * 16))});
    entries.push_back({7, Bytes(8, 0x70)});
    for (UCHAR tag = 11; tag <= 19; ++tag) entries.push_back({tag, Bytes(tag % 6 + 1, tag)});
    entries.push_back({100, {0x34, 0x12, 0xAB, 0xCD}});
    return entries;
}

// The entries with a last one of tag 50 (0x5A bytes) that makes them end
// at `end` (a multiple of 4 at least 8 past the entries' end).
inline std::vector<Entry> FilledTo(std::vector<Entry> entries, std::size_t end) {
    const std::size_t at = EndOf(entries);
    entries.push_back({50, std::vector<UCHAR>(end - at - 4, 0x5A)});
    return entries;
}

}  // namespace nvds_images
