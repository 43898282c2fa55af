// The display module's data store image as the bulk driver reads it from
// the module: the tag walk, the tail, the validity check (which repairs the
// free space in place). The first two bytes choose the store's fill byte and
// tag granule; the rest is the image, in a buffer of exactly its size.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "kx7bulk/module/nvds_image.h"

namespace nvds = kx7bulk::nvds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const nvds::STORE_FORMAT format{data[0], ULONG(data[1] & 0x3F)};
    std::vector<UCHAR> image(data + 2, data + size);
    const ULONG length = ULONG(image.size());

    for (UCHAR tag : {UCHAR(1), UCHAR(5), UCHAR(11), UCHAR(19), UCHAR(0xFF)}) {
        nvds::TAG_ENTRY entry{};
        if (nvds::IsTaggedDataPresent(image.data(), length, format, tag, &entry) &&
            entry.position < nvds::kEntriesOffset) {
            fuzz::finding("an entry found before the entries start");
        }
    }
    ULONG tail = 0;
    bool full = false;
    if (nvds::AcquireNVDSTagDataTailPtr(image.data(), length, format, &tail, &full) && tail > length) {
        fuzz::finding("the tail lies past the image");
    }
    if (nvds::IsNVDSSpaceValid(image.data(), length, format)) {
        // Valid: the free space from the tail on is all fill bytes now.
        ULONG validTail = 0;
        if (!nvds::AcquireNVDSTagDataTailPtr(image.data(), length, format, &validTail, &full)) {
            fuzz::finding("a valid store without a tail");
        }
        for (ULONG i = validTail; i < length; ++i) {
            if (image[i] != format.fillByte) fuzz::finding("a valid store's free space not repaired");
        }
    }
    return 0;
}
