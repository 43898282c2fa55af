// What a device keeps of its exchange with the companion drivers: the
// callback objects it opened, the registration of its own callback, and the
// query-repeat thread with its timer and stop event. The gamepad driver's
// object lives in the utilities' context, where the vendor-request
// pass-through finds it. Part of the device context, zeroed with it.
#pragma once

#include "platform/kernel/callback_object.h"
#include "platform/kernel/event.h"
#include "platform/kernel/timer.h"

namespace kx7bulk {

struct COMPANION_NOTIFICATIONS {
    PCALLBACK_OBJECT dfuObject;  // "\Callback\QzStmDfu32ClassDrvNot"
    PCALLBACK_OBJECT nxpObject;  // "\Callback\QzNXPBulkDrvNot"
    PVOID nxpRegistration;       // NxpBulkDriverCallbackRoutine on nxpObject

    // The query-repeat thread's object, taken and cleared by atomic exchange
    // so that creation and run-down never wait for one thread twice; its
    // one-shot timer, its stop event (auto-reset) and its period.
    PVOID volatile queryThread;
    KTIMER queryTimer;
    KEVENT queryStopEvent;
    ULONG queryPeriodMs;
};

}  // namespace kx7bulk
