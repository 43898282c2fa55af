// The command line's install, remove, start and stop, through the service
// control manager. Failures are traced and printed as "<what> (0x<code>)";
// the process still ends with 0.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/core/trace.h"
#include "platform/win32/console_api.h"
#include "platform/win32/synch_api.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_identity.h"

namespace {

constexpr DWORD kStopLimitMs = 30000;

void fail(const char* what) {
    DWORD error = GetLastError();
    FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, 1, "qzHInstall", "{} (0x{:x})", what, error);
    ConsolePrintf("%s (0x%x)\n", what, unsigned(error));
}

void closeAll(std::initializer_list<SC_HANDLE> handles) {
    for (SC_HANDLE handle : handles) {
        if (handle != nullptr) CloseServiceHandle(handle);
    }
}

// One tenth of the wait hint, at least 1 s and at most 10 s.
DWORD pendingWait(const SERVICE_STATUS& status) { return std::clamp<DWORD>(status.dwWaitHint / 10, 1000, 10000); }

// Waits while the service stays in `pending`, giving up when its check point
// has not advanced within its wait hint. False when a query failed.
bool waitWhilePending(SC_HANDLE service, SERVICE_STATUS& status, DWORD pending) {
    DWORD start = GetTickCount();
    DWORD checkPoint = status.dwCheckPoint;
    while (status.dwCurrentState == pending) {
        Sleep(pendingWait(status));
        if (!QueryServiceStatus(service, &status)) return false;
        if (status.dwCheckPoint > checkPoint) {
            start = GetTickCount();
            checkPoint = status.dwCheckPoint;
        } else if (GetTickCount() - start > status.dwWaitHint) {
            break;
        }
    }
    return true;
}

// The service's wait hint between queries, at least a second: a hint of 0
// must not turn the wait into a spin.
DWORD hintWait(const SERVICE_STATUS& status) { return std::max<DWORD>(status.dwWaitHint, 1000); }

}  // namespace

void CmdInstallService() {
    char path[512];
    if (GetModuleFileNameA(nullptr, path, sizeof path) == 0) return fail("GetModuleFileName failed");
    // Quoted, so that a folder with spaces in the path cannot be taken for
    // the program by the manager.
    std::string imagePath = fmt::format("\"{}\"", path);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return fail("OpenSCManager failed");
    SC_HANDLE service = CreateServiceA(manager, kServiceName, kServiceDisplayName,
                                       SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, imagePath.c_str(), nullptr, nullptr,
                                       "", nullptr, nullptr);
    if (service == nullptr) {
        fail("CreateService failed");
        return closeAll({manager});
    }
    SERVICE_DESCRIPTIONA description{const_cast<LPSTR>(kServiceDisplayName)};
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description)) fail("ChangeServiceConfig2 failed");
    closeAll({service, manager});
}

void CmdRemoveService() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return fail("OpenSCManager failed");
    SC_HANDLE service = OpenServiceA(manager, kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        fail("OpenService failed");
        return closeAll({manager});
    }
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    // A stop that never ends is waited for within a bound; past it the
    // service stays installed and the failure is reported.
    DWORD start = GetTickCount();
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) {
        if (GetTickCount() - start >= kRemoveStopLimitMs) {
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            fail("The service did not stop; it stays installed");
            return closeAll({service, manager});
        }
        Sleep(1000);
    }
    if (!DeleteService(service)) fail("DeleteService failed");
    closeAll({service, manager});
}

void CmdStartService() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return fail("OpenSCManager failed");
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        fail("OpenService failed");
        return closeAll({manager});
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) {
        fail("QueryServiceStatus failed");
        return closeAll({service, manager});
    }
    if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, 1, "qzHInstall", "the service is already running");
        return closeAll({service, manager});
    }
    if (!waitWhilePending(service, status, SERVICE_STOP_PENDING)) {
        fail("QueryServiceStatus failed");
        return closeAll({service, manager});
    }
    if (!StartServiceA(service, 0, nullptr)) {
        fail("StartService failed");
        return closeAll({service, manager});
    }
    if (!QueryServiceStatus(service, &status) || !waitWhilePending(service, status, SERVICE_START_PENDING)) {
        fail("QueryServiceStatus failed");
        return closeAll({service, manager});
    }
    if (status.dwCurrentState != SERVICE_RUNNING) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, 1, "qzHInstall",
                   "not started: state {}, exit code {}, check point {}, wait hint {}", status.dwCurrentState,
                   status.dwWin32ExitCode, status.dwCheckPoint, status.dwWaitHint);
        ConsolePrintf("The service did not start (state %u, exit code %u)\n", unsigned(status.dwCurrentState),
                      unsigned(status.dwWin32ExitCode));
    }
    closeAll({service, manager});
}

BOOL StopDependentServices(SC_HANDLE manager, SC_HANDLE service) {
    DWORD start = GetTickCount();
    DWORD needed = 0;
    DWORD count = 0;
    if (EnumDependentServicesA(service, SERVICE_ACTIVE, nullptr, 0, &needed, &count)) return TRUE;  // none
    if (GetLastError() != ERROR_MORE_DATA) return FALSE;
    std::vector<BYTE> buffer(needed, 0);
    auto* dependents = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data());
    if (!EnumDependentServicesA(service, SERVICE_ACTIVE, dependents, needed, &needed, &count)) return FALSE;
    for (DWORD i = 0; i < count; ++i) {
        SC_HANDLE dependent = OpenServiceA(manager, dependents[i].lpServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
        if (dependent == nullptr) return FALSE;
        SERVICE_STATUS status{};
        if (!ControlService(dependent, SERVICE_CONTROL_STOP, &status)) {
            closeAll({dependent});
            return FALSE;
        }
        while (status.dwCurrentState != SERVICE_STOPPED) {
            Sleep(hintWait(status));
            if (!QueryServiceStatus(dependent, &status)) break;
            if (status.dwCurrentState == SERVICE_STOPPED) break;
            if (GetTickCount() - start > kStopLimitMs) {
                closeAll({dependent});
                return FALSE;
            }
        }
        closeAll({dependent});
    }
    return TRUE;
}

void CmdStopService() {
    DWORD start = GetTickCount();
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return fail("OpenSCManager failed");
    SC_HANDLE service =
        OpenServiceA(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS);
    if (service == nullptr) {
        fail("OpenService failed");
        return closeAll({manager});
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) {
        fail("QueryServiceStatus failed");
        return closeAll({service, manager});
    }
    while (status.dwCurrentState == SERVICE_STOP_PENDING) {
        Sleep(pendingWait(status));
        if (!QueryServiceStatus(service, &status)) {
            fail("QueryServiceStatus failed");
            return closeAll({service, manager});
        }
        if (GetTickCount() - start > kStopLimitMs) {
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            fail("The service did not stop");
            return closeAll({service, manager});
        }
    }
    if (status.dwCurrentState == SERVICE_STOPPED) return closeAll({service, manager});
    if (!StopDependentServices(manager, service)) {
        fail("StopDependentServices failed");
        return closeAll({service, manager});
    }
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        fail("ControlService failed");
        return closeAll({service, manager});
    }
    while (status.dwCurrentState != SERVICE_STOPPED) {
        Sleep(hintWait(status));
        if (!QueryServiceStatus(service, &status)) {
            fail("QueryServiceStatus failed");
            break;
        }
        if (status.dwCurrentState == SERVICE_STOPPED) break;
        if (GetTickCount() - start > kStopLimitMs) {
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            fail("The service did not stop");
            break;
        }
    }
    closeAll({service, manager});
}
