#include "platform/kernel/registry.h"

namespace km {

Registry::Registry() {}
Registry::~Registry() = default;

}  // namespace km
