// The notifications two drivers of one physical device exchange through
// named kernel callback objects: the 112-byte record the notifier builds on
// its stack (owned by it, valid only during the notification), the request
// codes it carries, the objects' names, and opening an object the way every
// driver of the package does (create it when missing, several callbacks
// allowed, permanent). The notifier passes the request code as the first
// argument of the notification and the record as the second.
#pragma once

#include <cstddef>

#include "platform/kernel/callback_object.h"
#include "platform/usb/descriptors.h"

namespace driverutils {

// The objects' names.
inline constexpr const WCHAR* kStmDfuNotificationObject = u"\\Callback\\QzStmDfu32ClassDrvNot";
inline constexpr const WCHAR* kXusbGamepadNotificationObject = u"\\Callback\\QzXusbGamepadDrvNot";
inline constexpr const WCHAR* kNxpBulkNotificationObject = u"\\Callback\\QzNXPBulkDrvNot";

// The request codes.
enum CompanionRequest : ULONG64 {
    // Write the device's 64-bit manufacturing serial through the record's
    // output address and report success.
    kCompanionRequestManufacturingSerial = 0x1001,
    // The same, as the DFU class driver also knows it.
    kCompanionRequestDfuManufacturingSerial = 0x1002,
    // Send vendor request 0xF2 (out, wValue 0, wIndex 0xD011, no data,
    // 500 ms) to the receiver's device and report its status.
    kCompanionRequestVendorF2 = 0x1003,
};

inline constexpr ULONG kCompanionNotificationSize = 0x70;
inline constexpr ULONG kCompanionNotificationVersion = 1;

// Little-endian, byte-exact (every field at its natural alignment, so no
// packing is needed); everything not named is zero.
struct COMPANION_NOTIFICATION_RECORD {
    ULONG size;     // 0x70
    ULONG version;  // 1
    ULONG64 request;
    // Request 0x1001: where the answering driver writes the serial (may be
    // null).
    ULONG64* serialNumberOutput;
    ULONG64 companionVendorId;   // the asking device's companion, zero-extended
    ULONG64 companionProductId;
    ULONG64 reserved40;
    // Preset to STATUS_UNSUCCESSFUL sign-extended; the answering driver
    // writes an NTSTATUS, whose low 32 bits readers take.
    LONG64 status;
    UCHAR reserved56[24];
    USB_TOPOLOGY_ADDRESS topologyAddress;  // of the asking device
};

static_assert(sizeof(void*) == 8, "the record carries a 64-bit address");
static_assert(sizeof(COMPANION_NOTIFICATION_RECORD) == kCompanionNotificationSize);
static_assert(offsetof(COMPANION_NOTIFICATION_RECORD, version) == 4);
static_assert(offsetof(COMPANION_NOTIFICATION_RECORD, request) == 8);
static_assert(offsetof(COMPANION_NOTIFICATION_RECORD, serialNumberOutput) == 16);
static_assert(offsetof(COMPANION_NOTIFICATION_RECORD, companionVendorId) == 24);
static_assert(offsetof(COMPANION_NOTIFICATION_RECORD, companionProductId) == 32);
static_assert(offsetof(COMPANION_NOTIFICATION_RECORD, reserved40) == 40);
static_assert(offsetof(COMPANION_NOTIFICATION_RECORD, status) == 48);
static_assert(offsetof(COMPANION_NOTIFICATION_RECORD, reserved56) == 56);
static_assert(offsetof(COMPANION_NOTIFICATION_RECORD, topologyAddress) == 80);

// Zeroes the record and fills size, version, the request, the preset
// status and the asking device's topology address.
void InitializeCompanionNotification(COMPANION_NOTIFICATION_RECORD* record, ULONG64 request,
                                     const USB_TOPOLOGY_ADDRESS& topologyAddress);

// Whether a record that came from another driver may be read whole: size at
// least 0x70 and version 1.
bool IsCompanionNotificationWellFormed(const COMPANION_NOTIFICATION_RECORD* record);

// The status an answering driver left (its low 32 bits).
inline NTSTATUS CompanionNotificationStatus(const COMPANION_NOTIFICATION_RECORD& record) {
    return static_cast<NTSTATUS>(static_cast<ULONG>(static_cast<ULONG64>(record.status)));
}
// Stores an answer's status, sign-extended as the notifier preset it.
inline void SetCompanionNotificationStatus(COMPANION_NOTIFICATION_RECORD* record, NTSTATUS status) {
    record->status = static_cast<LONG64>(status);
}

// Opens the named object, creating it when missing (case-insensitive name,
// permanent, several callbacks allowed). PASSIVE_LEVEL.
NTSTATUS OpenCompanionNotificationObject(const WCHAR* name, PCALLBACK_OBJECT* object);

}  // namespace driverutils
