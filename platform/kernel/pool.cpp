#include "platform/kernel/pool.h"

namespace km {

Pool::Pool(sim::Scheduler&) {}
Pool::~Pool() = default;

}  // namespace km
