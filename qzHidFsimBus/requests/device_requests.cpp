/*
 * Builds each request as one control transfer on the parent's device through
 * driverutils::ControlVendorOrClassRequest or GetUSBDescriptor, in a fixed stack buffer or a
 * tagged non-paged pool buffer. Every pool buffer is freed before return except the configuration
 * descriptor, whose ownership passes to the caller. The version, EEPROM and reboot requests are
 * independent single transfers. The repetition test only chains GetConfigurationDescriptor and
 * FreeConfigurationDescriptor, checking the present flag between rounds.
 */
#include "qzHidFsimBus/requests/device_requests.h"

#include <algorithm>
#include <cstring>

#include "driverutils/usb_control.h"
#include "driverutils/usb_descriptors.h"
#include "platform/core/le.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/pool_api.h"
#include "platform/usb/urb.h"

namespace fsimbus {
namespace {

constexpr UCHAR kGetReport = 0x01;
constexpr UCHAR kSetReport = 0x09;
constexpr UCHAR kEepromReadRequest = 0x52;
// In wValue the high byte is the HID report type (3, feature) and the low byte is the report ID,
// which byte 0 of the report buffer repeats.
constexpr USHORT kVersionsReportValue = 0x03F2;  // feature report 0xF2
constexpr USHORT kEepromWriteReportValue = 0x03F3;
constexpr ULONG kFeatureReportBytes = 64;
constexpr ULONG kEepromAnswerBytes = 65;
constexpr UCHAR kConfigurationType = 2;
constexpr ULONG kRequestTag = MakeTag("QZrq");
constexpr ULONG kDefaultFeatureReportBytes = 0x40;

}  // namespace

NTSTATUS GetFirmwareVersion(PFDO_DATA fdo, ULONG* version) {
    UCHAR report[kFeatureReportBytes] = {};
    report[0] = 0xF2;
    ULONG transferred = 0;
    const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        fdo->device, URB_FUNCTION_CLASS_INTERFACE, kGetReport, kVersionsReportValue, 0,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, report, nullptr, sizeof(report), &transferred,
        kDeviceRequestTimeoutMs, nullptr, 0);
    // Only bytes 6-7 are used, widened to ULONG; a reply shorter than eight bytes leaves them at
    // their zero fill, so the version reads 0.
    if (NT_SUCCESS(status)) *version = core::loadLe<USHORT>(&report[6]);
    return status;
}

NTSTATUS ReadDeviceEEPROM(PFDO_DATA fdo, USHORT index, USHORT value, PVOID buffer, ULONG length) {
    // With the 62-byte cap the request asks at most 63 bytes, the count byte plus data, which fits
    // the 65-byte answer buffer.
    if (length > kEepromReadMaximum) return STATUS_INVALID_DEVICE_REQUEST;
    UCHAR answer[kEepromAnswerBytes] = {};
    ULONG transferred = 0;
    // Asks length + 1 bytes because byte 0 is the device's count; for example, a length of 10 asks
    // for 11 bytes.
    const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        fdo->device, URB_FUNCTION_VENDOR_DEVICE, kEepromReadRequest, value, index,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, answer, nullptr, length + 1, &transferred,
        kDeviceRequestTimeoutMs, nullptr, 0);
    if (!NT_SUCCESS(status)) return status;
    // Never more than the caller asked for, whatever count the device claims.
    const ULONG count = std::min<ULONG>(answer[0], length);
    // A count of 0 copies nothing but still returns success.
    if (count != 0) std::memcpy(buffer, &answer[1], count);
    return status;
}

NTSTATUS WriteDeviceEEPROM(PFDO_DATA fdo, USHORT index, USHORT value, const void* data, ULONG length) {
    // 57 data bytes plus the 7-byte header fill the 64-byte block exactly, so the copy at offset 7
    // cannot pass its end.
    if (length > kEepromWriteMaximum) return STATUS_INVALID_DEVICE_REQUEST;
    UCHAR block[kFeatureReportBytes] = {};
    // Header layout: byte 0 is the report ID, bytes 1-2 kVendorId little-endian, byte 3 the low
    // byte of index, bytes 4-5 value little-endian, and byte 6 the data length.
    block[0] = 0xF3;
    core::storeLe<USHORT>(&block[1], kVendorId);
    block[3] = UCHAR(index);
    core::storeLe<USHORT>(&block[4], value);
    block[6] = UCHAR(length);
    if (length != 0) std::memcpy(&block[kEepromWriteHeader], data, length);
    // Host to device: the block is what the device is to store.
    ULONG transferred = 0;
    // Only the header plus data goes out, so 10 data bytes send 17; index is also sent as wIndex.
    return driverutils::ControlVendorOrClassRequest(fdo->device, URB_FUNCTION_CLASS_INTERFACE, kSetReport,
                                                    kEepromWriteReportValue, index, 0, block, nullptr,
                                                    length + kEepromWriteHeader, &transferred,
                                                    kDeviceRequestTimeoutMs, nullptr, 0);
}

NTSTATUS RebootToDfuMode(PFDO_DATA fdo) {
    // A record that reports no feature-report size falls back to 64 bytes.
    ULONG size = fdo->caps.featureReportSize;
    if (size == 0) size = kDefaultFeatureReportBytes;
    // The reboot command is five bytes; a record naming less cannot carry it.
    if (size < 5) return STATUS_INVALID_DEVICE_STATE;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kRequestTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The zero fill makes the bytes after the five-byte command go out as zeros; with size 64 the
    // command is followed by 59 zero bytes.
    std::memset(buffer, 0, size);
    const UCHAR command[] = {0xF2, 0x9C, 0x3A, 0x01, 0x3F};
    std::memcpy(buffer, command, sizeof(command));
    ULONG transferred = 0;
    const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        fdo->device, URB_FUNCTION_CLASS_INTERFACE, kSetReport, kVersionsReportValue, 0, 0, buffer, nullptr, size,
        &transferred, kDeviceRequestTimeoutMs, nullptr, 0);
    // Freed whatever the transfer's status.
    ExFreePoolWithTag(buffer, kRequestTag);
    return status;
}

NTSTATUS GetConfigurationDescriptor(PFDO_DATA fdo, USB_CONFIGURATION_DESCRIPTOR** descriptor) {
    *descriptor = nullptr;
    USB_CONFIGURATION_DESCRIPTOR header{};
    ULONG returned = 0;
    USBD_STATUS usbd = 0;
    // The first read asks only for the 9-byte header, which is enough to learn wTotalLength, the
    // size of the whole configuration set.
    NTSTATUS status = driverutils::GetUSBDescriptor(fdo->device, kConfigurationType, 0, 0, &header, sizeof(header),
                                                    &returned, kDeviceRequestTimeoutMs, &usbd);
    if (!NT_SUCCESS(status)) return status;
    // A short header or a zero total is no error: the caller gets success with a null pointer,
    // which RunRepetitionTest treats as the end.
    if (returned < sizeof(header) || header.wTotalLength == 0) return STATUS_SUCCESS;
    const ULONG total = header.wTotalLength;
    auto* buffer = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, total, kRequestTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Reads the full wTotalLength bytes; if it fails, the buffer is freed and *descriptor stays
    // null.
    status = driverutils::GetUSBDescriptor(fdo->device, kConfigurationType, 0, 0, buffer, total, &returned,
                                           kDeviceRequestTimeoutMs, &usbd);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, kRequestTag);
        return status;
    }
    *descriptor = buffer;
    return STATUS_SUCCESS;
}

void FreeConfigurationDescriptor(USB_CONFIGURATION_DESCRIPTOR* descriptor) {
    // Null is accepted, so callers may free without checking.
    if (descriptor != nullptr) ExFreePoolWithTag(descriptor, kRequestTag);
}

NTSTATUS RunRepetitionTest(PFDO_DATA fdo, ULONG count, ULONG delayMs) {
    // A count of 0 returns success without any transfer.
    for (ULONG i = 0; i < count; ++i) {
        USB_CONFIGURATION_DESCRIPTOR* descriptor = nullptr;
        const NTSTATUS status = GetConfigurationDescriptor(fdo, &descriptor);
        // The first failing read ends the test with its status.
        if (!NT_SUCCESS(status)) return status;
        if (descriptor == nullptr) return STATUS_SUCCESS;
        FreeConfigurationDescriptor(descriptor);
        // Checking before and after the delay lets a device removed during the wait end the loop
        // without another request.
        if (ReadFlag(&fdo->present) == 0) return STATUS_SUCCESS;
        if (delayMs != 0) {
            LARGE_INTEGER interval;
            // A negative value is a relative wait in 100 ns units, so 20 ms becomes -200000.
            interval.QuadPart = -LONGLONG(delayMs) * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        if (ReadFlag(&fdo->present) == 0) return STATUS_SUCCESS;
    }
    return STATUS_SUCCESS;
}

}  // namespace fsimbus
