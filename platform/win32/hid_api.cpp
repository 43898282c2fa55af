#include "platform/win32/hid_api.h"

#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/hid/hid_user.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

struct HIDP_PREPARSED_DATA_BLOCK {
    std::vector<UCHAR> bytes;
};

namespace {

app::Process& io() {
    win32::Process* p = win32::Process::current();
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return p->io();
}

BOOLEAN answer(const app::IoResult& result) {
    if (result.ok()) return TRUE;
    SetLastError(result.win32Error());
    return FALSE;
}

}  // namespace

BOOLEAN HidD_GetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes) {
    if (attributes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return answer(hid::HidD_GetAttributes(io(), device, *attributes));
}

BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsed) {
    if (preparsed == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto block = std::make_unique<HIDP_PREPARSED_DATA_BLOCK>();
    if (!answer(hid::HidD_GetPreparsedData(io(), device, block->bytes))) return FALSE;
    *preparsed = block.release();
    return TRUE;
}

BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsed) {
    if (preparsed == nullptr) return FALSE;
    delete preparsed;
    return TRUE;
}

NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA preparsed, HIDP_CAPS* caps) {
    if (preparsed == nullptr || caps == nullptr) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    return hid::HidP_GetCaps(preparsed->bytes, *caps);
}

BOOLEAN HidD_GetFeature(HANDLE device, PVOID report, ULONG length) {
    if (report == nullptr || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return answer(hid::HidD_GetFeature(io(), device, std::span<UCHAR>(static_cast<UCHAR*>(report), length)));
}

BOOLEAN HidD_SetFeature(HANDLE device, PVOID report, ULONG length) {
    if (report == nullptr || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return answer(
        hid::HidD_SetFeature(io(), device, std::span<const UCHAR>(static_cast<const UCHAR*>(report), length)));
}
