// The display module's words for a person: what each module result code of
// the data store's operations means, and the store image read back decoded
// into its tagged entries.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/types.h"

namespace lab {

// "success", "the tag is not in the image", ...; "unknown result code" for
// a code the store's operations do not give.
std::string moduleResultMeaning(ULONG result);

struct ModuleStoreEntryView {
    ULONG position;
    UCHAR tag;
    UCHAR kind;
    ULONG storedLength;
    std::vector<UCHAR> data;  // the stored length's bytes (what lies inside the image of them)
};

struct ModuleStoreView {
    std::vector<ModuleStoreEntryView> entries;
    ULONG tail = 0;  // where the walk ended
    // Why the walk stopped before the free space, when it did: an entry of
    // length 0, or one running past the image end.
    std::optional<std::string> damage;
};

// The entries from offset 4 on, until a header of four 0xFF or the image
// end. Never reads outside `image`.
ModuleStoreView decodeModuleStore(std::span<const UCHAR> image);

}  // namespace lab
