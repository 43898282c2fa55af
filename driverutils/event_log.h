// Event-log entries: one insertion string (%2) beside the device or driver
// name the system inserts (%1), one dump word 0xDBDBDBDB. An entry is 52
// bytes plus the string with its NUL and at most 240 bytes, so a string of
// more than 93 characters is cut to 93 IN THE CALLER'S BUFFER (a NUL is
// written there): never pass a string that must stay as it is. Nothing is
// reported back; no I/O object or no entry available writes nothing.
// At or below DISPATCH_LEVEL.
#pragma once

#include "platform/kernel/io_objects.h"

namespace driverutils {

inline constexpr ULONG kEventEntryHeaderBytes = 52;
inline constexpr ULONG kEventMaxStringChars = 93;
inline constexpr ULONG kEventDumpWord = 0xDBDBDBDB;

void kx7utils_LogEvent(PDEVICE_OBJECT device, ULONG messageId, PWSTR insertion, UCHAR majorFunction);
void kx7utils_LogEventDriver(PDRIVER_OBJECT driver, ULONG messageId, PWSTR insertion, UCHAR majorFunction);
// The other drivers' forms, without the major function byte.
void LogEvent(PDEVICE_OBJECT device, ULONG messageId, PWSTR insertion);
void LogEventDriver(PDRIVER_OBJECT driver, ULONG messageId, PWSTR insertion);

}  // namespace driverutils
