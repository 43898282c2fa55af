/*
 * Implements the user-mode HID calls on top of the current process's I/O side. Each call checks
 * its pointer arguments, hands the work to the hid:: application functions, and turns their
 * outcome into a BOOLEAN, setting the Win32 last error on failure. CreateFileA first consumes any
 * failure injected for it on the machine, then rejects names without a device prefix before
 * opening. Preparsed data travels as a heap block: HidD_GetPreparsedData allocates it,
 * HidP_GetCaps reads its bytes and HidD_FreePreparsedData deletes it.
 */
#include "platform/win32/hid_api.h"

#include <span>
#include <string>
#include <vector>

#include "platform/hid/hid_user.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

// Owns the preparsed bytes; a program only ever holds a pointer to one of these, so it never sees
// their layout.
struct HIDP_PREPARSED_DATA_BLOCK {
    std::vector<UCHAR> bytes;
};

namespace {

// Every call must come from a thread of some process; otherwise it throws logic_error instead of
// returning an error.
app::Process& io() {
    win32::Process* process = win32::Process::current();
    if (process == nullptr) throw std::logic_error("a HID call outside any process");
    return process->io();
}

// TRUE on success; otherwise FALSE, with the outcome's Win32 code as the last error.
BOOLEAN result(const app::IoResult& outcome) {
    if (outcome.ok()) return TRUE;
    SetLastError(outcome.win32Error());
    return FALSE;
}

}  // namespace

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    win32::Process* process = win32::Process::current();
    if (process == nullptr) throw std::logic_error("CreateFileA outside any process");
    // The injected failure is consumed before the path is even looked at, so a test can make one
    // open fail with a chosen code even for a valid device path.
    if (auto injected = process->system().takeInjectedFailure("CreateFileA")) {
        SetLastError(*injected);
        return INVALID_HANDLE_VALUE;
    }
    std::string name = path ? path : "";
    if (name.rfind("\\\\?\\", 0) != 0 && name.rfind("\\\\.\\", 0) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    app::OpenResult opened = process->io().createFile(name, access);
    if (!opened.ok()) {
        SetLastError(opened.win32Error());
        return INVALID_HANDLE_VALUE;
    }
    return opened.handle;
}

BOOLEAN HidD_GetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes) {
    if (attributes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return result(hid::HidD_GetAttributes(io(), device, *attributes));
}

BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsed) {
    if (preparsed == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The block stays in the unique_ptr until the read succeeds, so a failed read frees it and
    // leaves *preparsed untouched; on success the caller owns it until HidD_FreePreparsedData.
    auto block = std::make_unique<HIDP_PREPARSED_DATA_BLOCK>();
    if (!result(hid::HidD_GetPreparsedData(io(), device, block->bytes))) return FALSE;
    *preparsed = block.release();
    return TRUE;
}

BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsed) {
    // A null block returns FALSE without setting the last error.
    if (preparsed == nullptr) return FALSE;
    delete preparsed;
    return TRUE;
}

NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA preparsed, HIDP_CAPS* caps) {
    if (preparsed == nullptr || caps == nullptr) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    return hid::HidP_GetCaps(preparsed->bytes, *caps);
}

BOOLEAN HidD_GetFeature(HANDLE device, PVOID buffer, ULONG length) {
    if (buffer == nullptr || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller's buffer is used in place as a span of `length` bytes; nothing is copied.
    return result(hid::HidD_GetFeature(io(), device, std::span<UCHAR>(static_cast<UCHAR*>(buffer), length)));
}

BOOLEAN HidD_SetFeature(HANDLE device, PVOID buffer, ULONG length) {
    if (buffer == nullptr || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return result(
        hid::HidD_SetFeature(io(), device, std::span<const UCHAR>(static_cast<const UCHAR*>(buffer), length)));
}
