/*
 * Serves the parent's control requests. BusEnumDeviceEvtIoDeviceControl finds the parent context
 * from the queue's device, and dispatch picks a handler by control code. Each handler returns a
 * Completion, which the entry point passes to WdfRequestCompleteWithInformation. Handlers that
 * write output get their buffer from zeroedOutput or record, which check the minimum length and
 * clear the whole buffer before storing little-endian values or copying fixed records. Handlers
 * that read structured input copy it into locals before using it. Unknown codes complete with
 * STATUS_INVALID_DEVICE_REQUEST.
 */
#include "qzHidFsimBus/control/control_codes.h"

#include <algorithm>
#include <cstring>

#include "driverutils/application_token.h"
#include "driverutils/device_id_record.h"
#include "driverutils/registry.h"
#include "driverutils/usb_control.h"
#include "driverutils/usb_descriptors.h"
#include "driverutils/usb_send.h"
#include "platform/core/le.h"
#include "platform/kernel/interlocked.h"
#include "platform/wdf/request.h"
#include "platform/wdf/usb_pipe.h"
#include "qzHidFsimBus/device/fdo_data.h"
#include "qzHidFsimBus/reader/bus_reader.h"
#include "qzHidFsimBus/requests/device_requests.h"

namespace fsimbus {
namespace {

// The capabilities request returns the whole DEVICE_CAPS2 record, so its output must hold at least
// this many bytes.
constexpr ULONG kCapabilitiesBytes = sizeof(DEVICE_CAPS2);
// The delay passed to RunRepetitionTest when the input carries only the 4-byte count.
constexpr ULONG kRepetitionDefaultDelayMs = 2;

// The output of at least `minimum` bytes, zeroed; null with the status set
// when the buffer is short.
UCHAR* zeroedOutput(WDFREQUEST request, std::size_t minimum, NTSTATUS* status, std::size_t* length = nullptr) {
    PVOID buffer = nullptr;
    std::size_t size = 0;
    *status = WdfRequestRetrieveOutputBuffer(request, minimum, &buffer, &size);
    if (!NT_SUCCESS(*status)) return nullptr;
    // The whole retrieved buffer is cleared, not just `minimum` bytes, so every byte a handler
    // leaves unwritten is zero; for example, a 4-byte value in a 16-byte buffer leaves bytes 4 to
    // 15 zero.
    std::memset(buffer, 0, size);
    if (length != nullptr) *length = size;
    return static_cast<UCHAR*>(buffer);
}

// Copies a NUL-terminated string of at most `units` (terminator included) into a zeroed field.
void copyBounded(UCHAR* field, const WCHAR* text, std::size_t units) {
    std::size_t count = 0;
    while (count + 1 < units && text[count] != 0) ++count;
    // At most units - 1 characters are copied into a field the caller has already zeroed, so the
    // field stays terminated: with units 128 and a 200-character text, 127 characters (254 bytes)
    // are copied and unit 127 stays zero.
    std::memcpy(field, text, count * sizeof(WCHAR));
}

// A handler's outcome: the status and byte count that BusEnumDeviceEvtIoDeviceControl completes
// the request with.
struct Completion {
    NTSTATUS status;
    ULONG_PTR information;
};

Completion value32(WDFREQUEST request, ULONG value) {
    NTSTATUS status;
    UCHAR* out = zeroedOutput(request, sizeof(ULONG), &status);
    if (out == nullptr) return {status, 0};
    core::storeLe<ULONG>(out, value);
    // Information is 4 even when the buffer is larger, and the rest of the buffer was already
    // zeroed.
    return {STATUS_SUCCESS, sizeof(ULONG)};
}

// Copies a fixed record whole; a buffer shorter than `size` fails before anything is written.
Completion record(WDFREQUEST request, const void* bytes, std::size_t size) {
    NTSTATUS status;
    UCHAR* out = zeroedOutput(request, size, &status);
    if (out == nullptr) return {status, 0};
    std::memcpy(out, bytes, size);
    return {STATUS_SUCCESS, size};
}

Completion firmwareVersion(PFDO_DATA fdo, WDFREQUEST request) {
    PVOID probe = nullptr;
    // The output length is checked before the device is queried, so a short buffer fails without
    // any device traffic; value32 later retrieves and zeroes the buffer again.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &probe, nullptr);
    if (!NT_SUCCESS(status)) return {status, 0};
    ULONG version = 0;
    status = GetFirmwareVersion(fdo, &version);
    if (!NT_SUCCESS(status)) return {status, 0};
    return value32(request, version);
}

Completion readEeprom(PFDO_DATA fdo, WDFREQUEST request) {
    NTSTATUS status;
    UCHAR* out = zeroedOutput(request, sizeof(ULONG64), &status);
    if (out == nullptr) return {status, 0};
    // The device reads straight into the zeroed output; on failure its status is passed through
    // with information 0.
    status = ReadDeviceEEPROM(fdo, 0, 0, out, sizeof(ULONG64));
    return {status, NT_SUCCESS(status) ? sizeof(ULONG64) : 0};
}

Completion writeEeprom(PFDO_DATA fdo, WDFREQUEST request) {
    PVOID input = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(ULONG64), &input, nullptr);
    if (!NT_SUCCESS(status)) return {status, 0};
    UCHAR data[sizeof(ULONG64)];
    // The 8 input bytes are copied into a local before WriteDeviceEEPROM; nothing is returned, so
    // information is 0.
    std::memcpy(data, input, sizeof(data));
    return {WriteDeviceEEPROM(fdo, 0, 0, data, sizeof(data)), 0};
}

Completion repetitionTest(PFDO_DATA fdo, WDFREQUEST request) {
    PVOID input = nullptr;
    std::size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(ULONG), &input, &length);
    if (!NT_SUCCESS(status)) return {status, 0};
    const auto* bytes = static_cast<const UCHAR*>(input);
    const ULONG count = core::loadLe<ULONG>(bytes);
    // The delay is read only when the input holds a second ULONG: a 4-byte input with count 10
    // runs 10 repetitions with delay 2, while an 8-byte input supplies both values.
    const ULONG delay = length >= 2 * sizeof(ULONG) ? core::loadLe<ULONG>(bytes + 4) : kRepetitionDefaultDelayMs;
    return {RunRepetitionTest(fdo, count, delay), 0};
}

Completion versionRecord(WDFREQUEST request) {
    // The three values fill the first 12 bytes, and the rest of the 52-byte record stays zero.
    UCHAR bytes[kVersionRecordBytes] = {};
    core::storeLe<ULONG>(&bytes[0], 1);
    core::storeLe<ULONG>(&bytes[4], 3);
    core::storeLe<ULONG>(&bytes[8], 5);
    return record(request, bytes, sizeof(bytes));
}

Completion interfaceRecord(WDFREQUEST request) {
    // Four ULONGs and one ULONG64 fill all 24 bytes of the record.
    UCHAR bytes[kInterfaceRecordBytes] = {};
    core::storeLe<ULONG>(&bytes[0], 5);
    core::storeLe<ULONG>(&bytes[4], 7);
    core::storeLe<ULONG>(&bytes[8], 5);
    core::storeLe<ULONG>(&bytes[12], 7);
    core::storeLe<ULONG64>(&bytes[16], 7);
    return record(request, bytes, sizeof(bytes));
}

Completion vendorRequest(PFDO_DATA fdo, WDFREQUEST request, UCHAR directionIn) {
    PVOID input = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(driverutils::VENDOR_OR_CLASS_REQUEST_RECORD),
                                                    &input, nullptr);
    if (!NT_SUCCESS(status)) return {status, 0};
    // The class or vendor request is issued with the request's underlying IRP; without one, the
    // request fails with STATUS_INVALID_DEVICE_STATE.
    PIRP irp = WdfRequestWdmGetIrp(request);
    if (irp == nullptr) return {STATUS_INVALID_DEVICE_STATE, 0};
    driverutils::VENDOR_OR_CLASS_REQUEST_RECORD copy;
    std::memcpy(&copy, input, sizeof(copy));
    ULONG64 information = 0;
    status = driverutils::IoctlClassOrVendorRequest(fdo->device, &copy, irp, directionIn, &information);
    // Only the IN direction reports the transferred count as information; an OUT request always
    // completes with 0.
    return {status, directionIn ? ULONG_PTR(information) : 0};
}

Completion descriptorQuery(PFDO_DATA fdo, WDFREQUEST request) {
    PVOID input = nullptr;
    // The 12-byte query is copied before the output is retrieved; the output needs only 1 byte,
    // and its full length bounds the descriptor copy.
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 12, &input, nullptr);
    if (!NT_SUCCESS(status)) return {status, 0};
    UCHAR query[12];
    std::memcpy(query, input, sizeof(query));
    PVOID output = nullptr;
    std::size_t length = 0;
    status = WdfRequestRetrieveOutputBuffer(request, 1, &output, &length);
    if (!NT_SUCCESS(status)) return {status, 0};
    ULONG64 information = 0;
    status = driverutils::IoctlGetUsbDescriptor(fdo->device, query, output, ULONG(length), &information);
    return {status, NT_SUCCESS(status) ? ULONG_PTR(information) : 0};
}

Completion deviceIdentity(PFDO_DATA fdo, WDFREQUEST request) {
    UCHAR bytes[kDeviceIdentityBytes] = {};
    // The first 8 bytes carry the value from qzutils_ApplicationTokenOf, and bytes 8 to 15 stay
    // zero.
    core::storeLe<ULONG64>(bytes, driverutils::qzutils_ApplicationTokenOf(&fdo->applicationToken));
    return record(request, bytes, sizeof(bytes));
}

Completion deviceInformation(PFDO_DATA fdo, WDFREQUEST request) {
    NTSTATUS status;
    UCHAR* out = zeroedOutput(request, kDeviceInformationBytes, &status);
    if (out == nullptr) return {status, 0};
    core::storeLe<ULONG>(&out[0], fdo->deviceDescriptor.idVendor);
    core::storeLe<ULONG>(&out[4], fdo->deviceDescriptor.idProduct);
    // Each string field is 256 bytes (128 units), laid end to end at offsets 12, 268 and 524,
    // ending at 780; bytes 8 to 11 stay zero.
    copyBounded(&out[12], fdo->serialString, 128);
    copyBounded(&out[268], fdo->manufacturerString, 128);
    copyBounded(&out[524], fdo->productString, 128);
    // Bit 0 holds highSpeedCapable and bit 1 holds secondCapability.
    core::storeLe<ULONG>(&out[780], (fdo->highSpeedCapable ? 1u : 0u) | (fdo->secondCapability ? 2u : 0u));
    return {STATUS_SUCCESS, kDeviceInformationBytes};
}

Completion capabilities(PFDO_DATA fdo, WDFREQUEST request) {
    // Fails until capsValid is set; the compare-exchange of 0 with 0 reads the flag atomically
    // without changing it.
    if (InterlockedCompareExchange(&fdo->capsValid, 0, 0) == 0) return {STATUS_INVALID_DEVICE_STATE, 0};
    PVOID probe = nullptr;
    // The output length is checked before any EEPROM read below.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, kCapabilitiesBytes, &probe, nullptr);
    if (!NT_SUCCESS(status)) return {status, 0};
    const auto* bytes = reinterpret_cast<const UCHAR*>(&fdo->caps);
    // When all three bytes equal 1, the serial is refreshed from the EEPROM. A failed read keeps
    // the previous currentSerial, which is still written into caps.serialNumber, so the stored
    // record itself changes.
    if (bytes[1414] == 1 && bytes[1415] == 1 && bytes[3088] == 1) {
        ULONG64 serial = 0;
        if (NT_SUCCESS(ReadDeviceEEPROM(fdo, 0, 0, &serial, sizeof(serial)))) fdo->currentSerial = serial;
        fdo->caps.serialNumber = fdo->currentSerial;
    }
    return record(request, &fdo->caps, kCapabilitiesBytes);
}

Completion registryRead(PFDO_DATA fdo, WDFREQUEST request) {
    PVOID input = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, kRegistryReadBytes, &input, nullptr);
    if (!NT_SUCCESS(status)) return {status, 0};
    PVOID probe = nullptr;
    // The output length is checked before any registry read.
    status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &probe, nullptr);
    if (!NT_SUCCESS(status)) return {status, 0};
    // Copied before the output (the same buffer) is written; a name with no
    // terminator within its 128 units is refused.
    WCHAR name[kRegistryNameUnits];
    std::memcpy(name, input, sizeof(name));
    const ULONG kind = core::loadLe<ULONG>(static_cast<const UCHAR*>(input) + sizeof(name));
    if (std::find(std::begin(name), std::end(name), WCHAR(0)) == std::end(name)) return {STATUS_INVALID_PARAMETER, 0};
    ULONG value = 0;
    // Kind 1 reads a global parameter and kind 2 reads a value under the serial-named device key;
    // any other kind fails before any registry access.
    if (kind == 1) {
        status = driverutils::ReadRegGlobalParameterDword(fdo->device, name, &value);
    } else if (kind == 2) {
        status = driverutils::ReadDeviceKeyRegDWORDValue(fdo->device, driverutils::kSerialNamedDeviceKey, name, &value);
    } else {
        return {STATUS_INVALID_PARAMETER, 0};
    }
    if (!NT_SUCCESS(status)) return {status, 0};
    return value32(request, value);
}

Completion resetPipe(WDFUSBPIPE pipe) {
    // A pipe that was never set is refused rather than reset.
    if (pipe == nullptr) return {STATUS_INVALID_DEVICE_STATE, 0};
    return {WdfUsbTargetPipeResetSynchronously(pipe, nullptr, nullptr), 0};
}

Completion deviceIdRecord(PFDO_DATA fdo, WDFREQUEST request) {
    driverutils::DEVICE_ID_RECORD copy{};
    UCHAR valid = 0;
    // CopyDeviceIdRecord fills a zero-initialised local, which is then returned whole.
    driverutils::CopyDeviceIdRecord(&fdo->deviceId, &copy, &valid);
    return record(request, &copy, sizeof(copy));
}

// A start or stop still under way is reported to the application as success.
Completion pendingIsSuccess(NTSTATUS status) { return {status == STATUS_PENDING ? STATUS_SUCCESS : status, 0}; }

// Handlers return a Completion rather than completing the request; BusEnumDeviceEvtIoDeviceControl
// completes it.
Completion dispatch(PFDO_DATA fdo, WDFREQUEST request, ULONG code) {
    switch (code) {
        case IOCTL_BUS_GET_PRODUCT_CODE: return value32(request, fdo->productCode);
        case IOCTL_BUS_GET_FIRMWARE_VERSION: return firmwareVersion(fdo, request);
        case IOCTL_BUS_REBOOT_TO_DFU:
            // The device leaves as it reboots; what it answered does not matter.
            RebootToDfuMode(fdo);
            return {STATUS_SUCCESS, 0};
        case IOCTL_BUS_GET_SERIAL_NUMBER: {
            UCHAR bytes[sizeof(ULONG64)];
            core::storeLe<ULONG64>(bytes, fdo->parsedSerial);
            return record(request, bytes, sizeof(bytes));
        }
        case IOCTL_BUS_GET_TOPOLOGY_TYPE: return value32(request, fdo->topologyType);
        case IOCTL_BUS_GET_STATS: {
            NTSTATUS status;
            UCHAR* out = zeroedOutput(request, kStatisticsBytes, &status);
            if (out == nullptr) return {status, 0};
            // GetStats is passed 2100, so information is 2100 however large the buffer is.
            return {STATUS_SUCCESS, GetStats(&fdo->statistics, out, kStatisticsBytes)};
        }
        case IOCTL_BUS_READ_EEPROM: return readEeprom(fdo, request);
        case IOCTL_BUS_WRITE_EEPROM: return writeEeprom(fdo, request);
        case IOCTL_BUS_GET_VERSION: return versionRecord(request);
        case IOCTL_BUS_REPETITION_TEST:
        // Both repetition codes share one handler and one input layout.
        case IOCTL_BUS_REPETITION_TEST_2: return repetitionTest(fdo, request);
        case IOCTL_BUS_START_READER: return pendingIsSuccess(StartContinuousReader(fdo));
        case IOCTL_BUS_STOP_READER: return pendingIsSuccess(StopContinuousReader(fdo));
        case IOCTL_BUS_READER_STATE: {
            ULONG running = 0;
            const NTSTATUS status = GetContinuousReaderStartState(fdo, &running);
            if (!NT_SUCCESS(status)) return {status, 0};
            return value32(request, running);
        }
        // Resetting zeroes every counter and restores the version and size header.
        case IOCTL_BUS_RESET_STATS: ResetAllStats(&fdo->statistics); return {STATUS_SUCCESS, 0};
        case IOCTL_BUS_GET_INTERFACE_RECORD: return interfaceRecord(request);
        case IOCTL_BUS_VENDOR_REQUEST_OUT: return vendorRequest(fdo, request, 0);
        case IOCTL_BUS_VENDOR_REQUEST_IN: return vendorRequest(fdo, request, 1);
        case IOCTL_BUS_GET_DESCRIPTOR: return descriptorQuery(fdo, request);
        case IOCTL_BUS_GET_DEVICE_IDENTITY: return deviceIdentity(fdo, request);
        case IOCTL_BUS_GET_DEVICE_INFORMATION: return deviceInformation(fdo, request);
        case IOCTL_BUS_GET_CAPABILITIES: return capabilities(fdo, request);
        case IOCTL_BUS_READ_REGISTRY: return registryRead(fdo, request);
        case IOCTL_BUS_CYCLE_PORT: return {driverutils::CyclePort(fdo->device), 0};
        case IOCTL_BUS_RESET_IN_PIPE: return resetPipe(fdo->inPipe);
        case IOCTL_BUS_RESET_OUT_PIPE: return resetPipe(fdo->outPipe);
        case IOCTL_BUS_GET_DEVICE_ID_RECORD: return deviceIdRecord(fdo, request);
        default: return {STATUS_INVALID_DEVICE_REQUEST, 0};
    }
}

}  // namespace

void BusEnumDeviceEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t, ULONG code) {
    PFDO_DATA fdo = FdoGetData(WdfIoQueueGetDevice(queue));
    const Completion completion = dispatch(fdo, request, code);
    // The request is completed synchronously, with the handler's status and count, before the
    // callback returns.
    WdfRequestCompleteWithInformation(request, completion.status, completion.information);
}

}  // namespace fsimbus
