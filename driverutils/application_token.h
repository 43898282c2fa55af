// Opaque numbers handed to applications in place of kernel addresses: each
// one non-zero and never handed out twice while the machine runs, whichever
// driver asks, so an application can tell device objects apart without
// learning where anything lives.
#pragma once

#include "platform/core/types.h"

namespace driverutils {

ULONG64 qzutils_NewApplicationToken();

// The token kept in `slot`: given on first use (a race gives one winner),
// the same afterwards.
ULONG64 qzutils_ApplicationTokenOf(volatile LONG64* slot);

}  // namespace driverutils
