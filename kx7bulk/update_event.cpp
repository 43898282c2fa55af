/*
 * Writes one event-log entry for an update. The result and the status become hex text, which is
 * logged against the device's WDM object. The status decides between the success event and the
 * failure event.
 */
#include "kx7bulk/update_event.h"

#include <iterator>

#include "driverutils/event_log.h"
#include "driverutils/wide_text.h"
#include "kx7bulk/fdo_data.h"

namespace kx7bulk {

void LogUpdateEvent(WDFDEVICE device, ULONG result, NTSTATUS status) {
    WCHAR text[64];
    const ULONG numbers[] = {result, ULONG(status)};
    // When the text cannot be formatted, no entry is logged at all.
    if (!NT_SUCCESS(driverutils::text::FormatHex(text, sizeof(text), "Code:%x status:%x", numbers,
                                                 std::size(numbers)))) {
        return;
    }
    driverutils::kx7utils_LogEvent(FdoGetData(device)->wdmDevice,
                                   NT_SUCCESS(status) ? kEventUpdateSucceeded : kEventUpdateFailed, text,
                                   IRP_MJ_DEVICE_CONTROL);
}

}  // namespace kx7bulk
