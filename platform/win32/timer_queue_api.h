// Timer queues: timers that call a routine on a thread of the process when
// they are due (once, or every period), on the machine's clock. Deleting a
// timer or a queue never cuts a running callback short: without a
// completion event the call reports ERROR_IO_PENDING while a callback runs,
// with an event the event is set once every callback has ended, and with
// INVALID_HANDLE_VALUE the call waits for them.
#pragma once

#include "platform/win32/types.h"

using WAITORTIMERCALLBACK = void (*)(PVOID parameter, BOOLEAN timerOrWaitFired);
inline constexpr ULONG WT_EXECUTEDEFAULT = 0;
inline constexpr ULONG WT_EXECUTEONLYONCE = 8;

HANDLE CreateTimerQueue();
BOOL CreateTimerQueueTimer(PHANDLE timer, HANDLE queue, WAITORTIMERCALLBACK callback, PVOID parameter,
                           DWORD dueTime, DWORD period, ULONG flags);
BOOL ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, ULONG dueTime, ULONG period);
BOOL DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completionEvent);
BOOL DeleteTimerQueueEx(HANDLE queue, HANDLE completionEvent);
