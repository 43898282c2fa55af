// The Hotas service's frame: the command line, the service entry point and
// control handler, status reports, the event-log message, the start-up and
// shut-down of its resources, and its hidden notification window.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/service_api.h"
#include "platform/win32/window_api.h"

// The program: "-install", "-remove", "-start", "-stop" or "-debug" ("/"
// works as well, any letter case); anything else goes to the control
// dispatcher. Returns the process's exit code (0).
int qzHInstallMain(const std::vector<std::string>& arguments);

void service_main(DWORD argc, LPSTR* argv);
DWORD HandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
BOOL ReportStatusToSCMgr(DWORD currentState, DWORD win32ExitCode, DWORD waitHint);
void AddToMessageLog(const char* message);
void ServiceStart(DWORD argc);
void ServiceStop();
void RegisterForDeviceNotifications();
LRESULT WndProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void startTraces();
void stopTraces();

void CmdInstallService();
// How long a removal waits for the service to leave STOP_PENDING.
inline constexpr DWORD kRemoveStopLimitMs = 30000;
void CmdRemoveService();
void CmdStartService();
void CmdStopService();
BOOL StopDependentServices(SC_HANDLE manager, SC_HANDLE service);

// The shared block's service side.
BOOL RefreshSHMBasedOnGlobalState(DWORD slot);
BOOL RefreshGlobalStateBasedOnSHM(DWORD slot);
DWORD HotasPropChangeCallback(DWORD flags, PVOID userData);
