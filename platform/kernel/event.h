// Kernel events: notification events stay signalled until reset and release
// every waiter; synchronisation events release one waiter and reset.
#pragma once

#include "platform/kernel/dispatcher.h"

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

namespace km {

class Event : public DispatcherObject {
public:
    const char* typeName() const override {
        return type_ == NotificationEvent ? "notification event" : "synchronization event";
    }
    NTSTATUS acquireFor(sim::Participant*) override {
        if (type_ == SynchronizationEvent) signalState_ = 0;
        return STATUS_WAIT_0;
    }

    void initialise(EVENT_TYPE type, bool signalled);
    // Returns the previous state.
    LONG set();
    LONG reset();

private:
    EVENT_TYPE type_ = NotificationEvent;
};

}  // namespace km

using KEVENT = km::Event;
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// `Wait` (a wait call follows at once) changes nothing here.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
void KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
