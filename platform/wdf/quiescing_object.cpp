/*
 * Wraps a framework object's cleanup and destroy callbacks: the constructor hands the base object
 * a copy of the attributes with both callbacks replaced by this type's hooks, and keeps the
 * driver's own. Each hook does the type's step first and then calls the driver's callback, if one
 * was given.
 */
#include "platform/wdf/quiescing_object.h"

namespace wdf {
namespace {

// The hooked attributes are a temporary that lives until the base object has
// read them (the end of the full expression).
const WDF_OBJECT_ATTRIBUTES* addressOf(const WDF_OBJECT_ATTRIBUTES& attributes) { return &attributes; }

}  // namespace

// The driver's callbacks are read from the caller's attributes, not the hooked copy, which holds
// only the hooks.
QuiescingObject::QuiescingObject(const char* typeName, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes)
    : Object(typeName, parent, addressOf(hooked(attributes))),
      driverCleanup_(attributes ? attributes->EvtCleanupCallback : nullptr),
      driverDestroy_(attributes ? attributes->EvtDestroyCallback : nullptr) {}

// With no attributes, a default-initialized set is hooked, so the hooks are registered even when
// the driver passed none.
WDF_OBJECT_ATTRIBUTES QuiescingObject::hooked(const WDF_OBJECT_ATTRIBUTES* attributes) {
    WDF_OBJECT_ATTRIBUTES copy;
    if (attributes != nullptr) copy = *attributes;
    else WDF_OBJECT_ATTRIBUTES_INIT(&copy);
    copy.EvtCleanupCallback = &cleanupHook;
    copy.EvtDestroyCallback = &destroyHook;
    return copy;
}

// quiesce runs before the driver's cleanup, so the object's callback has stopped by the time the
// driver frees what that callback uses.
void QuiescingObject::cleanupHook(WDFOBJECT object) {
    auto* self = static_cast<QuiescingObject*>(object);
    self->quiesce();
    if (self->driverCleanup_ != nullptr) self->driverCleanup_(object);
}

// The idle check runs before the driver's destroy callback and before the memory goes, so a kernel
// hold on the object is reported with the object still intact.
void QuiescingObject::destroyHook(WDFOBJECT object) {
    auto* self = static_cast<QuiescingObject*>(object);
    self->requireIdleBeforeFree();
    if (self->driverDestroy_ != nullptr) self->driverDestroy_(object);
}

}  // namespace wdf
