// The user-mode HID library for the programs of the machine, on an open
// HID collection handle (CreateFileA on its interface path): attributes,
// preparsed data and capabilities, feature reports. BOOLEAN results with
// the last error, as the library gives them; reports carry their ID first.
#pragma once

#include "platform/hid/hid_types.h"
#include "platform/win32/file_api.h"
#include "platform/win32/types.h"

// The preparsed data block the library hands out (freed with
// HidD_FreePreparsedData).
struct HIDP_PREPARSED_DATA_BLOCK;
using PHIDP_PREPARSED_DATA = HIDP_PREPARSED_DATA_BLOCK*;

BOOLEAN HidD_GetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes);
BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsed);
BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsed);
NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA preparsed, HIDP_CAPS* caps);
// `report` holds the ID in byte 0 and is filled from the device.
BOOLEAN HidD_GetFeature(HANDLE device, PVOID report, ULONG length);
BOOLEAN HidD_SetFeature(HANDLE device, PVOID report, ULONG length);
