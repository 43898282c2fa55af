// The framework's vocabulary: object handles, object attributes with their
// typed contexts, and the enumerations the callbacks speak in. Handles are
// typed pointers to the framework's own classes, so a driver cannot pass a
// queue where a device is wanted without a cast.
#pragma once

#include <cstddef>

#include "platform/core/ntstatus.h"
#include "platform/kernel/irql.h"

namespace wdf {
class Object;
class Driver;
class Device;
class Queue;
class Request;
class FileObject;
struct DeviceInit;
class Collection;
class Memory;
class WorkItem;
class Timer;
class SpinLock;
class WaitLock;
class IoTarget;
class Lookaside;
}  // namespace wdf

using WDFOBJECT = wdf::Object*;
using WDFDRIVER = wdf::Driver*;
using WDFDEVICE = wdf::Device*;
using WDFQUEUE = wdf::Queue*;
using WDFREQUEST = wdf::Request*;
using WDFFILEOBJECT = wdf::FileObject*;
using PWDFDEVICE_INIT = wdf::DeviceInit*;
using WDFCOLLECTION = wdf::Collection*;
using WDFMEMORY = wdf::Memory*;
using WDFWORKITEM = wdf::WorkItem*;
using WDFTIMER = wdf::Timer*;
using WDFSPINLOCK = wdf::SpinLock*;
using WDFWAITLOCK = wdf::WaitLock*;
using WDFIOTARGET = wdf::IoTarget*;
using WDFLOOKASIDE = wdf::Lookaside*;

enum WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

enum WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
};
enum WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
};

// What a context type is: its size and name. WDF_DECLARE_CONTEXT_TYPE_WITH_NAME
// makes one per driver structure, with a typed accessor.
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    const char* ContextName;
    std::size_t ContextSize;
};
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;

using PFN_WDF_OBJECT_CONTEXT_CLEANUP = void (*)(WDFOBJECT Object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = void (*)(WDFOBJECT Object);

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    std::size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr

inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES attributes) {
    *attributes = WDF_OBJECT_ATTRIBUTES{};
    attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);
NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context);
void WdfObjectDelete(WDFOBJECT Object);
void WdfObjectReference(WDFOBJECT Handle);
void WdfObjectDereference(WDFOBJECT Handle);

// Declares the context type information of `type` and an accessor `name`
// returning the object's context of that type (null when it has none).
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, name)                                               \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##type##_TYPE_INFO = {                            \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type)};                                \
    inline type* name(WDFOBJECT handle) {                                                           \
        return static_cast<type*>(WdfObjectGetTypedContextWorker(handle, &WDF_##type##_TYPE_INFO)); \
    }
#define WDF_DECLARE_CONTEXT_TYPE(type) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, WdfObjectGet_##type)
#define WDF_GET_CONTEXT_TYPE_INFO(type) (&WDF_##type##_TYPE_INFO)
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type) \
    do {                                                          \
        WDF_OBJECT_ATTRIBUTES_INIT(attributes);                   \
        (attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(type); \
    } while (0)
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, type) \
    ((attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(type))
