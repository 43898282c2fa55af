/*
 * Asks the calling machine's pool whether a framework allocation under this tag should fail.
 */
#include "platform/wdf/allocation_faults.h"

#include "platform/kernel/pool.h"
#include "platform/kernel/world.h"

namespace wdf {

bool frameworkAllocationRefused(ULONG tag) {
    km::World* world = km::worldOrNull();
    return world != nullptr && world->pool().injectFault(tag);
}

}  // namespace wdf
