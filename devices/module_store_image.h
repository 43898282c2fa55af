// A display module's data store as a module leaves the factory: entries
// from offset 4 (tag, kind, 16-bit length, data padded with 0xFF to whole
// words), tags 1 (the six-byte device address), 2 to 5 and 11 to 19, and
// tag 100 holding the module's firmware version; 0xFF to the end of the
// 4096 bytes. What a plugged module controller holds when nobody chose a
// store for it.
#pragma once

#include <vector>

#include "platform/core/types.h"

namespace devices {

std::vector<UCHAR> FactoryModuleStore(ULONG firmwareVersion);

}  // namespace devices
