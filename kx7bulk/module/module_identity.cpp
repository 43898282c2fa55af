#include "kx7bulk/module/module_identity.h"

namespace kx7bulk {

// The data store is not read yet.
void ReadModuleIdentityAtDetection(WDFDEVICE) {}

}  // namespace kx7bulk
