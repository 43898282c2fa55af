// Named callback objects: a directory of objects ("\Callback\Name", names
// case-insensitive) through which drivers notify each other. Objects are
// permanent once created; several callbacks may register on one object when
// its creator allows it. A notification runs every registered callback
// synchronously in the notifier's thread; unregistering waits for the calls
// of that callback that are running.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/object.h"
#include "platform/kernel/object_attributes.h"
#include "platform/sim/scheduler.h"

using PCALLBACK_FUNCTION = void (*)(PVOID CallbackContext, PVOID Argument1, PVOID Argument2);

namespace km {

class CallbackObject;

class CallbackDirectory {
public:
    explicit CallbackDirectory(sim::Scheduler& scheduler);
    ~CallbackDirectory();

    // Opens (with a new reference) or, when `create`, creates the object.
    NTSTATUS createOrOpen(std::u16string_view name, bool create, bool allowMultiple, CallbackObject** object);
    PVOID registerCallback(CallbackObject& object, PCALLBACK_FUNCTION function, PVOID context);
    void unregisterCallback(PVOID registration);
    void notify(CallbackObject& object, PVOID argument1, PVOID argument2);

    // For tests and the lab.
    bool exists(std::u16string_view name);
    std::size_t registrations(std::u16string_view name);
    // Failure injection: the next create/open of `name` fails with `status`;
    // registrations on it fail (return null) while `failRegistrations` holds.
    void failNextCreate(std::u16string_view name, NTSTATUS status);
    void failRegistrations(std::u16string_view name, bool fail);

    sim::Scheduler& scheduler() { return scheduler_; }

private:
    friend class CallbackObject;
    struct Registration {
        CallbackObject* object;  // holds a reference
        PCALLBACK_FUNCTION function;
        PVOID context;
        int running = 0;  // calls in progress
        bool unregistering = false;
        sim::WaitRecord* unregisterWait = nullptr;
    };

    sim::Scheduler& scheduler_;
    // Keyed by upper-case name; each entry holds the directory's reference.
    std::map<std::u16string, CallbackObject*> objects_;
    std::map<std::u16string, NTSTATUS> failCreate_;
    std::vector<std::u16string> failRegister_;
};

class CallbackObject : public Object {
public:
    const char* typeName() const override { return "callback"; }
    const std::u16string& name() const { return name_; }

private:
    friend class CallbackDirectory;
    CallbackObject(std::u16string name, bool allowMultiple) : name_(std::move(name)), allowMultiple_(allowMultiple) {}

    std::u16string name_;
    bool allowMultiple_;
    // Registrations in order; guarded by the scheduler's mutex.
    std::vector<std::unique_ptr<CallbackDirectory::Registration>> registrations_;
};

}  // namespace km

using CALLBACK_OBJECT = km::CallbackObject;
using PCALLBACK_OBJECT = CALLBACK_OBJECT*;

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes, BOOLEAN Create,
                          BOOLEAN AllowMultipleCallbacks);
// Null when the object allows one callback and has one, or on failure.
PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction,
                         PVOID CallbackContext);
void ExUnregisterCallback(PVOID CallbackRegistration);
void ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2);
