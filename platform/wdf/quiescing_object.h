// A framework object that kernel machinery runs (a timer, a work item). Such
// an object is brought to rest when it is deleted, before the driver's cleanup
// callback runs: the driver's callback is not running and will not run again
// by the time the driver tears down what that callback uses. And its memory
// must not go while the kernel still holds it (a set timer, a queued deferred
// routine or work-queue entry): that is a verifier finding naming the object.
//
// The object model runs a type's teardown after the cleanup callback, so the
// type hooks the callbacks themselves: it takes the driver's cleanup and
// destroy callbacks from the attributes and registers its own, which do the
// type's part first and then call the driver's.
#pragma once

#include "platform/wdf/object.h"

namespace wdf {

class QuiescingObject : public Object {
protected:
    QuiescingObject(const char* typeName, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes);

    // Stops the object and waits until its callback has finished (or, called
    // from that callback, makes sure it does not run again).
    virtual void quiesce() = 0;
    // Called before the memory goes: a verifier finding if the kernel still
    // holds the object.
    virtual void requireIdleBeforeFree() = 0;

private:
    static WDF_OBJECT_ATTRIBUTES hooked(const WDF_OBJECT_ATTRIBUTES* attributes);
    static void cleanupHook(WDFOBJECT object);
    static void destroyHook(WDFOBJECT object);

    PFN_WDF_OBJECT_CONTEXT_CLEANUP driverCleanup_;
    PFN_WDF_OBJECT_CONTEXT_DESTROY driverDestroy_;
};

}  // namespace wdf
