/*
 * Turns the display module's store results into words for a person. A fixed table maps each result
 * code to a phrase. decodeModuleStore walks a store image read back from the module, one entry at
 * a time, into a ModuleStoreView that holds the entries, the point where the walk ended and, when
 * it stopped early, the reason.
 */
#include "tools/lab/module_results.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "kx7bulk/module/module_store_records.h"

namespace lab {
namespace {

using namespace kx7bulk::nvds;

// A header whose four bytes all hold this value marks the free space and ends the walk.
constexpr UCHAR kFill = 0xFF;
constexpr ULONG kEntriesOffset = 4;
constexpr ULONG kHeaderBytes = 4;
// Stored lengths are rounded up to a multiple of this, so each entry's data takes 4, 8, 12, ...
// bytes.
constexpr ULONG kGranule = 4;

const std::map<ULONG, const char*>& meanings() {
    static const std::map<ULONG, const char*> table = {
        {kResultSuccess, "success"},
        {kResultNoMemory, "a buffer could not be allocated"},
        {kResultNoModule, "no module attached"},
        {kResultBadLength, "a buffer too small or a length out of range"},
        {kResultCannotPlace, "no room for the entry or the tail (or no store geometry)"},
        {kResultDeviceGone, "the device went away"},
        {kResultReadWrongLength, "a read answer had the wrong length"},
        {kResultWritePositionFailed, "the write's start position command failed"},
        {kResultDoesNotFit, "the data does not fit"},
        {kResultTagAbsent, "the tag is not in the store"},
        {kResultNoTail, "the store has no tail position"},
        {kResultConnectFailed, "connecting to the module failed"},
        {kResultPrepareWriteFailed, "the write preparation command failed"},
        {kResultErasePositionFailed, "the erase's start position command failed"},
        {kResultEraseFailed, "the erase command failed"},
        {kResultWriteFailed, "a write command failed, or the store was written short"},
        {kResultReadFailed, "a read command failed"},
        {kResultImageInvalid, "the store image is not valid"},
        {kResultNewImageInvalid, "the new store image would not be valid"},
        {kResultReadPositionFailed, "the read's start position command failed"},
        {kResultLinkUnknown, "the module's link is unknown and detection failed"},
        {kResultNoModuleBehindBridge, "the bridge reports no module"},
    };
    return table;
}

}  // namespace

std::string moduleResultMeaning(ULONG result) {
    const auto found = meanings().find(result);
    return found == meanings().end() ? "unknown result code" : found->second;
}

ModuleStoreView decodeModuleStore(std::span<const UCHAR> image) {
    ModuleStoreView view;
    std::size_t position = kEntriesOffset;
    // Only a header that lies wholly inside the image is read; one to three trailing bytes end the
    // walk, and the tail stays at their start.
    while (position + kHeaderBytes <= image.size()) {
        const auto header = image.subspan(position, kHeaderBytes);
        if (std::all_of(header.begin(), header.end(), [](UCHAR b) { return b == kFill; })) break;
        // The header is tag, kind, then the length as two little-endian bytes: 0x05 0x00 gives 5.
        const ULONG stored = ULONG(header[2]) | ULONG(header[3]) << 8;
        if (stored == 0) {
            view.damage = fmt::format("the entry at {} has length 0", position);
            break;
        }
        // A length of 5 rounds to 8, so an entry at 4 holding 5 bytes puts the next header at 4 +
        // 4 + 8 = 16.
        const std::size_t rounded = (stored + kGranule - 1) / kGranule * kGranule;
        const std::size_t dataStart = position + kHeaderBytes;
        ModuleStoreEntryView entry{ULONG(position), header[0], header[1], stored, {}};
        // The loop condition keeps a whole header inside the image, so dataStart never passes its
        // size and this subtraction cannot wrap; the copy stops at the image end.
        const std::size_t inside = std::min<std::size_t>(stored, image.size() - dataStart);
        entry.data.assign(image.begin() + std::ptrdiff_t(dataStart),
                          image.begin() + std::ptrdiff_t(dataStart + inside));
        view.entries.push_back(std::move(entry));
        // The entry is pushed with its partial data before the damage is noted, so the view still
        // shows what was found.
        if (rounded > image.size() - dataStart) {
            view.damage = fmt::format("the entry at {} (tag {}, {} bytes) runs past the image end", position,
                                      header[0], stored);
            position = image.size();
            break;
        }
        position = dataStart + rounded;
    }
    // An image shorter than four bytes never enters the loop, and its tail is its size.
    view.tail = ULONG(std::min(position, image.size()));
    return view;
}

}  // namespace lab
