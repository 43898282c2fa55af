// What the command transport needs to know about the product: which
// channels it has and how its vendor requests behave. The device's
// lifecycle fills it from the product's capability record; the transport
// only reads it.
#pragma once

#include "platform/core/types.h"

namespace kx7bulk {

struct TRANSPORT_CAPABILITIES {
    BOOLEAN bulkBootloader;         // the classic bootloader frames on the bulk pipes
    BOOLEAN bulkWrite;              // the classic frames may write
    BOOLEAN vendorRequestProtocol;  // the second family's vendor requests
    BOOLEAN unlockHandshake;        // updates wait for the unlock answer
    BOOLEAN bulkModeSupported;      // the device switches its bulk mode on request
    ULONG vendorAccessWidth;        // 4: memory requests take 4-aligned addresses
    // The extended record carries the byte order of 2-byte vendor answers;
    // without it nothing is swapped.
    BOOLEAN hasExtendedRecord;
    BOOLEAN vendorWordOrder;  // 0: the device sends the two bytes swapped
};

}  // namespace kx7bulk
