#include "platform/kernel/event_log.h"

namespace km {

EventLog::EventLog() {}
EventLog::~EventLog() = default;

}  // namespace km
