/*
 * Finds where an object belongs by following parent links: from the calling thread's pool owner up
 * to its root driver, and from an object up its tree to the nearest device or the root driver.
 * parentFor uses the calling driver when the attributes name no parent, and defaultPoolTag and
 * describeDevice turn a driver or a device into a pool tag or a message string.
 */
#include "platform/wdf/parentage.h"

#include <fmt/format.h>

#include <string_view>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/thread_state.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"
#include "platform/wdf/device.h"
#include "platform/wdf/driver.h"

namespace wdf {

Driver* callingDriver() {
    km::PoolOwner* owner = km::threadState().poolOwner;
    if (owner == nullptr) return nullptr;
    // A device's owner is a child of its driver's.
    while (owner->parent() != nullptr) owner = owner->parent();
    return Driver::ofPoolOwner(owner);
}

Object* parentFor(const WDF_OBJECT_ATTRIBUTES* attributes, const char* call) {
    // An explicit ParentObject wins even on a thread that runs driver code, so no driver lookup is
    // done then.
    if (attributes != nullptr && attributes->ParentObject != nullptr) return attributes->ParentObject;
    Driver* driver = callingDriver();
    if (driver == nullptr) {
        km::verifier::fail(fmt::format("{} without a parent object by thread {}, which runs no framework driver's code",
                                       call, km::verifier::currentThreadName()));
    }
    return driver;
}

Device* deviceOf(Object* object) {
    for (; object != nullptr; object = object->parent()) {
        // The object itself is tested first, so a device passed in is its own answer.
        if (auto* device = dynamic_cast<Device*>(object)) return device;
    }
    return nullptr;
}

Driver* driverOf(Object* object) {
    if (object == nullptr) return nullptr;
    while (object->parent() != nullptr) object = object->parent();
    // When the root is not a Driver, dynamic_cast gives null.
    return dynamic_cast<Driver*>(object);
}

ULONG defaultPoolTag(Driver* driver) {
    // A DriverPoolTag of 0 counts as unset and falls back to kFrameworkDefaultTag.
    if (driver != nullptr && driver->config().DriverPoolTag != 0) return driver->config().DriverPoolTag;
    return kFrameworkDefaultTag;
}

std::string describeDevice(Device* device) {
    if (device == nullptr) return "no device";
    km::PoolOwner* owner = device->poolOwner();
    // With no pool owner, the message names the device by its address.
    return owner != nullptr ? owner->description() : fmt::format("device {}", static_cast<const void*>(device));
}

}  // namespace wdf
