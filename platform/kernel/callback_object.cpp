#include "platform/kernel/callback_object.h"

namespace km {

CallbackDirectory::CallbackDirectory(sim::Scheduler&) {}
CallbackDirectory::~CallbackDirectory() = default;

}  // namespace km
