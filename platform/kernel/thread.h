// System threads: participants of the machine created by drivers. A thread
// object is waitable and becomes signalled when the thread ends; drivers
// reach it through the handle PsCreateSystemThread returns.
#pragma once

#include <string>

#include "platform/kernel/access_mask.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object_attributes.h"

using PKSTART_ROUTINE = void (*)(PVOID StartContext);

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// Object types a driver may name when it references an object by handle.
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE PsThreadType;
extern POBJECT_TYPE ExCallbackObjectType;

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;

namespace km {

class Thread : public DispatcherObject {
public:
    explicit Thread(std::string name) : name_(std::move(name)) {}
    const char* typeName() const override { return "thread"; }
    std::string describe() const override { return "thread '" + name_ + "' to end"; }
    NTSTATUS acquireFor(sim::Participant*) override { return STATUS_WAIT_0; }

    const std::string& name() const { return name_; }
    NTSTATUS exitStatus() const { return exitStatus_; }

private:
    friend NTSTATUS createSystemThread(std::string, PKSTART_ROUTINE, PVOID, PHANDLE, Thread**);
    std::string name_;
    NTSTATUS exitStatus_ = STATUS_SUCCESS;
};

// Creates a system thread with a name for reports; PsCreateSystemThread
// names its threads "system thread N". Either out-pointer may be null; the
// handle and the object each hold a reference.
NTSTATUS createSystemThread(std::string name, PKSTART_ROUTINE routine, PVOID context, PHANDLE handle,
                            Thread** object);

}  // namespace km

using KTHREAD = km::Thread;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread with `ExitStatus`; does not return.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
// Waits for the object behind a handle (a thread: until it has ended).
NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
