// The control interface: every code runs on the parallel queue; the codes
// it does not know go on to the sequential queue. The device-operation
// mutex inside the operations keeps two callers' sequences apart.
#include <algorithm>
#include <cstring>

#include "PelDFUDevice_VST/control/control_codes.h"
#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/poll_wait.h"
#include "PelDFUDevice_VST/lifecycle/dfu_driver.h"
#include "PelDFUDevice_VST/memory/memory_readers.h"
#include "PelDFUDevice_VST/operations/device_operations.h"
#include "driverutils/application_token.h"
#include "driverutils/device_context.h"
#include "driverutils/registry.h"
#include "driverutils/request_buffers.h"
#include "driverutils/usb_control.h"
#include "driverutils/usb_descriptors.h"
#include "driverutils/usb_send.h"
#include "driverutils/wide_text.h"
#include "platform/kernel/pool_api.h"
#include "platform/wdf/request.h"

namespace peldfu {
namespace {

using namespace driverutils::requests;

// The pause between descriptor reads when the repetition test gets only a 4-byte count and no
// pause value.
constexpr ULONG kRepetitionDefaultPauseMs = 2;
// The fixed header of a USB configuration descriptor. Its bytes 2 and 3 hold wTotalLength,
// little-endian.
constexpr ULONG kConfigurationHeaderBytes = 9;
// Used for both the header read and the full read of the configuration descriptor.
constexpr ULONG kDescriptorTimeoutMs = 500;
// The USB descriptor type of a configuration descriptor.
constexpr UCHAR kConfigurationType = 2;
// The allocation and the free of the full-descriptor buffer must use this same tag.
constexpr ULONG kConfigurationTag = MakeTag("sd5f");
// The size of DFU_REGISTRY_READ_REQUEST.valueName in units. A bounded length equal to this value
// means the name has no NUL.
constexpr ULONG kRegistryNameUnits = 128;

// Built once per request by the parallel dispatcher, so every handler sees the same device, both
// contexts and the buffer lengths the framework passed in.
struct Call {
    WDFDEVICE device;
    PFDO_DATA data;
    PUTILS_DEVICE_CONTEXT utils;
    WDFREQUEST request;
    size_t outputLength;
    size_t inputLength;
};

// Information is forced to 0 on failure, so a failing handler never reports a byte count. For
// example, a status of STATUS_INVALID_PARAMETER with information 8 completes with 0.
void complete(const Call& call, NTSTATUS status, ULONG_PTR information = 0) {
    WdfRequestCompleteWithInformation(call.request, status, NT_SUCCESS(status) ? information : 0);
}

// The input of at least `minimum` bytes; completes the request when there
// is none.
const UCHAR* inputOrFail(const Call& call, size_t minimum) {
    PVOID input = nullptr;
    NTSTATUS status = InputOf(call.request, minimum, &input);
    // The request is already completed on this path, so every caller must return at once when it
    // gets null.
    if (!NT_SUCCESS(status)) {
        complete(call, status);
        return nullptr;
    }
    return static_cast<const UCHAR*>(input);
}

// Reads the first 4 input bytes through memcpy, so an unaligned buffer is fine. The value comes
// out in native little-endian order, matching the records.
ULONG inputValue(const UCHAR* input) {
    ULONG value;
    std::memcpy(&value, input, sizeof(value));
    return value;
}

// Copies at most units − 1 characters and always writes a NUL, so the destination must hold
// `units` elements and `units` must be at least 1. For example, a 200-unit source with units 128
// copies 127 units and puts the NUL at index 127.
void copyUnits(WCHAR* destination, const WCHAR* source, ULONG units) {
    const size_t length = driverutils::text::BoundedLength(source, units - 1);
    std::memcpy(destination, source, length * sizeof(WCHAR));
    destination[length] = 0;
}

// Answers with fixed values and never touches the device.
void driverVersion(const Call& call) {
    const DFU_DRIVER_VERSION_RECORD record{5, 9, 5, 9, 1};
    CompleteWithRecord(call.request, &record, sizeof(record));
}

// directionIn 0 sends a class or vendor request to the device and 1 reads from it. Only a read
// reports a byte count. The WDM IRP is handed on because IoctlClassOrVendorRequest takes it
// alongside the record.
void passThrough(const Call& call, UCHAR directionIn) {
    const UCHAR* input = inputOrFail(call, sizeof(driverutils::VENDOR_OR_CLASS_REQUEST_RECORD));
    if (input == nullptr) return;
    PIRP irp = WdfRequestWdmGetIrp(call.request);
    if (irp == nullptr) return complete(call, STATUS_INVALID_DEVICE_STATE);
    driverutils::VENDOR_OR_CLASS_REQUEST_RECORD record;
    std::memcpy(&record, input, sizeof(record));
    ULONG64 information = 0;
    NTSTATUS status = driverutils::IoctlClassOrVendorRequest(call.device, &record, irp, directionIn, &information);
    complete(call, status, directionIn ? ULONG_PTR(information) : 0);
}

// Needs 12 input bytes. An output buffer is optional; without one, a null buffer and a capacity of
// 0 are passed on.
void usbDescriptor(const Call& call) {
    PVOID input = nullptr;
    NTSTATUS status = InputOf(call.request, 12, &input);
    if (!NT_SUCCESS(status)) return complete(call, status);
    // The answer goes into the same (buffered) buffer, as long as the
    // request's output length.
    PVOID output = nullptr;
    std::size_t capacity = 0;
    if (!NT_SUCCESS(OutputOf(call.request, 1, &output, &capacity))) output = nullptr;
    ULONG64 information = 0;
    status = driverutils::IoctlGetUsbDescriptor(call.device, input, output, ULONG(capacity), &information);
    // The reported count is clamped to the buffer. For example, an 18-byte descriptor with a
    // 9-byte buffer reports 9.
    complete(call, status, ULONG_PTR(std::min<ULONG64>(information, capacity)));
}

// Needs 4 input bytes. IoctlBeginDfu selects input[0] as the alternate setting and only traces
// input[1].
void beginDfu(const Call& call) {
    const UCHAR* input = inputOrFail(call, sizeof(ULONG));
    if (input == nullptr) return;
    complete(call, IoctlBeginDfu(call.device, call.request, input));
}

// The token comes from the device's applicationToken, and `one` is always 1.
void deviceObject(const Call& call) {
    DFU_DEVICE_OBJECT_RECORD record{};
    record.deviceObject = driverutils::qzutils_ApplicationTokenOf(&call.data->applicationToken);
    // A device without a DFU interface reports interface 0.
    const USB_INTERFACE_DESCRIPTOR* dfu = call.utils->dfuInterfaceDescriptor;
    record.dfuInterfaceNumber = dfu != nullptr ? dfu->bInterfaceNumber : 0;
    record.one = 1;
    CompleteWithRecord(call.request, &record, sizeof(record));
}

// The 1040-byte record is taken from pool rather than the stack and freed after completion. The
// memset leaves the reserved bytes and string tails zero.
void deviceInformation(const Call& call) {
    auto* record = static_cast<DFU_DEVICE_INFORMATION_RECORD*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(DFU_DEVICE_INFORMATION_RECORD), MakeTag("dfin")));
    if (record == nullptr) return complete(call, STATUS_INSUFFICIENT_RESOURCES);
    std::memset(record, 0, sizeof(*record));
    const PFDO_DATA data = call.data;
    record->appVendorId = data->identity.appVendorId;
    record->appProductId = data->identity.appProductId;
    record->appRevision = data->identity.appRevision;
    copyUnits(record->serialString, data->serialString, 128);
    copyUnits(record->manufacturerName, data->identity.manufacturerName, 128);
    copyUnits(record->productName, data->identity.productName, 128);
    // For example, a full-speed device whose qualifier was read gets 0x10 | 0x01 = 0x11.
    record->flags = kInformationAlways | (data->deviceQualifierRead ? kInformationQualifierRead : 0) |
                    (data->highSpeed ? kInformationHighSpeed : 0);
    record->one = 1;
    CompleteWithRecord(call.request, record, sizeof(*record));
    ExFreePoolWithTag(record, MakeTag("dfin"));
}

// The output size is checked before the device state, so a too-small buffer fails with OutputOf's
// status even when no instance string exists. The answer is the string's byte count.
void instanceStringLength(const Call& call) {
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(call.request, sizeof(ULONG), &output);
    if (NT_SUCCESS(status) && call.data->instanceString == nullptr) status = STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(status)) return complete(call, status);
    CompleteWithValue(call.request, call.data->instanceStringBytes);
}

// The output must be at least instanceStringBytes long. Up to capacity / 2 − 1 units are copied
// and then terminated. For example, 10 bytes of capacity give 5 units, so at most 4 characters
// plus a NUL.
void instanceString(const Call& call) {
    if (call.data->instanceString == nullptr) return complete(call, STATUS_INVALID_DEVICE_STATE);
    PVOID output = nullptr;
    std::size_t capacity = 0;
    NTSTATUS status = OutputOf(call.request, call.data->instanceStringBytes, &output, &capacity);
    if (!NT_SUCCESS(status)) return complete(call, status);
    const size_t units = capacity / sizeof(WCHAR);
    // A 1-byte buffer gives 0 units, which leaves no room even for the NUL.
    if (units == 0) return complete(call, STATUS_UNSUCCESSFUL);
    const size_t length = driverutils::text::BoundedLength(call.data->instanceString, units - 1);
    auto* text = static_cast<WCHAR*>(output);
    std::memcpy(text, call.data->instanceString, length * sizeof(WCHAR));
    text[length] = 0;
    complete(call, STATUS_SUCCESS, length * sizeof(WCHAR) + 1);
}

// The capability record is returned only once capsComplete is set; before that the request fails
// with STATUS_INVALID_DEVICE_STATE.
void capabilityRecord(const Call& call) {
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(call.request, sizeof(DEVICE_CAPS2), &output);
    if (NT_SUCCESS(status) && !DfuFlagSet(&call.data->capsComplete)) status = STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(status)) return complete(call, status);
    std::memcpy(output, &call.data->caps, sizeof(DEVICE_CAPS2));
    complete(call, STATUS_SUCCESS, sizeof(DEVICE_CAPS2));
}

// Refused when the capability record reports no segment strings. Otherwise all 1024 bytes are
// zeroed, then each segment's string is written into its own 128-unit slot.
void segmentStrings(const Call& call) {
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(call.request, kSegmentStringsRecordBytes, &output);
    if (NT_SUCCESS(status) && call.data->caps.segmentStringsPresent == 0) status = STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(status)) return complete(call, status);
    auto* slots = static_cast<WCHAR*>(output);
    std::memset(slots, 0, kSegmentStringsRecordBytes);
    for (ULONG segment = 0; segment < kSegmentCount; ++segment) {
        // Slot n starts at unit n × 128. For example, segment 2 starts at unit 256, which is byte
        // 512.
        copyUnits(slots + segment * kSegmentStringUnits, call.data->segmentString[segment], kSegmentStringUnits);
    }
    complete(call, STATUS_SUCCESS, kSegmentStringsRecordBytes);
}

// Both buffers are checked first: 260 input bytes and 4 output bytes. Only a DWORD from the
// driver's global parameters can be read.
void registryRead(const Call& call) {
    const UCHAR* input = inputOrFail(call, sizeof(DFU_REGISTRY_READ_REQUEST));
    if (input == nullptr) return;
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(call.request, sizeof(ULONG), &output);
    if (!NT_SUCCESS(status)) return complete(call, status);
    DFU_REGISTRY_READ_REQUEST request;
    std::memcpy(&request, input, sizeof(request));
    // The name must end within its 128 units: an unterminated one is never
    // handed to the registry.
    if (request.selector != 1 || driverutils::text::BoundedLength(request.valueName, kRegistryNameUnits) ==
                                     kRegistryNameUnits) {
        return complete(call, STATUS_INVALID_PARAMETER);
    }
    ULONG value = 0;
    status = driverutils::ReadRegGlobalParameterDword(call.device, request.valueName, &value);
    if (!NT_SUCCESS(status)) return complete(call, status);
    std::memcpy(output, &value, sizeof(value));
    complete(call, STATUS_SUCCESS, sizeof(value));
}

// The request succeeds whatever DfuOperationDetach returns.
void detach(const Call& call) {
    // Fewer than 4 input bytes are no input: time-out 0.
    USHORT timeout = 0;
    if (call.inputLength >= sizeof(ULONG)) {
        const UCHAR* input = inputOrFail(call, sizeof(ULONG));
        if (input == nullptr) return;
        // The timeout is the low two input bytes, little-endian. For example, E8 03 00 00 gives
        // 1000.
        timeout = USHORT(input[0] | (input[1] << 8));
    }
    (void)DfuOperationDetach(call.device, timeout);
    complete(call, STATUS_SUCCESS);
}

// The erase status is only traced; the request completes with success regardless.
void eraseEepromSection(const Call& call) {
    const UCHAR* input = inputOrFail(call, sizeof(ULONG));
    if (input == nullptr) return;
    NTSTATUS status = ST32DFUEraseEEPROMSectionInDeviceMemorySpace(call.device, inputValue(input));
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceControl, "EEPROM section erase: 0x{:08X}",
              static_cast<ULONG>(status));
    complete(call, STATUS_SUCCESS);
}

// One read of the configuration descriptor from the device: its header,
// then the whole of it when it is longer.
NTSTATUS readConfigurationOnce(WDFDEVICE device) {
    UCHAR header[kConfigurationHeaderBytes] = {};
    ULONG returned = 0;
    NTSTATUS status = driverutils::GetUSBDescriptor(device, kConfigurationType, 0, 0, header, sizeof(header),
                                                    &returned, kDescriptorTimeoutMs, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // A header shorter than 9 bytes counts as a failed read even when the transfer itself
    // succeeded.
    if (returned != sizeof(header)) return STATUS_UNSUCCESSFUL;
    // For example, header bytes 2 and 3 of 0x20 and 0x00 give 32, which triggers a second read of
    // 32 bytes. A total of 9 or less stops after the header.
    const ULONG total = header[2] | (ULONG{header[3]} << 8);
    if (total <= sizeof(header)) return STATUS_SUCCESS;
    auto* whole = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, total, kConfigurationTag));
    if (whole == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = driverutils::GetUSBDescriptor(device, kConfigurationType, 0, 0, whole, total, &returned,
                                           kDescriptorTimeoutMs, nullptr);
    if (NT_SUCCESS(status) && returned != total) status = STATUS_UNSUCCESSFUL;
    ExFreePoolWithTag(whole, kConfigurationTag);
    return status;
}

// With 8 input bytes the second ULONG is the pause in milliseconds; with 4 bytes the pause
// defaults to 2 ms. The test completes with the last read's status.
void repetitionTest(const Call& call) {
    ULONG count = 0;
    ULONG pauseMs = kRepetitionDefaultPauseMs;
    PVOID input = nullptr;
    if (NT_SUCCESS(InputOf(call.request, 2 * sizeof(ULONG), &input))) {
        count = inputValue(static_cast<const UCHAR*>(input));
        pauseMs = inputValue(static_cast<const UCHAR*>(input) + sizeof(ULONG));
    } else {
        const UCHAR* shortInput = inputOrFail(call, sizeof(ULONG));
        if (shortInput == nullptr) return;
        count = inputValue(shortInput);
    }
    // A count of 0 reads nothing and succeeds.
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        status = readConfigurationOnce(call.device);
        // Presence is checked both before and after the pause, so a removal during the sleep ends
        // the loop without another read.
        if (!NT_SUCCESS(status) || !DfuFlagSet(&call.data->present)) break;
        if (pauseMs != 0) DfuSleepMs(pauseMs);
        if (!DfuFlagSet(&call.data->present)) break;
    }
    complete(call, status);
}

// Changes the cached capability record only, not the chip. For example, 0x00020105 sets
// versionWord1 to 0x0105, and sets versionWord2 to 0x0002 only when versionCount is at least 2.
void overrideFirmwareVersion(const Call& call) {
    const UCHAR* input = inputOrFail(call, sizeof(ULONG));
    if (input == nullptr) return;
    DEVICE_CAPS2& caps = call.data->caps;
    if (caps.versionLocationPresent == 0) return complete(call, STATUS_INVALID_DEVICE_REQUEST);
    const ULONG version = inputValue(input);
    caps.firmwareVersion = version;
    if (caps.versionCount >= 1) caps.versionWord1 = version & 0xFFFF;
    if (caps.versionCount > 1) caps.versionWord2 = version >> 16;
    complete(call, STATUS_SUCCESS);
}

// Allowed only while readProtectedMode is non-zero. The request succeeds whatever the operation
// returns.
void readUnprotect(const Call& call) {
    if (call.data->readProtectedMode == 0) return complete(call, STATUS_INVALID_DEVICE_REQUEST);
    (void)DfuOperationReadUnprotect(call.device);
    complete(call, STATUS_SUCCESS);
}

// The output length itself, 1 to 16 bytes, is the number of bytes asked for. The reported count is
// what DfuOperationReadOptionBytes says it read.
void readOptionBytes(const Call& call) {
    if (call.outputLength < 1 || call.outputLength > kMaxOptionBytesTransfer) {
        return complete(call, STATUS_INVALID_PARAMETER);
    }
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(call.request, call.outputLength, &output);
    if (!NT_SUCCESS(status)) return complete(call, status);
    ULONG count = 0;
    status = DfuOperationReadOptionBytes(call.device, static_cast<PUCHAR>(output), ULONG(call.outputLength), &count);
    complete(call, status, count);
}

// Writes exactly the input length, which must be 1 to 16 bytes. The input check uses that same
// length as its minimum.
void writeOptionBytes(const Call& call) {
    if (call.inputLength < 1 || call.inputLength > kMaxOptionBytesTransfer) {
        return complete(call, STATUS_INVALID_PARAMETER);
    }
    const UCHAR* input = inputOrFail(call, call.inputLength);
    if (input == nullptr) return;
    complete(call, DfuOperationWriteOptionBytes(call.device, input, ULONG(call.inputLength)));
}

// Stores the whole ULONG as given. kIoctlGetOptionByteWrites hands it back unchanged.
void setOptionByteWrites(const Call& call) {
    const UCHAR* input = inputOrFail(call, sizeof(ULONG));
    if (input == nullptr) return;
    call.data->optionByteWritesAllowed = inputValue(input);
    complete(call, STATUS_SUCCESS);
}

// Returns the record CopyDeviceIdRecord fills from the device's deviceId store.
void deviceIdRecord(const Call& call) {
    driverutils::DEVICE_ID_RECORD record;
    UCHAR valid = 0;
    driverutils::CopyDeviceIdRecord(&call.data->deviceId, &record, &valid);
    CompleteWithRecord(call.request, &record, sizeof(record));
}

// The 40-byte block is returned only after an identity read has marked it valid.
void oneTimeProgrammableBlock(const Call& call) {
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(call.request, kOneTimeProgrammableBlockBytes, &output);
    if (NT_SUCCESS(status) && !call.data->otpBlockValid) status = STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(status)) return complete(call, status);
    std::memcpy(output, call.data->otpBlock, kOneTimeProgrammableBlockBytes);
    complete(call, STATUS_SUCCESS, kOneTimeProgrammableBlockBytes);
}

// On success the sequential queue owns the request. Only a failed forward is completed here.
void forward(const Call& call) {
    NTSTATUS status = WdfRequestForwardToIoQueue(call.request, call.data->sequentialQueue);
    if (!NT_SUCCESS(status)) complete(call, status);
}

}  // namespace

// Every branch either completes the request or forwards it, and any code not listed goes to the
// sequential queue.
void PDFUDeviceEvtIoDeviceControlParallel(WDFQUEUE queue, WDFREQUEST request, size_t outputLength,
                                          size_t inputLength, ULONG controlCode) {
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    const Call call{device, DfuDataOf(device), driverutils::ContextOf(device), request, outputLength, inputLength};
    switch (controlCode) {
    case kIoctlDriverVersion: return driverVersion(call);
    case kIoctlRequestOut: return passThrough(call, 0);
    case kIoctlRequestIn: return passThrough(call, 1);
    case kIoctlUsbDescriptor: return usbDescriptor(call);
    case kIoctlBeginDfu: return beginDfu(call);
    case kIoctlDeviceObject: return deviceObject(call);
    case kIoctlDeviceInformation: return deviceInformation(call);
    case kIoctlInstanceStringLength: return instanceStringLength(call);
    case kIoctlInstanceString: return instanceString(call);
    case kIoctlCapabilityRecord: return capabilityRecord(call);
    case kIoctlSegmentStrings: return segmentStrings(call);
    case kIoctlRegistryRead: return registryRead(call);
    // Cycling or resetting the port reports success whatever the underlying call returns; leaving
    // DFU does the same.
    case kIoctlCyclePort: (void)driverutils::CyclePort(device); return complete(call, STATUS_SUCCESS);
    case kIoctlResetPort: (void)driverutils::ResetPort(device); return complete(call, STATUS_SUCCESS);
    case kIoctlDetach: return detach(call);
    case kIoctlLeaveDfu: (void)DfuOperationLeave(device); return complete(call, STATUS_SUCCESS);
    case kIoctlEraseEepromSection: return eraseEepromSection(call);
    case kIoctlSetIdle: return complete(call, DfuOperationSetIdle(device));
    // Reports the bound currently in use, whether the default of 75 or a registry value.
    case kIoctlBusyWaitCount: return CompleteWithValue(request, call.data->busyWaitIterations);
    case kIoctlRepetitionTest: return repetitionTest(call);
    case kIoctlOverrideFirmwareVersion: return overrideFirmwareVersion(call);
    case kIoctlReadProtectedMode: return CompleteWithValue(request, call.data->readProtectedMode);
    case kIoctlReadUnprotect: return readUnprotect(call);
    case kIoctlReadOptionBytes: return readOptionBytes(call);
    case kIoctlWriteOptionBytes: return writeOptionBytes(call);
    case kIoctlGetOptionByteWrites: return CompleteWithValue(request, call.data->optionByteWritesAllowed);
    case kIoctlSetOptionByteWrites: return setOptionByteWrites(call);
    case kIoctlDeviceIdRecord: return deviceIdRecord(call);
    case kIoctlOneTimeProgrammableBlock: return oneTimeProgrammableBlock(call);
    case kIoctlMassErase: return complete(call, DfuOperationMassErase(device));
    default: return forward(call);
    }
}

// Only unlisted codes reach this queue, and only kIoctlSequentialProbe succeeds here. Every other
// code fails with STATUS_INVALID_DEVICE_REQUEST.
void PDFUDeviceEvtIoDeviceControlSequential(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG controlCode) {
    WdfRequestCompleteWithInformation(
        request, controlCode == kIoctlSequentialProbe ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST, 0);
}

}  // namespace peldfu
