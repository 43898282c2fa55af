#include "platform/kernel/dpc.h"

namespace km {

DeferredQueue::DeferredQueue(sim::Scheduler&) {}
DeferredQueue::~DeferredQueue() = default;

}  // namespace km
