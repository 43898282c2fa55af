#include "platform/kernel/time.h"

namespace km {

TimeServices::TimeServices(sim::Scheduler&) {}
TimeServices::~TimeServices() = default;

}  // namespace km
