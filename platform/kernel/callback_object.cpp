/*
 * Keeps a directory of named callback objects, keyed by upper-cased name and guarded by the
 * scheduler's mutex, through which drivers register functions and fire them. createOrOpen gives
 * the caller a reference of its own each time. registerCallback adds a Registration that holds a
 * reference to its object and returns the Registration's address as the handle. notify collects
 * the live registrations under the lock, then calls them outside it, counting each call in
 * `running`. unregisterCallback waits until that count reaches zero, then drops the registration
 * and its reference. Test hooks can make the next create of a name fail, or make registrations on
 * a name fail.
 */
#include "platform/kernel/callback_object.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/unicode.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace km {

CallbackDirectory::CallbackDirectory(sim::Scheduler& scheduler) : scheduler_(scheduler) {}

CallbackDirectory::~CallbackDirectory() {
    for (auto& [name, object] : objects_) {
        // Registrations nobody removed still hold references; the machine is
        // going away, so drop them with the objects.
        for (size_t i = 0; i < object->registrations_.size(); ++i) object->dereference();
        // Each registration held one reference, dropped just above, so the vector is emptied
        // without running any Registration's release path.
        object->registrations_.clear();
        if (scheduler_.failed()) {
            // A machine that failed never ran its drivers' releases: the
            // references they still hold go with it. On a machine that ended
            // in order a reference left over stays a leak the tools report.
            delete object;
        } else {
            // Releases only the reference the directory took when it created the object;
            // references drivers still hold keep it alive.
            object->dereference();
        }
    }
}

NTSTATUS CallbackDirectory::createOrOpen(std::u16string_view name, bool create, bool allowMultiple,
                                         CallbackObject** object) {
    // An empty name is rejected before the lock is taken or the failure hooks are consulted.
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
    // The key makes lookups case-insensitive, while the object keeps the name as the caller
    // spelled it.
    std::u16string key = core::toUpper(name);
    auto lk = scheduler_.lock();
    // An injected failure is used up by the first create or open of that name, so the call after
    // it proceeds normally.
    if (auto failure = failCreate_.find(key); failure != failCreate_.end()) {
        NTSTATUS status = failure->second;
        failCreate_.erase(failure);
        return status;
    }
    auto it = objects_.find(key);
    if (it == objects_.end()) {
        // Opening a missing name without `create` fails; nothing is added to the directory.
        if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
        // allowMultiple is read only here, so when an existing object is opened, the flag its
        // creator chose stands.
        auto* created = new CallbackObject(std::u16string(name), allowMultiple);  // the directory's reference
        it = objects_.emplace(key, created).first;
    }
    // Whether the object was found or just created, the caller receives a reference of its own on
    // top of the directory's.
    it->second->reference();
    *object = it->second;
    return STATUS_SUCCESS;
}

PVOID CallbackDirectory::registerCallback(CallbackObject& object, PCALLBACK_FUNCTION function, PVOID context) {
    // A null function is refused before any lock or hook, and the result is the same null a
    // refused registration gives.
    if (function == nullptr) return nullptr;
    auto lk = scheduler_.lock();
    // The hook list holds upper-cased names, so the object's name is upper-cased before the
    // search.
    if (std::find(failRegister_.begin(), failRegister_.end(), core::toUpper(object.name())) != failRegister_.end()) {
        return nullptr;
    }
    // A registration still being unregistered remains in the vector, so a single-callback object
    // refuses new ones until that unregistration has finished.
    if (!object.allowMultiple_ && !object.registrations_.empty()) return nullptr;
    // Each registration holds a reference on its object; unregisterCallback releases it.
    object.reference();
    auto registration = std::make_unique<Registration>(Registration{&object, function, context});
    // The handle is the Registration's own address, which stays fixed because the vector holds
    // unique_ptrs, even when the vector grows.
    PVOID handle = registration.get();
    object.registrations_.push_back(std::move(registration));
    return handle;
}

void CallbackDirectory::unregisterCallback(PVOID handle) {
    // The cast is only a guess until the search below finds this address among the registrations.
    auto* registration = static_cast<Registration*>(handle);
    CallbackObject* object = nullptr;
    {
        auto lk = scheduler_.lock();
        // Find it: a handle that is not registered is a driver's mistake.
        for (auto& [name, candidate] : objects_) {
            for (auto& entry : candidate->registrations_) {
                // Entries already marked unregistering are not matched, so a second unregister of
                // the same handle takes the not-a-registration path.
                if (entry.get() == registration && !entry->unregistering) object = candidate;
            }
        }
        if (object == nullptr) {
            // The mutex is released before the verifier report is made.
            lk.unlock();
            verifier::fail(fmt::format("ExUnregisterCallback given {}, which is not a registration", handle));
        }
        // From here on notify skips this registration (see notify), so only calls that started
        // earlier can still be running.
        registration->unregistering = true;
        // `running` counts calls that notify started and has not yet finished; the record lives on
        // this stack and is reachable from notify through unregisterWait.
        if (registration->running > 0) {
            sim::WaitRecord record;
            record.describe = [](const void* context) {
                auto* r = static_cast<const Registration*>(context);
                return fmt::format("{} running call(s) of a callback on '{}' to return", r->running,
                                   core::toUtf8(r->object->name()));
            };
            record.describeContext = registration;
            registration->unregisterWait = &record;
            // Blocks until notify's last outstanding call brings `running` to zero and wakes this
            // record.
            scheduler_.block(lk, record);
            registration->unregisterWait = nullptr;
        }
        // Erasing destroys the Registration, so the handle is dangling after this point.
        std::erase_if(object->registrations_, [&](const auto& entry) { return entry.get() == registration; });
    }
    // Drops the registration's reference after the lock is released.
    object->dereference();
}

void CallbackDirectory::notify(CallbackObject& object, PVOID argument1, PVOID argument2) {
    std::vector<Registration*> calls;
    {
        auto lk = scheduler_.lock();
        // Checks that the machine is still alive before any calls are collected.
        scheduler_.checkAlive(lk);
        // The registrations are collected under the lock; the calls themselves run without it. The
        // raw pointers stay valid, because unregisterCallback waits until `running` reaches zero
        // before it erases an entry.
        for (auto& registration : object.registrations_) {
            if (registration->unregistering) continue;
            ++registration->running;
            calls.push_back(registration.get());
        }
    }
    // Calls run in registration order, each in the notifier's thread.
    for (size_t i = 0; i < calls.size(); ++i) {
        Registration* registration = calls[i];
        try {
            registration->function(registration->context, argument1, argument2);
        } catch (...) {
            // Let the failure through, but leave the counts straight so an
            // unregister that waits for these calls is released.
            auto lk = scheduler_.lock();
            // Releases the failing call and every call not yet made. For example, with three calls
            // where the second throws (i = 1), calls[1] and calls[2] are decremented and the third
            // function is never invoked.
            for (size_t k = i; k < calls.size(); ++k) {
                if (--calls[k]->running == 0 && calls[k]->unregisterWait) scheduler_.wake(lk, *calls[k]->unregisterWait);
            }
            throw;
        }
        // The lock is taken again just to count this call finished and to release any unregister
        // waiting on it.
        auto lk = scheduler_.lock();
        if (--registration->running == 0 && registration->unregisterWait != nullptr) {
            scheduler_.wake(lk, *registration->unregisterWait);
        }
    }
}

bool CallbackDirectory::exists(std::u16string_view name) {
    auto lk = scheduler_.lock();
    // Counts any name ever created, because objects are never removed from the directory.
    return objects_.count(core::toUpper(name)) != 0;
}

std::size_t CallbackDirectory::registrations(std::u16string_view name) {
    auto lk = scheduler_.lock();
    auto it = objects_.find(core::toUpper(name));
    // The count includes registrations that are in the middle of being unregistered.
    return it == objects_.end() ? 0 : it->second->registrations_.size();
}

void CallbackDirectory::failNextCreate(std::u16string_view name, NTSTATUS status) {
    auto lk = scheduler_.lock();
    // A second call for the same name before a create replaces the earlier status.
    failCreate_[core::toUpper(name)] = status;
}

void CallbackDirectory::failRegistrations(std::u16string_view name, bool fail) {
    auto lk = scheduler_.lock();
    std::u16string key = core::toUpper(name);
    // Erasing first keeps each name in the list at most once; with `fail` false, the call only
    // clears the name.
    std::erase(failRegister_, key);
    if (fail) failRegister_.push_back(key);
}

}  // namespace km

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes, BOOLEAN Create,
                          BOOLEAN AllowMultipleCallbacks) {
    km::verifier::requirePassive("ExCreateCallback");
    // Missing arguments are reported as a status, not as a verifier finding.
    if (CallbackObject == nullptr || ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return km::world().callbacks().createOrOpen(core::view(*ObjectAttributes->ObjectName), Create != 0,
                                                AllowMultipleCallbacks != 0, CallbackObject);
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction,
                         PVOID CallbackContext) {
    km::verifier::requirePassive("ExRegisterCallback");
    if (CallbackObject == nullptr) return nullptr;
    return km::world().callbacks().registerCallback(*CallbackObject, CallbackFunction, CallbackContext);
}

void ExUnregisterCallback(PVOID CallbackRegistration) {
    km::verifier::requirePassive("ExUnregisterCallback");
    km::world().callbacks().unregisterCallback(CallbackRegistration);
}

void ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "ExNotifyCallback");
    // A null object is a verifier finding here, whereas ExRegisterCallback just returns null.
    if (CallbackObject == nullptr) km::verifier::fail("ExNotifyCallback given a null object");
    // heldAt is checked first so that dynamic_cast is applied only to memory holding a live
    // object; any other object type yields null.
    auto* callback = km::Object::heldAt(CallbackObject)
                         ? dynamic_cast<km::CallbackObject*>(static_cast<km::Object*>(CallbackObject))
                         : nullptr;
    if (callback == nullptr) {
        km::verifier::fail(fmt::format("ExNotifyCallback given {}, which is not a callback object", CallbackObject));
    }
    km::world().callbacks().notify(*callback, Argument1, Argument2);
}
