// FilterEvtIoDeviceControlFromRawPdo: every control code an application
// sends to the raw child runs here, on the filter device, at PASSIVE_LEVEL.
#include "PelHidUsbDeviceLower/raw/raw_channel.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "PelHidUsbDeviceLower/identification/identification_reads.h"
#include "PelHidUsbDeviceLower/identification/wheel_type.h"
#include "PelHidUsbDeviceLower/lifecycle/filter_lifecycle.h"
#include "PelHidUsbDeviceLower/serial/reboot.h"
#include "driverutils/application_token.h"
#include "driverutils/registry.h"
#include "driverutils/usb_control.h"
#include "driverutils/usb_descriptors.h"
#include "driverutils/usb_send.h"
#include "platform/core/trace.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool_api.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/request.h"
#include "platform/wdf/usb_pipe.h"

namespace pelhid {

namespace {

// Millisecond limits for the control transfers and the pipe reset sent for raw-channel requests.
constexpr ULONG kPipeResetTimeoutMs = 500;
constexpr ULONG kClearFeatureTimeoutMs = 100;
constexpr ULONG kStallProbeTimeoutMs = 100;
constexpr ULONG kStatusProbeTimeoutMs = 100;
constexpr ULONG kDescriptorProbeTimeoutMs = 500;
// The delay in milliseconds between probes when the repetition request carries no second word.
constexpr ULONG kDefaultProbeDelayMs = 2;
// A long delay is waited in slices so a cancel or a removal ends it soon.
constexpr ULONG kProbeWaitSliceMs = 50;
constexpr ULONG kProbeBufferTag = MakeTag("PHpb");
constexpr ULONG kPipeUrbTag = MakeTag("PHpu");
// The vendor request sent by the stall probe in probePasses.
constexpr UCHAR kStallProbeRequest = 0xDB;

// Lists each control code with the least input and then the least output it needs: REPEAT_PROBE
// needs its 4-byte count and PRODUCT_CODE 4 output bytes. RawCodeMinimumFor looks the rows up. The
// handlers below still pass their own minimums when they retrieve buffers.
constexpr std::array<RawCodeMinimum, 24> kMinimums{{
    {IOCTL_RAW_PRODUCT_CODE, 0, 4},
    {IOCTL_RAW_NOT_IMPLEMENTED, 0, 0},
    {IOCTL_RAW_REBOOT_TO_DFU, 0, 0},
    {IOCTL_RAW_VERSION, 0, sizeof(RAW_VERSION_RECORD)},
    {IOCTL_RAW_REPEAT_PROBE, 4, 0},
    {IOCTL_RAW_INTERFACE, 0, sizeof(RAW_INTERFACE_RECORD)},
    {IOCTL_RAW_VENDOR_OUT, sizeof(driverutils::VENDOR_OR_CLASS_REQUEST_RECORD), 0},
    {IOCTL_RAW_VENDOR_IN, sizeof(driverutils::VENDOR_OR_CLASS_REQUEST_RECORD), 0},
    {IOCTL_RAW_DESCRIPTOR, 12, 0},
    {IOCTL_RAW_DEVICE_TOKEN, 0, sizeof(RAW_DEVICE_TOKEN_RECORD)},
    {IOCTL_RAW_DEVICE_INFORMATION, 0, sizeof(RAW_DEVICE_INFORMATION)},
    {IOCTL_RAW_INSTANCE_SIZE, 0, 4},
    {IOCTL_RAW_INSTANCE_STRING, 0, 0},  // the size 0x80882454 reports
    {IOCTL_RAW_CAPABILITIES, 0, sizeof(DEVICE_CAPS2)},
    {IOCTL_RAW_REGISTRY_PARAMETER, sizeof(RAW_REGISTRY_READ), 4},
    {IOCTL_RAW_CYCLE_PORT, 0, 0},
    {IOCTL_RAW_RESET_PORT, 0, 0},
    {IOCTL_RAW_REPEAT_PROBE_ALIAS, 4, 0},
    {IOCTL_RAW_RESET_IN_PIPE, 0, 0},
    {IOCTL_RAW_RESET_OUT_PIPE, 0, 0},
    {IOCTL_RAW_DEVICE_ID_RECORD, 0, sizeof(driverutils::DEVICE_ID_RECORD)},
    {IOCTL_RAW_SET_WHEEL_TYPE, 2, 0},
    {IOCTL_RAW_CLEAR_ENDPOINT_FEATURE, 0, 0},
    {IOCTL_RAW_WHEEL_QUERY, 0, kWheelAnswerBytes},
}};

void complete(WDFREQUEST request, NTSTATUS status, ULONG_PTR information = 0) {
    // Information is forced to 0 on failure, so handlers can pass their usual size on every path.
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? information : 0);
}

// The output buffer of at least `minimum` bytes, zeroed over its whole
// length (the system buffer is shared with the input: read that first).
NTSTATUS output(WDFREQUEST request, std::size_t minimum, void** buffer, std::size_t* length = nullptr) {
    std::size_t got = 0;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, minimum, buffer, &got);
    if (NT_SUCCESS(status)) {
        // The whole retrieved length is zeroed, not just the minimum, so bytes a handler leaves
        // alone come back as 0.
        std::memset(*buffer, 0, got);
        if (length != nullptr) *length = got;
    }
    return status;
}

void waitMs(ULONG ms) {
    LARGE_INTEGER interval;
    // KeDelayExecutionThread counts in 100-ns units, and a negative value means relative: 50 ms
    // becomes -500000.
    interval.QuadPart = -LONGLONG(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// ---- The repetition test ------------------------------------------------------

bool probePasses(PDEVICE_EXTENSION extension, std::size_t inputLength) {
    WDFDEVICE device = extension->device;
    ULONG transferred = 0;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    // The input length picks the probe, longest first: 32 or more sends the stall probe, 24 or
    // more reads the device descriptor, 16 or more sends GET_STATUS, and anything shorter reads
    // the configuration descriptor. A 20-byte input runs GET_STATUS.
    if (inputLength >= 32) {
        // A well-behaved device refuses this request: the stall is the pass.
        driverutils::ControlVendorOrClassRequest(device, URB_FUNCTION_VENDOR_DEVICE, kStallProbeRequest, 0, 0,
                                                 USBD_TRANSFER_DIRECTION_OUT, nullptr, nullptr, 0, &transferred,
                                                 kStallProbeTimeoutMs, &usbd, 1);
        // Only a STALL passes; a successful transfer or any other error fails the probe.
        return usbd == USBD_STATUS_STALL_PID;
    }
    if (inputLength >= 24) {
        UCHAR descriptor[sizeof(USB_DEVICE_DESCRIPTOR)] = {};
        return NT_SUCCESS(driverutils::GetUSBDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor,
                                                        sizeof descriptor, &transferred, kDescriptorProbeTimeoutMs,
                                                        &usbd));
    }
    if (inputLength >= 16) {
        UCHAR status2[2] = {};
        const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
            device, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 0, 0, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
            status2, nullptr, sizeof status2, &transferred, kStatusProbeTimeoutMs, &usbd, 1);
        // Passes only with success at both levels and exactly 2 status bytes.
        return NT_SUCCESS(status) && usbd == USBD_STATUS_SUCCESS && transferred == 2;
    }
    // Reads up to 255 bytes of the configuration descriptor; any nonzero transfer passes, and the
    // buffer is freed before the result is used.
    constexpr ULONG kConfigurationBytes = 255;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kConfigurationBytes, kProbeBufferTag));
    if (buffer == nullptr) return false;
    const NTSTATUS status =
        driverutils::GetUSBDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer, kConfigurationBytes,
                                      &transferred, kDescriptorProbeTimeoutMs, &usbd);
    ExFreePoolWithTag(buffer, kProbeBufferTag);
    return NT_SUCCESS(status) && transferred > 0;
}

bool repetitionMustEnd(PDEVICE_EXTENSION extension, WDFREQUEST request) {
    // True when the request was canceled or the device is marked absent, either by surprise
    // removal or by a failed suspend probe.
    return WdfRequestIsCanceled(request) || ReadFlag(&extension->present) == 0;
}

void repetitionTest(PDEVICE_EXTENSION extension, WDFREQUEST request, std::size_t inputLength) {
    PVOID input = nullptr;
    // The first 4 bytes hold the count, and bytes 4 to 7 hold the delay in milliseconds when the
    // input has 8 or more bytes. A 16-byte input of count 3 and delay 120 runs three GET_STATUS
    // probes, 120 ms apart.
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 4, &input, nullptr);
    if (!NT_SUCCESS(status)) return complete(request, status);
    const auto* words = static_cast<const UCHAR*>(input);
    ULONG count;
    std::memcpy(&count, words, 4);
    ULONG delayMs = kDefaultProbeDelayMs;
    if (inputLength >= 8) std::memcpy(&delayMs, words + 4, 4);

    status = STATUS_SUCCESS;
    // A count of 0 completes with success and sends nothing. A cancel gives STATUS_CANCELLED and a
    // failed probe STATUS_UNSUCCESSFUL. A device found absent ends the loop with success.
    for (ULONG i = 0; i < count; ++i) {
        if (WdfRequestIsCanceled(request)) {
            status = STATUS_CANCELLED;
            break;
        }
        if (!probePasses(extension, inputLength)) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (ReadFlag(&extension->present) == 0) break;
        for (ULONG waited = 0; waited < delayMs && !repetitionMustEnd(extension, request);) {
            // Waits in slices, so a 120 ms delay runs as 50, 50 and 20, and a cancel or removal is
            // seen between slices.
            const ULONG slice = std::min(kProbeWaitSliceMs, delayMs - waited);
            waitMs(slice);
            waited += slice;
        }
        // Checked again after the wait, so a removal during it ends the loop before another probe.
        if (ReadFlag(&extension->present) == 0) break;
    }
    // A canceled request is still completed here, with STATUS_CANCELLED.
    complete(request, status);
}

// ---- Pipes -------------------------------------------------------------------

NTSTATUS resetPipe(PDEVICE_EXTENSION extension, const FILTER_PIPE_SLOT& slot) {
    // The slot must be recorded and hold at least one handle. When it holds both, both are reset
    // and the result of the USBD reset is returned.
    if (!slot.recorded || (slot.pipe == nullptr && slot.usbdHandle == nullptr)) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    if (slot.pipe != nullptr) status = WdfUsbTargetPipeResetSynchronously(slot.pipe, nullptr, nullptr);
    if (slot.usbdHandle != nullptr) {
        status = ResetUsbdPipeWdm(slot.usbdHandle, extension->ownDevice, extension->lowerDevice, kPipeResetTimeoutMs);
    }
    return status;
}

// ---- Records -----------------------------------------------------------------

void copyUnits(WCHAR* to, const WCHAR* from, std::size_t units) {
    // Copies units - 1 units and sets the last to 0, so the result ends in a NUL even when the
    // source fills all its units. units must be at least 1.
    std::memcpy(to, from, (units - 1) * sizeof(WCHAR));
    to[units - 1] = 0;
}

void deviceInformation(PDEVICE_EXTENSION extension, WDFREQUEST request) {
    void* buffer = nullptr;
    NTSTATUS status = output(request, sizeof(RAW_DEVICE_INFORMATION), &buffer);
    if (!NT_SUCCESS(status)) return complete(request, status);
    auto* info = static_cast<RAW_DEVICE_INFORMATION*>(buffer);
    const USB_DEVICE_DESCRIPTOR& d = extension->deviceDescriptor;
    // A nonzero override wins per field. Preparation clears the overrides, so the descriptor's
    // values are reported until something sets one.
    info->vendorId = extension->overrideVendorId != 0 ? extension->overrideVendorId : d.idVendor;
    info->productId = extension->overrideProductId != 0 ? extension->overrideProductId : d.idProduct;
    info->version = extension->overrideVersion != 0 ? extension->overrideVersion : d.bcdDevice;
    copyUnits(info->serialNumber, extension->serialString, 128);
    copyUnits(info->manufacturer, extension->manufacturerString, 128);
    copyUnits(info->product, extension->productString, 128);
    // Bit 0 is set when the qualifier read found the device high-speed capable, and bit 1 follows
    // capabilityFlag.
    info->flags = (extension->highSpeedCapable ? 1u : 0u) | (extension->capabilityFlag ? 2u : 0u);
    complete(request, STATUS_SUCCESS, sizeof(RAW_DEVICE_INFORMATION));
}

void instanceSize(PDEVICE_EXTENSION extension, WDFREQUEST request) {
    void* buffer = nullptr;
    NTSTATUS status = output(request, 4, &buffer);
    if (!NT_SUCCESS(status)) return complete(request, status);
    ULONG bytes = 0;
    {
        driverutils::DeviceIdLock lock(&extension->deviceId);
        // The size is read under the lock, so it matches the string pointer current at that
        // moment.
        bytes = extension->instanceString != nullptr ? extension->instanceStringBytes : 0;
    }
    // With no string or a zero size, the request fails and nothing is written.
    if (bytes == 0) return complete(request, STATUS_INVALID_DEVICE_STATE);
    std::memcpy(buffer, &bytes, 4);
    complete(request, STATUS_SUCCESS, 4);
}

void instanceString(PDEVICE_EXTENSION extension, WDFREQUEST request) {
    ULONG bytes = 0;
    {
        driverutils::DeviceIdLock lock(&extension->deviceId);
        bytes = extension->instanceString != nullptr ? extension->instanceStringBytes : 0;
    }
    if (bytes == 0) return complete(request, STATUS_INVALID_DEVICE_STATE);
    // The lock is not held while the output buffer of exactly that size is retrieved and zeroed.
    // The string may be replaced meanwhile, which the bounded copy below allows for.
    void* buffer = nullptr;
    NTSTATUS status = output(request, bytes, &buffer);
    if (!NT_SUCCESS(status)) return complete(request, status);
    auto* out = static_cast<WCHAR*>(buffer);
    const ULONG limit = bytes / sizeof(WCHAR);
    ULONG end = limit;
    {
        // While this lock is held, SwapInstanceString cannot exchange the pointer, and it frees
        // the old string only after its own locked section. The string stays allocated for the
        // whole copy.
        driverutils::DeviceIdLock lock(&extension->deviceId);
        const PWSTR string = extension->instanceString;
        // Replaced meanwhile by one of another size: copied within this
        // request's limit, without truncation.
        if (string != nullptr) {
            // Copies at most limit units, the terminator included. A 10-character string with a
            // limit of 40 gives end 10.
            for (ULONG i = 0; i < limit; ++i) {
                out[i] = string[i];
                if (string[i] == 0) {
                    end = i;
                    break;
                }
            }
        }
    }
    // end stays at limit when the string is gone or has no terminator within the limit; the
    // request then fails.
    if (end == limit) return complete(request, STATUS_UNSUCCESSFUL);
    complete(request, STATUS_SUCCESS, end * sizeof(WCHAR) + 1);
}

void capabilities(PDEVICE_EXTENSION extension, WDFREQUEST request) {
    void* buffer = nullptr;
    NTSTATUS status = output(request, sizeof(DEVICE_CAPS2), &buffer);
    if (!NT_SUCCESS(status)) return complete(request, status);
    // The output buffer is retrieved first, so a too-small buffer fails with its own status before
    // validity is checked. Preparation and release set and clear capsValid.
    if (ReadFlag(&extension->capsValid) == 0) return complete(request, STATUS_INVALID_DEVICE_STATE);
    UpdateCapsBasedOnGetFeature(extension->device);  // a failed refresh leaves the record as it was
    std::memcpy(buffer, &extension->caps, sizeof(DEVICE_CAPS2));
    complete(request, STATUS_SUCCESS, sizeof(DEVICE_CAPS2));
}

void registryParameter(PDEVICE_EXTENSION extension, WDFREQUEST request) {
    PVOID input = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(RAW_REGISTRY_READ), &input, nullptr);
    if (!NT_SUCCESS(status)) return complete(request, status);
    RAW_REGISTRY_READ read;
    // The input is copied out before output() zeroes the buffer, which may be the same memory.
    std::memcpy(&read, input, sizeof read);
    void* buffer = nullptr;
    status = output(request, 4, &buffer);
    if (!NT_SUCCESS(status)) return complete(request, status);
    // Only tag 1 is accepted.
    if (read.tag != 1) return complete(request, STATUS_INVALID_PARAMETER);
    // The name ends at its first NUL within the 128 units, and must have one.
    WCHAR name[129] = {};
    ULONG units = 0;
    while (units < 128 && read.valueName[units] != 0) ++units;
    // An empty name, or one with no terminator within its 128 units, is rejected.
    if (units == 0 || units == 128) return complete(request, STATUS_INVALID_PARAMETER);
    // name holds 129 zeroed units, so the copied name of at most 127 units always ends in a NUL.
    std::memcpy(name, read.valueName, units * sizeof(WCHAR));
    ULONG value = 0;
    status = driverutils::ReadRegGlobalParameterDword(extension->device, name, &value);
    if (NT_SUCCESS(status)) std::memcpy(buffer, &value, 4);
    // The value is written only on success; complete drops the 4 bytes of information on failure.
    complete(request, status, 4);
}

void vendorRequest(PDEVICE_EXTENSION extension, WDFREQUEST request, UCHAR directionIn) {
    PVOID input = nullptr;
    NTSTATUS status =
        WdfRequestRetrieveInputBuffer(request, sizeof(driverutils::VENDOR_OR_CLASS_REQUEST_RECORD), &input, nullptr);
    if (!NT_SUCCESS(status)) return complete(request, status);
    driverutils::VENDOR_OR_CLASS_REQUEST_RECORD record;
    // The record is copied out of the system buffer before the transfer, which may write its
    // answer there.
    std::memcpy(&record, input, sizeof record);
    ULONG64 information = 0;
    status = driverutils::IoctlClassOrVendorRequest(extension->device, &record, WdfRequestWdmGetIrp(request),
                                                    directionIn, &information);
    // Only an IN transfer reports the bytes it returned; an OUT transfer completes with no
    // information.
    complete(request, status, directionIn ? ULONG_PTR(information) : 0);
}

void descriptorQuery(PDEVICE_EXTENSION extension, WDFREQUEST request, std::size_t outputLength) {
    PVOID input = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 12, &input, nullptr);
    if (!NT_SUCCESS(status)) return complete(request, status);
    UCHAR record[12];
    // The 12-byte query record is copied before the output buffer is retrieved, since the two may
    // share memory.
    std::memcpy(record, input, sizeof record);
    void* buffer = nullptr;
    std::size_t length = 0;
    // With no output buffer, a null buffer and a length of 0 go to IoctlGetUsbDescriptor.
    if (outputLength > 0) {
        status = WdfRequestRetrieveOutputBuffer(request, 1, &buffer, &length);
        if (!NT_SUCCESS(status)) return complete(request, status);
    }
    ULONG64 information = 0;
    status = driverutils::IoctlGetUsbDescriptor(extension->device, record, buffer, ULONG(length), &information);
    complete(request, status, ULONG_PTR(information));
}

template <typename Fill>
void fixedRecord(WDFREQUEST request, std::size_t size, Fill fill) {
    void* buffer = nullptr;
    const NTSTATUS status = output(request, size, &buffer);
    if (!NT_SUCCESS(status)) return complete(request, status);
    fill(buffer);
    complete(request, STATUS_SUCCESS, size);
}

// With FilterInternalDeviceIoControl 0 the raw queue is the device's default
// queue and also receives what the HID class driver sends down: that goes on
// unchanged, as from any filter.
bool passedDownWhenNotFromRawChild(PDEVICE_EXTENSION extension, WDFREQUEST request) {
    // Returns true when the request was forwarded and must not be touched again. With the
    // parameter set, every request is served here.
    if (extension->parameters.filterInternalDeviceIoControl != 0) return false;
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    // Requests on a file opened through the raw child stay here.
    if (file != nullptr && extension->rawChild != nullptr && WdfFileObjectGetDevice(file) == extension->rawChild) {
        return false;
    }
    WDF_REQUEST_SEND_OPTIONS options;
    // Send-and-forget: the request goes on in its current form, and the filter gets no completion
    // callback.
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    WdfRequestFormatRequestUsingCurrentType(request);
    // When the send fails, the request is completed here with the status the failed send left in
    // it.
    if (!WdfRequestSend(request, extension->ioTarget, &options)) WdfRequestComplete(request, WdfRequestGetStatus(request));
    return true;
}

}  // namespace

const RawCodeMinimum* RawCodeMinimumFor(ULONG code) {
    // A linear search over kMinimums; an unlisted code gives null.
    for (const RawCodeMinimum& row : kMinimums) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

NTSTATUS ClearFeature(WDFDEVICE device, ULONG recipient, USHORT featureSelector, USHORT index) {
    static constexpr USHORT kFunctions[] = {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE,
                                            URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,
                                            URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT};
    // recipient 0 is the device, 1 the interface and 2 the endpoint, used as the index into
    // kFunctions. Larger values are rejected before indexing.
    if (recipient > 2) return STATUS_INVALID_PARAMETER;
    ULONG transferred = 0;
    return driverutils::ControlVendorOrClassRequest(device, kFunctions[recipient], 0, featureSelector, index,
                                                    USBD_TRANSFER_DIRECTION_OUT, nullptr, nullptr, 0, &transferred,
                                                    kClearFeatureTimeoutMs, nullptr, 0);
}

NTSTATUS ResetUsbdPipeWdm(USBD_PIPE_HANDLE pipe, PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice,
                          ULONG timeoutMs) {
    // Builds a URB that resets the pipe and clears its stall, and sends it through SendUrbToUSB
    // with the given timeout. The URB is freed whatever the result.
    auto* urb = static_cast<_URB_PIPE_REQUEST*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(_URB_PIPE_REQUEST), kPipeUrbTag));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed, so every field but the header and the pipe handle is 0.
    std::memset(urb, 0, sizeof(_URB_PIPE_REQUEST));
    urb->Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb->Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->PipeHandle = pipe;
    const NTSTATUS status = driverutils::SendUrbToUSB(ownDevice, lowerDevice, reinterpret_cast<PURB>(urb), nullptr, 0,
                                                      nullptr, nullptr, timeoutMs);
    ExFreePoolWithTag(urb, kPipeUrbTag);
    return status;
}

void FilterEvtIoDeviceControlFromRawPdo(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                        std::size_t inputLength, ULONG controlCode) {
    PDEVICE_EXTENSION extension = FilterGetData(WdfIoQueueGetDevice(queue));
    // Pass-down comes first, so the HID class driver's requests never meet the IRQL check or the
    // raw codes.
    if (passedDownWhenNotFromRawChild(extension, request)) return;
    // The handlers wait and run synchronous transfers, so requests are served only at
    // PASSIVE_LEVEL.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return complete(request, STATUS_INVALID_DEVICE_STATE);
    switch (controlCode) {
        case IOCTL_RAW_PRODUCT_CODE:
            // Answers with the first 4 bytes of productCode.
            return fixedRecord(request, 4, [&](void* out) { std::memcpy(out, &extension->productCode, 4); });
        case IOCTL_RAW_REBOOT_TO_DFU: {
            BOOLEAN handled = FALSE;
            // Both the handled flag and any failure of RebootToDfuMode are ignored.
            RebootToDfuMode(extension, request, &handled);  // the device may be gone already: success anyway
            return complete(request, STATUS_SUCCESS);
        }
        case IOCTL_RAW_VERSION:
            return fixedRecord(request, sizeof(RAW_VERSION_RECORD), [](void* out) {
                auto* record = static_cast<RAW_VERSION_RECORD*>(out);
                record->major = kRawVersionMajor;
                record->minor = kRawVersionMinor;
                record->build = kRawVersionBuild;
            });
        case IOCTL_RAW_REPEAT_PROBE:
        // Both codes run the same test, which completes the request itself.
        case IOCTL_RAW_REPEAT_PROBE_ALIAS: return repetitionTest(extension, request, inputLength);
        case IOCTL_RAW_INTERFACE:
            return fixedRecord(request, sizeof(RAW_INTERFACE_RECORD), [](void* out) {
                *static_cast<RAW_INTERFACE_RECORD*>(out) = RAW_INTERFACE_RECORD{5, 9, 5, 9, 1};
            });
        case IOCTL_RAW_VENDOR_OUT: return vendorRequest(extension, request, 0);
        case IOCTL_RAW_VENDOR_IN: return vendorRequest(extension, request, 1);
        case IOCTL_RAW_DESCRIPTOR: return descriptorQuery(extension, request, outputLength);
        case IOCTL_RAW_DEVICE_TOKEN:
            return fixedRecord(request, sizeof(RAW_DEVICE_TOKEN_RECORD), [&](void* out) {
                static_cast<RAW_DEVICE_TOKEN_RECORD*>(out)->token =
                    driverutils::qzutils_ApplicationTokenOf(&extension->applicationToken);
            });
        case IOCTL_RAW_DEVICE_INFORMATION: return deviceInformation(extension, request);
        case IOCTL_RAW_INSTANCE_SIZE: return instanceSize(extension, request);
        case IOCTL_RAW_INSTANCE_STRING: return instanceString(extension, request);
        case IOCTL_RAW_CAPABILITIES: return capabilities(extension, request);
        case IOCTL_RAW_REGISTRY_PARAMETER: return registryParameter(extension, request);
        // The port results become the completion status, with no information.
        case IOCTL_RAW_CYCLE_PORT: return complete(request, driverutils::CyclePort(extension->device));
        case IOCTL_RAW_RESET_PORT: return complete(request, driverutils::ResetPort(extension->device));
        // Each code resets its own recorded slot; an unrecorded slot gives
        // STATUS_INVALID_DEVICE_STATE.
        case IOCTL_RAW_RESET_IN_PIPE: return complete(request, resetPipe(extension, extension->inPipe));
        case IOCTL_RAW_RESET_OUT_PIPE: return complete(request, resetPipe(extension, extension->outPipe));
        case IOCTL_RAW_DEVICE_ID_RECORD:
            return fixedRecord(request, sizeof(driverutils::DEVICE_ID_RECORD), [&](void* out) {
                // The valid flag is not reported; the full record size is returned either way.
                UCHAR valid = 0;
                driverutils::CopyDeviceIdRecord(&extension->deviceId, static_cast<driverutils::DEVICE_ID_RECORD*>(out),
                                                &valid);
            });
        case IOCTL_RAW_SET_WHEEL_TYPE: {
            PVOID input = nullptr;
            // The 2-byte wheel type goes to SetDeviceTypeFFBWheel, whose result is the completion
            // status.
            NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 2, &input, nullptr);
            if (!NT_SUCCESS(status)) return complete(request, status);
            USHORT type;
            std::memcpy(&type, input, 2);
            return complete(request, SetDeviceTypeFFBWheel(extension->device, type));
        }
        // Sent to the endpoint recipient with feature selector 0 and index 0.
        case IOCTL_RAW_CLEAR_ENDPOINT_FEATURE: return complete(request, ClearFeature(extension->device, 2, 0, 0));
        case IOCTL_RAW_WHEEL_QUERY: {
            UCHAR value = 0;
            // The optional input byte stays 0 when it is absent or cannot be read.
            if (inputLength >= 1) {
                PVOID input = nullptr;
                if (NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &input, nullptr))) {
                    value = *static_cast<const UCHAR*>(input);
                }
            }
            void* buffer = nullptr;
            // The output is retrieved before the query, so a too-small buffer fails without
            // anything being sent to the device.
            NTSTATUS status = output(request, kWheelAnswerBytes, &buffer);
            if (!NT_SUCCESS(status)) return complete(request, status);
            UCHAR answer[kWheelAnswerBytes] = {};
            status = GetDeviceSupportedExFFBWheelUserRequest(extension->device, value, answer);
            // The answer is copied out only on success, and complete drops the information on
            // failure.
            if (NT_SUCCESS(status)) std::memcpy(buffer, answer, kWheelAnswerBytes);
            return complete(request, status, kWheelAnswerBytes);
        }
        case IOCTL_RAW_NOT_IMPLEMENTED:
        // IOCTL_RAW_NOT_IMPLEMENTED shares this answer with every unlisted code.
        default: return complete(request, STATUS_NOT_IMPLEMENTED);
    }
}

}  // namespace pelhid
