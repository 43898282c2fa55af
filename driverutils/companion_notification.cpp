/*
 * Fills and checks the fixed-size record two drivers pass through a named kernel callback object,
 * and opens such an object by name. A notifier zeroes and presets a record with
 * InitializeCompanionNotification before notifying, and a receiver checks a record from another
 * driver with IsCompanionNotificationWellFormed before reading it.
 */
#include "driverutils/companion_notification.h"

#include <cstring>

#include "driverutils/wide_text.h"

namespace driverutils {

namespace {

// At 2 bytes per character, 0x7FFF characters come to 65534 bytes, which still fits the USHORT
// lengths of a UNICODE_STRING.
inline constexpr std::size_t kMaxObjectNameChars = 0x7FFF;

}  // namespace

void InitializeCompanionNotification(COMPANION_NOTIFICATION_RECORD* record, ULONG64 request,
                                     const USB_TOPOLOGY_ADDRESS& topologyAddress) {
    std::memset(record, 0, sizeof(*record));
    record->size = kCompanionNotificationSize;
    record->version = kCompanionNotificationVersion;
    record->request = request;
    // A notification that no driver answers therefore reads back as a failure.
    SetCompanionNotificationStatus(record, STATUS_UNSUCCESSFUL);
    record->topologyAddress = topologyAddress;
}

bool IsCompanionNotificationWellFormed(const COMPANION_NOTIFICATION_RECORD* record) {
    return record != nullptr && record->size >= kCompanionNotificationSize &&
           record->version == kCompanionNotificationVersion;
}

NTSTATUS OpenCompanionNotificationObject(const WCHAR* name, PCALLBACK_OBJECT* object) {
    if (name == nullptr || object == nullptr) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    const std::size_t chars = text::BoundedLength(name, kMaxObjectNameChars);
    UNICODE_STRING text{USHORT(chars * sizeof(WCHAR)), USHORT(chars * sizeof(WCHAR)), const_cast<PWSTR>(name)};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
    return ExCreateCallback(object, &attributes, TRUE, TRUE);
}

}  // namespace driverutils
