/*
 * Exposes the service control manager to simulated programs as Win32-style calls, each passed on
 * to the win32::ServiceManager of the calling process's system. Every SC_HANDLE is an ScObject in
 * the process handle table. An empty service name marks a manager handle from OpenSCManagerA. A
 * name marks a service handle from CreateServiceA or OpenServiceA, and serviceOf checks the access
 * recorded at open against what each call needs. Errors reach the caller through SetLastError,
 * with manager codes turned into a BOOL by result, and several calls first take a failure injected
 * into the system so tests can force an error ahead of every other check.
 */
#include "platform/win32/service_api.h"

#include <cstring>

#include "platform/win32/ansi.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace {

// What an SC_HANDLE holds: the manager, or one service with the access asked for.
class ScObject : public km::Object {
public:
    // The access is stored as asked for, with nothing granted or narrowed, so a handle opened with
    // SERVICE_ALL_ACCESS passes every check in serviceOf.
    ScObject(std::string service, DWORD access) : service(std::move(service)), access(access) {}
    const char* typeName() const override { return "service control handle"; }
    const std::string service;  // empty: the manager
    const DWORD access;
};

// Every entry point reaches the manager through here, so a call made from a thread with no current
// process throws instead of returning a Win32 error.
win32::Process& process() {
    win32::Process* p = win32::Process::current();
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return *p;
}

win32::ServiceManager& manager() { return process().system().services(); }

// After insert, the process holds the object through the handle, and dereference drops the
// reference taken at construction; the object then lives as long as the handle does.
SC_HANDLE makeHandle(std::string service, DWORD access) {
    auto* object = new ScObject(std::move(service), access);
    HANDLE handle = process().insert(object);
    object->dereference();
    return handle;
}

// The service behind `handle` when it was opened with every right of `needed`.
const ScObject* serviceOf(SC_HANDLE handle, DWORD needed) {
    // A manager handle is rejected here as an invalid handle, so service calls can't be made on
    // it.
    km::ObjectRef<ScObject> object = process().reference<ScObject>(handle);
    if (!object || object->service.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Every bit of needed must be present: access 0x0010 with needed 0x0020 gives 0x0010 & 0x0020
    // = 0, which is not 0x0020, so the call is denied.
    if ((object->access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object.get();  // the handle keeps it while the call runs
}

// Turns a manager error code into the Win32 BOOL convention, storing the code as the last error
// only on failure.
BOOL result(DWORD error) {
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

// Splits a double-terminated list such as "a\0b\0\0" into {"a", "b"}; a null pointer or an empty
// first string yields an empty list.
std::vector<std::string> multiString(LPCSTR text) {
    std::vector<std::string> out;
    for (LPCSTR p = text; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

}  // namespace

SC_HANDLE OpenSCManagerA(LPCSTR, LPCSTR, DWORD access) {
    if (auto injected = process().system().takeInjectedFailure("OpenSCManagerA")) {
        SetLastError(*injected);
        return nullptr;
    }
    // The machine and database names are ignored, and any access mask is accepted and stored.
    return makeHandle({}, access);
}

SC_HANDLE CreateServiceA(SC_HANDLE managerHandle, LPCSTR serviceName, LPCSTR displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPathName, LPCSTR,
                         LPDWORD, LPCSTR dependencies, LPCSTR, LPCSTR) {
    if (auto injected = process().system().takeInjectedFailure("CreateServiceA")) {
        SetLastError(*injected);
        return nullptr;
    }
    km::ObjectRef<ScObject> scm = process().reference<ScObject>(managerHandle);
    if (!scm || !scm->service.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Only the create bit is tested here, whereas serviceOf requires all the needed bits.
    if ((scm->access & SC_MANAGER_CREATE_SERVICE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (serviceName == nullptr || binaryPathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    win32::ServiceConfig config;
    config.name = serviceName;
    // Without a display name, the service name is stored in its place.
    config.displayName = displayName ? displayName : serviceName;
    config.imagePath = binaryPathName;
    config.type = serviceType;
    config.startType = startType;
    config.errorControl = errorControl;
    config.dependencies = multiString(dependencies);
    // create rejects names that are empty or hold a slash or backslash, names already installed
    // and names still marked for delete.
    if (DWORD error = manager().create(config); error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    // The handle keeps the name as the caller spelled it; OpenServiceA instead uses the spelling
    // stored in the registry.
    return makeHandle(serviceName, access);
}

SC_HANDLE OpenServiceA(SC_HANDLE managerHandle, LPCSTR serviceName, DWORD access) {
    if (auto injected = process().system().takeInjectedFailure("OpenServiceA")) {
        SetLastError(*injected);
        return nullptr;
    }
    km::ObjectRef<ScObject> scm = process().reference<ScObject>(managerHandle);
    if (!scm || !scm->service.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A null name is treated like an unknown one and gives ERROR_SERVICE_DOES_NOT_EXIST.
    std::optional<win32::ServiceConfig> config = serviceName ? manager().config(serviceName) : std::nullopt;
    if (!config) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return makeHandle(config->name, access);
}

BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    if (auto injected = process().system().takeInjectedFailure("ChangeServiceConfig2A")) {
        SetLastError(*injected);
        return FALSE;
    }
    const ScObject* object = serviceOf(service, SERVICE_CHANGE_CONFIG);
    if (object == nullptr) return FALSE;
    // Only the description level is handled; a null lpDescription stores an empty description
    // rather than failing.
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION || info == nullptr) return result(ERROR_INVALID_PARAMETER);
    const char* text = static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription;
    return result(manager().setDescription(object->service, text ? text : ""));
}

BOOL DeleteService(SC_HANDLE service) {
    const ScObject* object = serviceOf(service, DELETE);
    // DELETE comes from the kernel access mask; a running service is only marked, and its
    // configuration is removed when its process ends.
    return object ? result(manager().remove(object->service)) : FALSE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
    const ScObject* object = serviceOf(service, SERVICE_START);
    if (object == nullptr) return FALSE;
    std::vector<std::string> arguments;
    // Arguments are copied until argc is reached or at once if argv is null, so a null argv starts
    // the service with no arguments.
    for (DWORD i = 0; i < argc && argv != nullptr; ++i) arguments.emplace_back(argv[i]);
    return result(manager().start(object->service, arguments));
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    // Stop needs SERVICE_STOP and interrogate needs SERVICE_INTERROGATE; every other code, pause
    // included, needs the bit named in the comment below.
    DWORD needed = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                   : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                            : 0x0100;  // SERVICE_USER_DEFINED_CONTROL
    const ScObject* object = serviceOf(service, needed);
    if (object == nullptr) return FALSE;
    // Rights are checked before the status pointer, so a bad handle reports as an invalid handle
    // even when status is null.
    if (status == nullptr) return result(ERROR_INVALID_PARAMETER);
    // On most failures the manager still copies the latest status into *status, so a caller can
    // read the state after ERROR_SERVICE_NOT_ACTIVE.
    return result(manager().control(object->service, control, *status));
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    const ScObject* object = serviceOf(service, SERVICE_QUERY_STATUS);
    if (object == nullptr) return FALSE;
    if (status == nullptr) return result(ERROR_INVALID_PARAMETER);
    *status = manager().status(object->service);
    // An unknown or never-started service reads as stopped rather than as an error.
    return TRUE;
}

BOOL EnumDependentServicesA(SC_HANDLE service, DWORD serviceState, LPENUM_SERVICE_STATUSA services, DWORD bufSize,
                            LPDWORD bytesNeeded, LPDWORD servicesReturned) {
    const ScObject* object = serviceOf(service, SERVICE_ENUMERATE_DEPENDENTS);
    if (object == nullptr) return FALSE;
    // Only SERVICE_ACTIVE is supported, and both count pointers are always written.
    if (bytesNeeded == nullptr || servicesReturned == nullptr || serviceState != SERVICE_ACTIVE) {
        return result(ERROR_INVALID_PARAMETER);
    }
    std::vector<std::string> names = manager().activeDependents(object->service);
    DWORD needed = 0;
    for (const std::string& name : names) {
        auto config = manager().config(name);
        // Each dependent costs one struct plus both strings with their terminators: name "ab" and
        // display "Ab c" add sizeof(ENUM_SERVICE_STATUSA) + 3 + 5.
        needed += DWORD(sizeof(ENUM_SERVICE_STATUSA) + name.size() + 1 + (config ? config->displayName.size() : 0) + 1);
    }
    *bytesNeeded = needed;
    *servicesReturned = 0;
    // When the buffer is too small, bytesNeeded keeps the full size and servicesReturned stays
    // zero, so the caller can retry with a larger buffer.
    if (needed > bufSize || (needed > 0 && services == nullptr)) return result(ERROR_MORE_DATA);
    // All the structs go at the front of the buffer and the strings are packed after them, so the
    // returned pointers refer into the caller's own buffer.
    char* strings = reinterpret_cast<char*>(services + names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto config = manager().config(names[i]);
        std::string display = config ? config->displayName : std::string();
        services[i].lpServiceName = strings;
        std::memcpy(strings, names[i].c_str(), names[i].size() + 1);
        strings += names[i].size() + 1;
        services[i].lpDisplayName = strings;
        std::memcpy(strings, display.c_str(), display.size() + 1);
        strings += display.size() + 1;
        services[i].ServiceStatus = manager().status(names[i]);
    }
    *bytesNeeded = 0;
    *servicesReturned = DWORD(names.size());
    // On success bytesNeeded is reset to zero and servicesReturned gives the count.
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    // Only service control handles can be closed here; any other kind of handle is refused as
    // invalid.
    if (!process().reference<ScObject>(handle)) return result(ERROR_INVALID_HANDLE);
    process().close(handle);
    return TRUE;
}

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    if (auto injected = process().system().takeInjectedFailure("StartServiceCtrlDispatcherA")) {
        SetLastError(*injected);
        return FALSE;
    }
    if (table == nullptr) return result(ERROR_INVALID_PARAMETER);
    // runDispatcher does not return until the service has reported its stop, or its service_main
    // has returned, and that thread has ended.
    return result(manager().runDispatcher(process(), table));
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context) {
    DWORD error = ERROR_SUCCESS;
    SERVICE_STATUS_HANDLE handle =
        manager().registerHandler(process(), serviceName ? serviceName : "", handler, context, error);
    // The returned handle is the manager's Running record; null means failure, with the reason
    // stored in error.
    if (handle == nullptr) SetLastError(error);
    return handle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    if (status == nullptr) return result(ERROR_INVALID_PARAMETER);
    // The status is copied into the manager, which rejects states outside its accepted range and
    // handles not tied to a live service.
    return result(manager().setStatus(handle, *status));
}
