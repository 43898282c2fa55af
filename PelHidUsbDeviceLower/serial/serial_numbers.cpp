/*
 * Writes and checks device serial numbers through HID feature report 0xF2, and applies the
 * registry's serial policy to a device record. ApplySerialPolicy may first call the invalidating
 * write, then the generator, and finally stores the resulting serial in the device-ID record and
 * three extension fields. Each write is a class SET_REPORT followed by a 300 ms wait and a
 * GET_REPORT read-back that must echo the written value. Random words come from a per-device seed
 * kept in the extension and are drawn by RtlRandomEx or by a test source held in an atomic
 * pointer.
 */
#include "PelHidUsbDeviceLower/serial/serial_numbers.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "driverutils/usb_control.h"
#include "platform/core/trace.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/time.h"

namespace pelhid {

namespace {

// One 32-bit half of the invalid serial. The draws reject it and 0, so neither half of a generated
// serial is 0 or all ones, and the whole serial is never 0 or all ones either.
constexpr ULONG kInvalidHalf = 0xFFFFFFFF;

std::atomic<SerialRandomSource> g_randomSource{nullptr};

void waitMs(ULONG ms) {
    LARGE_INTEGER interval;
    // A negative interval means relative time in 100 ns units: 10 ms gives -100000.
    interval.QuadPart = -LONGLONG(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Seeded once per device, from the tick count mixed with the device's own
// identity, and kept across draws: two devices prepared in the same tick,
// or two draws in one tick, do not give the same number.
ULONG draw(PDEVICE_EXTENSION extension) {
    if (!extension->randomSeeded) {
        LARGE_INTEGER tick;
        KeQueryTickCount(&tick);
        // The device object's address is folded in as two 32-bit halves, so both halves of a
        // 64-bit pointer reach the seed.
        const auto identity = ULONG64(reinterpret_cast<std::uintptr_t>(extension->ownDevice));
        extension->randomSeed = ULONG(tick.QuadPart) ^ ULONG(identity) ^ ULONG(identity >> 32) ^
                                (ULONG(extension->topology.RootHubPortNumber) << 24) ^ extension->productCode;
        extension->randomSeeded = TRUE;
    }
    SerialRandomSource source = g_randomSource.load();
    // Both generators update the seed in place, so consecutive draws on one device differ.
    return source != nullptr ? source(&extension->randomSeed) : RtlRandomEx(&extension->randomSeed);
}

// A word that is neither 0 nor all ones, in at most ten draws.
NTSTATUS drawWord(PDEVICE_EXTENSION extension, ULONG* word) {
    for (ULONG i = 0; i < kSerialDraws; ++i) {
        const ULONG value = draw(extension);
        if (value != 0 && value != kInvalidHalf) {
            *word = value;
            return STATUS_SUCCESS;
        }
        // Each rejected value costs a 10 ms wait before the next draw; ten rejections fail the
        // word.
        waitMs(kSerialDrawWaitMs);
    }
    return STATUS_UNSUCCESSFUL;
}

void putLe32(UCHAR* at, ULONG value) {
    // Little-endian: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) at[i] = UCHAR(value >> (8 * i));
}

ULONG transferLength(PDEVICE_EXTENSION extension, ULONG length) {
    // Never more than the device's feature report: a 64-byte buffer on a device with a 33-byte
    // report moves 33 bytes.
    return std::min<ULONG>(length, extension->caps.featureReportSize);
}

NTSTATUS featureTransfer(PDEVICE_EXTENSION extension, bool write, UCHAR* buffer, ULONG length) {
    ULONG transferred = 0;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    // 0x01 is HID GET_REPORT and 0x09 is SET_REPORT, both using the feature-report wValue. Reads
    // accept a short reply, so a device answering with fewer bytes is not an error.
    const ULONG direction = write ? USBD_TRANSFER_DIRECTION_OUT : (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        extension->device, URB_FUNCTION_CLASS_INTERFACE, write ? 0x09 : 0x01, kSerialReportValue, 0, direction, buffer,
        nullptr, transferLength(extension, length), &transferred, kSerialTransferTimeoutMs, &usbd, 0);
    // A transfer that the stack reports as done but whose USB status shows failure is turned into
    // a failure.
    if (NT_SUCCESS(status) && !USBD_SUCCESS(usbd)) status = STATUS_UNSUCCESSFUL;
    return status;
}

// The write report: F2, the maker's vendor ID, FF, the ID byte, the serial.
void fillWriteReport(UCHAR* buffer, ULONG length, UCHAR idByte, ULONG low, ULONG high) {
    std::memset(buffer, 0, length);
    buffer[0] = kSerialReportId;
    buffer[1] = 0x9C;
    buffer[2] = 0x3A;
    buffer[3] = 0xFF;
    buffer[4] = idByte;
    putLe32(buffer + 5, low);
    putLe32(buffer + 9, high);
}

// The serial and ID byte the device reports back.
NTSTATUS readBack(PDEVICE_EXTENSION extension, UCHAR* buffer, ULONG length, ULONG64* serial, UCHAR* idByte) {
    std::memset(buffer, 0, length);
    buffer[0] = kSerialReportId;
    const NTSTATUS status = featureTransfer(extension, false, buffer, length);
    if (!NT_SUCCESS(status)) return status;
    const ULONG count = std::min<ULONG>(extension->caps.serialByteCount, 8);
    ULONG64 value = 0;
    // The read layout differs from the write: the ID byte is at 8 and the little-endian serial
    // starts at 9. A full 8-byte serial therefore spans bytes 9 to 16, which is why 17 bytes are
    // the minimum.
    for (ULONG i = 0; i < count; ++i) value |= ULONG64(buffer[9 + i]) << (8 * i);
    *serial = value;
    *idByte = buffer[8];
    return STATUS_SUCCESS;
}

bool usable(PDEVICE_EXTENSION extension, UCHAR* buffer, ULONG length) {
    // Both the caller's buffer and the device's report must reach 17 bytes, because a transfer
    // moves the smaller of the two.
    return buffer != nullptr && length >= kSerialReportMinimum &&
           extension->caps.featureReportSize >= kSerialReportMinimum;
}

void trace(std::string_view what, NTSTATUS status) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceIdentification, kTraceComponent, "{}: {:#x}", what,
               ULONG(status));
}

}  // namespace

// A plain store into the atomic pointer. Draws load it fresh each time, so a change applies from
// the next draw.
void SetSerialRandomSource(SerialRandomSource source) { g_randomSource = source; }

NTSTATUS GenerateNewULONGLONGSerialNumberForF2FeatureDevice(PDEVICE_EXTENSION extension, UCHAR* buffer,
                                                           ULONG length, ULONG64* serial, UCHAR* idByte) {
    if (!usable(extension, buffer, length) || serial == nullptr || idByte == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < kSerialAttempts; ++attempt) {
        ULONG low = 0;
        ULONG high = 0;
        status = drawWord(extension, &low);
        // Each failed step moves on to the next attempt with new words, and its status is the one
        // returned if all five attempts fail.
        if (!NT_SUCCESS(status)) continue;
        waitMs(kSerialDrawWaitMs);
        status = drawWord(extension, &high);
        if (!NT_SUCCESS(status)) continue;

        // A zero ID byte from the caller is replaced with 0x80.
        fillWriteReport(buffer, length, *idByte != 0 ? *idByte : kDefaultSerialIdByte, low, high);
        status = featureTransfer(extension, true, buffer, length);
        if (!NT_SUCCESS(status)) continue;
        waitMs(kSerialWriteSettleMs);
        if (extension->productCode == 16) {
            // The write cannot be read back on this product: writing again
            // would only leave another unknown serial in the device.
            return STATUS_NOT_IMPLEMENTED;
        }
        ULONG64 back = 0;
        UCHAR echoed = 0;
        status = readBack(extension, buffer, length, &back, &echoed);
        if (!NT_SUCCESS(status)) continue;
        // The halves combine high over low: low 0x11223344 and high 0x55667788 must come back as
        // 0x5566778811223344.
        if (back != ((ULONG64(high) << 32) | low)) {
            status = STATUS_UNSUCCESSFUL;
            trace("serial read back differs", status);
            continue;
        }
        *serial = back;
        *idByte = echoed;
        return STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS SetSerialToInvalidForF2FeatureDevice(PDEVICE_EXTENSION extension, UCHAR* buffer, ULONG length,
                                              ULONG64* serial) {
    if (!usable(extension, buffer, length) || serial == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // Writes ID byte 0xFF and both halves all ones. Unlike generation, there is a single attempt,
    // and each failure returns at once.
    fillWriteReport(buffer, length, 0xFF, kInvalidHalf, kInvalidHalf);
    NTSTATUS status = featureTransfer(extension, true, buffer, length);
    if (!NT_SUCCESS(status)) return status;
    waitMs(kSerialWriteSettleMs);
    // As in generation, product 16 stops after the write and leaves *serial unchanged.
    if (extension->productCode == 16) return STATUS_NOT_IMPLEMENTED;
    ULONG64 back = 0;
    UCHAR echoed = 0;
    status = readBack(extension, buffer, length, &back, &echoed);
    if (!NT_SUCCESS(status)) return status;
    if (back != kInvalidSerial) return STATUS_UNSUCCESSFUL;
    *serial = kInvalidSerial;
    return STATUS_SUCCESS;
}

void ApplySerialPolicy(PDEVICE_EXTENSION extension, UCHAR* buffer, ULONG length, ULONG64 serial, UCHAR idByte,
                       bool resetOnly) {
    const FILTER_PARAMETERS& parameters = extension->parameters;
    if (parameters.resetSerialNumberToInvalid != 0) {
        // On success this sets the local serial to all ones, which meets the regeneration test
        // below, so one call can both reset and write a new serial; on failure the serial keeps
        // its reported value.
        const NTSTATUS status = SetSerialToInvalidForF2FeatureDevice(extension, buffer, length, &serial);
        if (!NT_SUCCESS(status)) trace("serial not reset to invalid", status);
    }
    if (!resetOnly && parameters.doNotGenerateNewRandomSerialNumber == 0 &&
        (serial == 0 || serial == kInvalidSerial)) {
        // Starts from the reported values, so the new write uses the reported ID byte (0x80 if it
        // is 0). A failed generation leaves both values alone before the fallback below.
        ULONG64 fresh = serial;
        UCHAR echoed = idByte;
        const NTSTATUS status =
            GenerateNewULONGLONGSerialNumberForF2FeatureDevice(extension, buffer, length, &fresh, &echoed);
        if (NT_SUCCESS(status)) {
            serial = fresh;
            idByte = echoed;
        } else {
            trace("no new serial", status);
            // The ID byte keeps its reported value even when the serial falls back to all ones.
            serial = kInvalidSerial;
        }
    }
    const ULONG count = std::min<ULONG>(extension->caps.serialByteCount, 8);
    UCHAR data[8];
    // All eight bytes are laid out little-endian, but only the record's serial byte count, at most
    // 8, is passed on.
    for (int i = 0; i < 8; ++i) data[i] = UCHAR(serial >> (8 * i));
    driverutils::SetDeviceIdRecord(&extension->deviceId, 1, &idByte, data, count);
    // The final serial goes into all three fields, so they agree after every call.
    extension->serialAsRead = serial;
    extension->currentSerial = serial;
    extension->caps.serialNumber = serial;
}

}  // namespace pelhid
