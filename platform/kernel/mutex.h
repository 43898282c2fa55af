// Kernel mutexes: owned by the thread that acquired them (by a wait),
// re-entrant for that thread, and released only by it.
#pragma once

#include "platform/kernel/dispatcher.h"

namespace km {

class Mutex : public DispatcherObject {
public:
    const char* typeName() const override { return "mutex"; }
    std::string describe() const override;
    bool availableTo(const sim::Participant* who) const override {
        return who != nullptr && (owner_ == nullptr || owner_ == who);
    }
    NTSTATUS acquireFor(sim::Participant* who) override {
        owner_ = who;
        ++depth_;
        signalState_ = 0;
        return STATUS_WAIT_0;
    }

    void initialise();
    // Returns the previous signal state (1 free, 0 held); a release by a
    // thread that does not own it is a verifier finding.
    LONG release(const char* call);
    const sim::Participant* owner() const { return owner_; }

private:
    sim::Participant* owner_ = nullptr;
    LONG depth_ = 0;
};

}  // namespace km

using KMUTEX = km::Mutex;
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);
