// What differs between the four drivers that build in the utilities: each
// driver fills one Options record (or takes its ready-made one below) and
// points its device context at it, so that one library serves all of them.
#pragma once

#include <span>

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

namespace driverutils {

// One entry of a driver's event-log message table: the message ID (the
// entry's event code) and its text as the message compiler stores it, with
// %1 for the device or driver name and %2 for the insertion string.
struct MessageEntry {
    ULONG id;
    const char* text;
};

// When a failed vendor or class control transfer leaves an event-log entry.
enum class VendorRequestEventRule {
    OnSendFailureOrUsbdError,  // the send failed, or the device answered with a USB error
    OnSendFailureOnly,         // only when the send itself failed
    Never,
};

// How the notification remover finishes the waiting requests of a file
// object that leaves the notification set.
enum class NotificationRemoverKind {
    // Marks the record's state word (offset 8) with 1 and completes the
    // request with success and the record size.
    MarkStateAndSucceed,
    // Zeroes the record and completes the request with STATUS_CANCELLED and
    // the record size.
    ZeroAndCancel,
};

struct Options {
    // The driver's service name as installed. RegisterMessageTable keys the
    // table by the service name of the driver object it is given, which is
    // this one in a product installation.
    const char* driverName;
    std::span<const MessageEntry> messages;

    // ControlVendorOrClassRequest's "ERRORWDF" entry: when it is written and
    // under which message ID.
    VendorRequestEventRule vendorRequestEventRule;
    ULONG vendorRequestEventId;

    // The descriptor query knows selectors 0 and 1 (the DFU interface and
    // functional descriptors) besides 100, 110 and 120.
    bool dfuDescriptorSelectors;

    // QueryInstanceString: when the device descriptor names a serial-number
    // string, the instance string is the whole last segment of the instance
    // ID (the serial number) instead of that segment without its last two
    // "&" parts.
    bool wholeInstanceIdWhenSerialString;

    // The record a waiting notification request carries and how the
    // remover completes it.
    ULONG notificationRecordSize;
    NotificationRemoverKind notificationRemover;

    // The descriptor query's selector 110 gives the string's text (the
    // header stripped, NUL-terminated within the output) through the
    // bounds-safe reader, instead of the descriptor as the device sent it.
    bool strippedStringSelector = false;
};

// Event-log message IDs shared by the drivers' tables.
inline constexpr ULONG kBulkEventDeviceErrorCode = 0xC008000E;  // "device %1 ecode:%2."
inline constexpr ULONG kEventInfoCode = 0x40070001;              // "device %1 icode:%2."
inline constexpr ULONG kEventWarningCode = 0x80070003;           // "device %1 wcode:%2."
inline constexpr ULONG kEventErrorCode = 0xC0070002;             // "device %1 ecode:%2."

inline constexpr MessageEntry kBulkDriverMessages[] = {
    {0x40070001, "StartDevice succeeded for device %1, Results:%2.\r\n"},
    {0x40070003, "AddDevice: device:%1 ProductCode:%2.\r\n"},
    {0x40070004, "AddDevice: succeeded for device %1, Results:%2.\r\n"},
    {0x40080008, "IOCTL Bulk Update succeeded for device %1, Results:%2.\r\n"},
    {0x4008000A, "EEPROM rewrite succeeded for device %1, Results:%2.\r\n"},
    {0x4008000D, "dev %1 %2.\r\n"},
    {0x8008000F, "device %1 wcode:%2.\r\n"},
    {0xC0070002, "StartDevice failure for device %1, Results:%2.\r\n"},
    {0xC0070005, "AddDevice: failure for device %1, Results:%2.\r\n"},
    {0xC0070006, "AddDevice: failure for driver %1, Results:%2.\r\n"},
    {0xC0070007, "Device %1 had product ID mismatch:%2.\r\n"},
    {0xC0080009, "UpdateDeviceFirmware failure for device %1, Results:%2.\r\n"},
    {0xC008000B, "EEPROM rewrite failure for device %1, Results:%2.\r\n"},
    {0xC008000C, "Device caps for device %1 in bad state, Results:%2.\r\n"},
    {0xC008000E, "device %1 ecode:%2.\r\n"},
};

inline constexpr MessageEntry kCommonDriverMessages[] = {
    {kEventInfoCode, "device %1 icode:%2.\r\n"},
    {kEventWarningCode, "device %1 wcode:%2.\r\n"},
    {kEventErrorCode, "device %1 ecode:%2.\r\n"},
};

inline constexpr ULONG kNotificationRecordSize = 540;
inline constexpr ULONG kBusNotificationRecordSize = 1024;

inline constexpr Options kBulkDriverOptions{
    "qzhbulk",
    kBulkDriverMessages,
    VendorRequestEventRule::OnSendFailureOrUsbdError,
    kBulkEventDeviceErrorCode,
    true,
    false,
    kNotificationRecordSize,
    NotificationRemoverKind::MarkStateAndSucceed,
};

inline constexpr Options kHidFilterOptions{
    "PelHidUsbDevLowerKVS",
    kCommonDriverMessages,
    VendorRequestEventRule::OnSendFailureOnly,
    kEventErrorCode,
    false,
    true,
    kNotificationRecordSize,
    NotificationRemoverKind::MarkStateAndSucceed,
    true,
};

inline constexpr Options kBusDriverOptions{
    "qzHidFsimBus",
    kCommonDriverMessages,
    VendorRequestEventRule::OnSendFailureOrUsbdError,
    kEventErrorCode,
    false,
    true,
    kBusNotificationRecordSize,
    NotificationRemoverKind::ZeroAndCancel,
};

inline constexpr Options kDfuDriverOptions{
    "PelSTDFUDev",
    kCommonDriverMessages,
    VendorRequestEventRule::Never,
    kEventErrorCode,
    true,
    true,
    kNotificationRecordSize,
    NotificationRemoverKind::MarkStateAndSucceed,
};

}  // namespace driverutils
