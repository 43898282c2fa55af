// The user-mode HID library and the device open a program uses with it:
// CreateFileA on a device path, HidD_* calls on the handle, the preparsed
// data as an opaque block and HidP_GetCaps. Built on the HID stand-in's
// application side (platform/hid/hid_user.h).
#pragma once

#include "platform/hid/hid_types.h"
#include "platform/win32/types.h"

inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD OPEN_EXISTING = 3;

struct HIDP_PREPARSED_DATA_BLOCK;
using PHIDP_PREPARSED_DATA = HIDP_PREPARSED_DATA_BLOCK*;

// A device path ("\\?\...", "\\.\..."): the device opened with the access
// asked for; INVALID_HANDLE_VALUE with the last error otherwise (a path
// that names no device: ERROR_FILE_NOT_FOUND). Sharing, disposition and
// flags are taken as given.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                   DWORD flags, HANDLE templateFile);

BOOLEAN HidD_GetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes);
BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsed);
BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsed);
NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA preparsed, HIDP_CAPS* caps);
// `buffer` holds the report ID in byte 0.
BOOLEAN HidD_GetFeature(HANDLE device, PVOID buffer, ULONG length);
BOOLEAN HidD_SetFeature(HANDLE device, PVOID buffer, ULONG length);
