// The application side of HID: what a program does with a HID collection
// through the user-mode HID library (HidD_* and HidP_* calls) and
// SetupDiGetClassDevs, on top of a platform/app process. Status-based like
// platform/app: a Win32 stand-in turns the results into BOOLEAN and
// GetLastError. Reports are given and returned with their ID byte first (0
// when the device uses no IDs), as HidD_GetFeature and ReadFile have them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/app/process.h"
#include "platform/hid/hid_types.h"

namespace pnp {
class Manager;
}

namespace hid {

// The user-mode paths of the enabled HID device interfaces, as
// SetupDiEnumDeviceInterfaces lists them.
std::vector<std::string> hidDevicePaths(pnp::Manager& manager);

app::IoResult HidD_GetAttributes(app::Process& process, HANDLE handle, HIDD_ATTRIBUTES& attributes);
app::IoResult HidD_GetPreparsedData(app::Process& process, HANDLE handle, std::vector<UCHAR>& preparsed);
// HIDP_STATUS_SUCCESS, or HIDP_STATUS_INVALID_PREPARSED_DATA for a block
// that is not a collection's preparsed data.
NTSTATUS HidP_GetCaps(std::span<const UCHAR> preparsed, HIDP_CAPS& caps);

// `report` holds the ID in byte 0 and is filled from the device.
app::IoResult HidD_GetFeature(app::Process& process, HANDLE handle, std::span<UCHAR> report);
app::IoResult HidD_SetFeature(app::Process& process, HANDLE handle, std::span<const UCHAR> report);
app::IoResult HidD_GetInputReport(app::Process& process, HANDLE handle, std::span<UCHAR> report);
app::IoResult HidD_SetOutputReport(app::Process& process, HANDLE handle, std::span<const UCHAR> report);

app::IoResult HidD_GetProductString(app::Process& process, HANDLE handle, std::u16string& text);
app::IoResult HidD_GetManufacturerString(app::Process& process, HANDLE handle, std::u16string& text);
app::IoResult HidD_GetSerialNumberString(app::Process& process, HANDLE handle, std::u16string& text);

app::IoResult HidD_GetNumInputBuffers(app::Process& process, HANDLE handle, ULONG& count);
app::IoResult HidD_SetNumInputBuffers(app::Process& process, HANDLE handle, ULONG count);
app::IoResult HidD_FlushQueue(app::Process& process, HANDLE handle);

// ReadFile of `length` bytes (the input report length, or a multiple to take
// several at once); waits on the machine's clock until a report arrives.
// `reports` gets the bytes read.
app::IoResult readInputReports(app::Process& process, HANDLE handle, ULONG length, std::vector<UCHAR>& reports);
// WriteFile of one output report.
app::IoResult writeOutputReport(app::Process& process, HANDLE handle, std::span<const UCHAR> report);

}  // namespace hid
