/*
 * Runs driver system threads as participants of the machine's scheduler and answers the handle and
 * current-thread queries drivers make about them. createSystemThread hands the new Thread to three
 * callables: one prepares the participant's per-thread state, one runs the start routine, and one
 * signals the thread object and drops the running thread's reference when it ends.
 * PsTerminateSystemThread leaves the routine by exception, which the body catches to record the
 * exit status. Handles resolve through the world's handle table, and an object type is checked by
 * its name.
 */
#include "platform/kernel/thread.h"

#include <fmt/format.h>

#include <atomic>

#include "platform/kernel/handle_table.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/thread_state.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

// Matched by name against the object's typeName(), so "thread" here must equal what
// Thread::typeName returns for PsThreadType to accept a thread.
struct OBJECT_TYPE {
    const char* name;
};

namespace {

OBJECT_TYPE threadType{"thread"};
OBJECT_TYPE callbackType{"callback"};

// Thrown by PsTerminateSystemThread and caught where the thread began.
struct ThreadTermination {
    NTSTATUS status;
};

// Pre-incremented by PsCreateSystemThread, so the first thread is named "system thread 1"; atomic
// so concurrent creators get distinct numbers.
std::atomic<ULONG> gThreadNumber{0};

}  // namespace

POBJECT_TYPE PsThreadType = &threadType;
POBJECT_TYPE ExCallbackObjectType = &callbackType;

namespace km {

NTSTATUS createSystemThread(std::string name, PKSTART_ROUTINE routine, PVOID context, PHANDLE handle,
                            Thread** object) {
    verifier::requirePassive("PsCreateSystemThread");
    if (routine == nullptr) return STATUS_INVALID_PARAMETER;
    World& world = km::world();
    auto* thread = new Thread(std::move(name));  // this reference belongs to the running thread
    thread->bindToMachine();
    // The thread charges its allocations to its creator's owner, which must
    // stay in memory as long as the thread runs.
    PoolOwner* owner = threadState().poolOwner;
    // Released by ReleaseOwner when the thread body's scope ends, so the owner stays in memory
    // while the routine runs.
    if (owner != nullptr) world.pool().holdOwner(*owner);
    if (handle != nullptr) *handle = world.handles().insert(thread);
    if (object != nullptr) {
        // A second reference, separate from the running thread's, handed to the caller through
        // *object.
        thread->reference();
        *object = thread;
    }
    // The last callable clears the participant's state and installs the pool owner and thread
    // object, which pool charging and KeGetCurrentThread in the routine rely on; the middle one
    // runs under the scheduler lock when the thread ends.
    world.scheduler().spawn(
        thread->name(),
        [thread, routine, context, owner, &world] {
            struct ReleaseOwner {
                World& world;
                PoolOwner* owner;
                ~ReleaseOwner() {
                    if (owner != nullptr) world.pool().releaseOwner(*owner);
                }
            } releaseOwner{world, owner};
            try {
                routine(context);
            } catch (const ThreadTermination& termination) {
                // A routine that simply returns leaves exitStatus_ at STATUS_SUCCESS.
                thread->exitStatus_ = termination.status;
            }
            // Checked after both a normal return and a termination, so a thread ending at a raised
            // IRQL is reported with its name.
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                verifier::fail(fmt::format("system thread '{}' ended at {}", thread->name(),
                                           irqlName(KeGetCurrentIrql())));
            }
        },
        [thread](sim::Scheduler::Lock& lock) {
            // The state is set before waking waiters so each satisfied wait sees a signalled
            // thread; the reference is dropped last so the object outlives the wake-ups.
            thread->signalState_ = 1;
            thread->satisfyWaiters(lock);
            thread->dereference();
        },
        [owner, thread](sim::Participant&) {
            resetThreadState();
            threadState().poolOwner = owner;
            threadState().thread = thread;
        });
    return STATUS_SUCCESS;
}

}  // namespace km

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    // Unlike createSystemThread, this entry point requires a handle out-pointer and never hands
    // back the object.
    if (ThreadHandle == nullptr) return STATUS_INVALID_PARAMETER;
    return km::createSystemThread(fmt::format("system thread {}", ++gThreadNumber), StartRoutine, StartContext,
                                  ThreadHandle, nullptr);
}

// The throw unwinds the routine back to the catch in the thread body, where ReleaseOwner still
// runs.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) { throw ThreadTermination{ExitStatus}; }

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
    if (Object == nullptr) return STATUS_INVALID_PARAMETER;
    // A fault reported for this handle wins over the lookup, so even a valid handle can fail here.
    if (std::optional<NTSTATUS> fault = km::world().handles().consumeReferenceFault(Handle)) return *fault;
    km::ObjectRef<km::Object> ref = km::world().handles().reference<km::Object>(Handle);
    if (!ref) return STATUS_INVALID_HANDLE;
    if (ObjectType != nullptr && std::string_view(ObjectType->name) != ref->typeName()) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // ref drops its own reference on return; this extra one belongs to the caller through *Object.
    ref->reference();
    *Object = ref.get();
    // Reports no attributes and the full access mask whatever DesiredAccess asked for.
    if (HandleInformation != nullptr) *HandleInformation = OBJECT_HANDLE_INFORMATION{0, 0x001FFFFF};
    return STATUS_SUCCESS;
}

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    km::ObjectRef<km::DispatcherObject> ref = km::world().handles().reference<km::DispatcherObject>(Handle);
    if (!ref) return STATUS_INVALID_HANDLE;
    return KeWaitForSingleObject(ref.get(), Executive, KernelMode, Alertable, Timeout);
}

PKTHREAD KeGetCurrentThread() {
    // Null on threads not created by PsCreateSystemThread (the host, the
    // machine's service threads).
    return km::threadState().thread;
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }
