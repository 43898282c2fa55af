// The registry seen from user mode: HKEY_LOCAL_MACHINE is
// "\REGISTRY\MACHINE", HKEY_CURRENT_USER the process's user key; the calls
// go through the machine's registry, names compare without regard to case,
// and failures injected into the registry reach the program as Win32 codes.
// "A" strings are ANSI.
#pragma once

#include "platform/kernel/registry_types.h"
#include "platform/win32/types.h"

inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t(0x80000001));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t(0x80000002));

inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES attributes, PHKEY result, LPDWORD disposition);
// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ data come back as ANSI, the rest as stored.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD size);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
LSTATUS RegCloseKey(HKEY key);
// The subkey at `index`: `nameLength` in characters with room for the
// terminator on entry, without it on return; ERROR_MORE_DATA when the name
// does not fit, ERROR_NO_MORE_ITEMS past the last subkey.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved, LPSTR keyClass,
                      LPDWORD classLength, void* lastWriteTime);
