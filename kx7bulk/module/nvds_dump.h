// The diagnostic dumps of store images: "\??\C:\NVDS_<operation>_Op_" and
// the local time's year, month, day, hour, minute and second, each after an
// underscore, then ".bin". A dump that cannot be written is only traced.
// PASSIVE_LEVEL.
#pragma once

#include "platform/core/types.h"

namespace kx7bulk::nvds {

// `operation`: "Read", "Write" or "Erase".
void DumpStoreImage(const char* operation, const UCHAR* image, ULONG length);

}  // namespace kx7bulk::nvds
