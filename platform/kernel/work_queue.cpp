#include "platform/kernel/work_queue.h"

namespace km {

WorkQueue::WorkQueue(sim::Scheduler&) {}
WorkQueue::~WorkQueue() = default;

}  // namespace km
