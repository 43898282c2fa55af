// The URB handlers of a child: configuration, descriptors, status,
// control requests through the parent, interrupt transfers queued for the
// routing, and the requests on the child's own pipe.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "driverutils/usb_descriptors.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/time.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/usb_pipe.h"
#include "qzHidFsimBus/children/child_descriptors.h"
#include "qzHidFsimBus/children/child_requests.h"
#include "qzHidFsimBus/routing/input_routing.h"
#include "qzHidFsimBus/routing/urb_buffer.h"

namespace fsimbus {
namespace {

// The URB status given to an interrupt transfer when the parent has no interrupt IN pipe.
constexpr USBD_STATUS kUsbdNotSupported = LONG(0xC0000E00);
constexpr USHORT kUrbFunctionControlTransferEx = 0x0032;
constexpr ULONG kMinimumInterfaceInformation = 48;
// OR-ed with a 32-bit random value, so every configuration handle has its top 16 bits set and is
// never 0.
constexpr ULONG64 kConfigurationHandleHigh = 0xFFFF000000000000ull;
constexpr UCHAR kGetDescriptor = 0x06;
constexpr UCHAR kReportDescriptorType = 0x22;
constexpr USHORT kEnglishLanguage = 0x0409;
constexpr ULONG kStringTimeoutMs = 500;
// A string descriptor's length is one byte: at most 126 UTF-16 units of text.
constexpr ULONG kMaxStringUnits = 126;
constexpr UCHAR kGetReport = 0x01;
constexpr UCHAR kSetReport = 0x09;
// By the HID wValue layout, the high byte 3 is the feature report type and the low byte is the
// report ID, 0xF2 here and 0xF4 for the device form.
constexpr USHORT kCorvelFeature = 0x03F2;
constexpr USHORT kCorvelDeviceFeature = 0x03F4;
constexpr UCHAR kCorvelFeatureId = 0xF2;
constexpr UCHAR kCorvelDeviceFeatureId = 0xF4;
constexpr ULONG kCorvelMinimumBuffer = 32;

// Sets the USBD and NT statuses to matching invalid-parameter values; most refusals below go
// through it.
NTSTATUS invalid(_URB_HEADER& header) {
    header.Status = USBD_STATUS_INVALID_PARAMETER;
    return STATUS_INVALID_PARAMETER;
}

// A type is valid exactly when FindChildUnitLayout has a layout for it.
bool validType(ULONG type) { return FindChildUnitLayout(type) != nullptr; }

// These four types answer their own iProduct from the parent's quadrantNames, not from its product
// string.
bool isQuadrant(ULONG type) {
    return type == kChildVardenQuadrant12 || type == kChildVardenQuadrant34 || type == kChildPilotQuadrant ||
           type == kChildCopilotQuadrant;
}

// Only these two types get the feature-report rewrite in ServiceControlRequest.
bool isCorvelQuadrant(ULONG type) { return type == kChildPilotQuadrant || type == kChildCopilotQuadrant; }

// The status a missing buffer gives (the lookup set the URB's status).
NTSTATUS bufferFailure(_URB_HEADER& header) {
    if (header.Status == USBD_STATUS_INSUFFICIENT_RESOURCES) return STATUS_INSUFFICIENT_RESOURCES;
    // Any other failure status is reported as invalid parameter.
    return invalid(header);
}

// A descriptor answered here is reported as the control transfer that would
// have carried it.
void reportAsControlTransfer(URB* urb, UCHAR type, UCHAR index, USHORT language, ULONG length) {
    auto& transfer = urb->UrbControlTransfer;
    // The URB is turned into a CONTROL_TRANSFER in place, so the caller sees a completed standard
    // GET_DESCRIPTOR.
    transfer.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
    transfer.Hdr.Status = USBD_STATUS_SUCCESS;
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    transfer.TransferBufferLength = length;
    // Standard setup packet. 0x80 is device-to-host, standard, device. wValue has the index low
    // and the type high, wIndex is the language, wLength is the bytes given. For example, string 2
    // in English with 22 bytes gives 80 06 02 03 09 04 16 00.
    const UCHAR setup[8] = {0x80, kGetDescriptor, index, type, UCHAR(language & 0xFF), UCHAR(language >> 8),
                            UCHAR(length & 0xFF), UCHAR(length >> 8)};
    std::memcpy(transfer.SetupPacket, setup, sizeof(setup));
}

// Counts up to the first zero or up to capacity, whichever comes first. It then caps at 126, so
// the length 2 + 2*126 = 254 still fits the one-byte field.
ULONG textUnits(const WCHAR* text, ULONG capacity) {
    ULONG units = 0;
    while (units < capacity && text[units] != 0) ++units;
    return std::min(units, kMaxStringUnits);
}

// A string descriptor of `text` into the caller's buffer: whole when it
// fits, else its first bytes (length and type) only.
ULONG answerString(UCHAR* buffer, ULONG length, const WCHAR* text, ULONG capacity) {
    const ULONG units = textUnits(text, capacity);
    // For example, a 10-unit name needs 2 + 20 = 22 bytes.
    const ULONG whole = 2 + units * 2;
    if (length >= whole) {
        buffer[0] = UCHAR(whole);
        buffer[1] = USB_STRING_DESCRIPTOR_TYPE;
        for (ULONG i = 0; i < units; ++i) {
            buffer[2 + 2 * i] = UCHAR(text[i] & 0xFF);
            buffer[3 + 2 * i] = UCHAR(text[i] >> 8);
        }
        return whole;
    }
    // A buffer too short for the whole descriptor gets at most 4 bytes, and its first byte still
    // carries the full length. For example, a 10-unit name into a 2-byte buffer writes 22 and 3
    // and returns 2.
    const ULONG given = std::min<ULONG>(length, 4);
    std::memset(buffer, 0, given);
    buffer[0] = UCHAR(whole);
    buffer[1] = USB_STRING_DESCRIPTOR_TYPE;
    return given;
}

NTSTATUS stringDescriptor(PDO_DEVICE_DATA* data, PFDO_DATA fdo, URB* urb, UCHAR* buffer) {
    auto& r = urb->UrbControlDescriptorRequest;
    const UCHAR index = r.Index;
    const ULONG length = r.TransferBufferLength;
    // With fewer than 2 bytes no header fits, so every index then goes to the device.
    if (length >= 2) {
        const WCHAR* text = nullptr;
        ULONG capacity = 0;
        if (index == 0) {
            // The language table, never a name.
            static const WCHAR kLanguages[] = {kEnglishLanguage, 0};
            text = kLanguages;
            // Capacity 1 gives one unit, so the table is the 4 bytes 04 03 09 04.
            capacity = 1;
        } else if (index == data->deviceDescriptor.iProduct && isQuadrant(data->childType)) {
            // Quadrants 3&4 and the copilot read the second name; the other two quadrants read the
            // first.
            const bool second = data->childType == kChildVardenQuadrant34 || data->childType == kChildCopilotQuadrant;
            text = fdo->quadrantNames[second ? 1 : 0];
            capacity = kQuadrantNameUnits;
        } else if (index == fdo->deviceDescriptor.iProduct) {
            text = fdo->productString;
            capacity = kStringUnits;
        }
        if (text != nullptr) {
            const ULONG given = answerString(buffer, length, text, capacity);
            // Index 0 is reported with language 0, as a language-table request carries; any other
            // index is reported with English.
            reportAsControlTransfer(urb, USB_STRING_DESCRIPTOR_TYPE, index, index == 0 ? 0 : kEnglishLanguage, given);
            return STATUS_SUCCESS;
        }
    }
    // Indexes not answered above, and buffers under 2 bytes, are read from the physical device
    // through the parent in the caller's language. The URB keeps the device's USBD status, and its
    // length is 0 on failure.
    ULONG returned = 0;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    const NTSTATUS status = driverutils::GetUSBDescriptor(data->parent, USB_STRING_DESCRIPTOR_TYPE, index, r.LanguageId,
                                                          buffer, length, &returned, kStringTimeoutMs, &usbd);
    r.TransferBufferLength = NT_SUCCESS(status) ? returned : 0;
    r.Hdr.Status = usbd;
    return status;
}

// The completion of a control request passed to the device: a Corvel
// feature request rewritten on the way down gets its report ID back.
// `context` is non-null exactly for a rewritten request.
void controlRequestReturned(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                            WDFCONTEXT context) {
    // Status and information pass on unchanged; only the report ID byte and the request value are
    // restored.
    const NTSTATUS status = params->IoStatus.Status;
    if (context != nullptr) {
        auto* urb = static_cast<PURB>(
            IoGetCurrentIrpStackLocation(WdfRequestWdmGetIrp(request))->Parameters.Others.Argument1);
        // The buffer and request fields sit at the same places in every form
        // the URB can come back in (class request or control transfer).
        auto& r = urb->UrbControlVendorClassRequest;
        // Maps at most the first byte, and none for a zero length. A failed map skips the ID
        // restore, but the value is still restored.
        auto* buffer = static_cast<UCHAR*>(MapTransferBuffer(r.Hdr, r.TransferBuffer, r.TransferBufferMDL,
                                                             std::min<ULONG>(r.TransferBufferLength, 1)));
        if (buffer != nullptr && buffer[0] == kCorvelDeviceFeatureId) buffer[0] = kCorvelFeatureId;
        if (r.Value == kCorvelDeviceFeature) r.Value = kCorvelFeature;
    }
    WdfRequestCompleteWithInformation(request, status, params->IoStatus.Information);
}

// The rewrite mark handed to the completion routine.
UCHAR gRewritten;

}  // namespace

// Answers the select from the child's emulated configuration without touching the device. It
// checks the request, fills one interrupt IN pipe and records that pipe's handle, which
// ServiceInterruptRequest then requires.
NTSTATUS SelectConfiguration(WDFDEVICE child, WDFREQUEST, PFDO_DATA fdo, PURB urb, bool*) {
    PDO_DEVICE_DATA* data = PdoGetData(child);
    auto& s = urb->UrbSelectConfiguration;
    if (s.ConfigurationDescriptor == nullptr) {
        // Unconfigure: no interface information to read; the transfers
        // waiting on the pipe end as they would on a device.
        bool ignored = false;
        // A local ABORT_PIPE URB with no request. ServiceOwnPipeRequest only drains pendingReports
        // and sets this URB's status, so the null request is never touched.
        URB abort{};
        abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        ServiceOwnPipeRequest(child, nullptr, fdo, &abort, &ignored);
        // With a null pipe, ServiceInterruptRequest refuses every transfer until the next select.
        data->emulatedInPipe = nullptr;
        data->configurationHandle = 0;
        s.Hdr.Status = USBD_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    if (!validType(data->childType)) return invalid(s.Hdr);
    constexpr std::size_t kInterfaceEnd = offsetof(_URB_SELECT_CONFIGURATION, Interface) + kMinimumInterfaceInformation;
    // Hdr.Length must reach 48 bytes into the interface information, and the interface must claim
    // at least that much, before any of it is read or written.
    if (s.Hdr.Length < kInterfaceEnd || s.Interface.Length < kMinimumInterfaceInformation) return invalid(s.Hdr);
    if (s.Interface.InterfaceNumber != 0) return invalid(s.Hdr);
    // Only kEmulatedConfigurationValue, 1, is accepted.
    if (s.ConfigurationDescriptor->bConfigurationValue != kEmulatedConfigurationValue) return invalid(s.Hdr);
    // Children relying on a parent pipe that is not open get invalid device state rather than
    // invalid parameter.
    if ((fdo->inPipeUsedByChildren != 0 && fdo->inPipe == nullptr) ||
        (fdo->outPipeUsedByChildren != 0 && fdo->outPipe == nullptr)) {
        s.Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Two pipes must be asked for when children use the parent's out pipe, else one; only Pipes[0]
    // is filled below.
    if (s.Interface.NumberOfPipes != (fdo->outPipeUsedByChildren != 0 ? 2u : 1u)) return invalid(s.Hdr);

    // For example, a random 0x1234 gives 0xFFFF000000001234. The same value also serves as the
    // interface handle.
    data->configurationHandle = kConfigurationHandleHigh | RtlRandomEx(&data->randomSeed);
    s.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(data->configurationHandle);
    // The caller's descriptor pointer is replaced with the child's own 34-byte copy.
    s.ConfigurationDescriptor = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(data->configurationDescriptor);
    USBD_INTERFACE_INFORMATION& info = s.Interface;
    // Class 3 is HID; no subclass or protocol is reported.
    info.Class = 0x03;
    info.SubClass = 0;
    info.Protocol = 0;
    info.AlternateSetting = 0;
    info.InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(data->configurationHandle);
    USBD_PIPE_INFORMATION& pipe = info.Pipes[0];
    pipe.EndpointAddress = kEmulatedEndpointAddress;
    pipe.Interval = kEmulatedInterval;
    pipe.MaximumPacketSize = kEmulatedMaxPacket;
    pipe.PipeType = UsbdPipeTypeInterrupt;
    pipe.PipeFlags = 0;
    // Stays 0 unless the parent's in pipe is open, in which case it takes that pipe's maximum
    // transfer size.
    pipe.MaximumTransferSize = 0;
    if (fdo->inPipe != nullptr) {
        WDF_USB_PIPE_INFORMATION parentPipe;
        WDF_USB_PIPE_INFORMATION_INIT(&parentPipe);
        WdfUsbTargetPipeGetInformation(fdo->inPipe, &parentPipe);
        pipe.MaximumTransferSize = parentPipe.MaximumTransferSize;
    }
    // Uses the parent's handle when there is one, so namesOwnPipe catches requests on either name.
    // Otherwise it uses a random value with bit 0 set, which is never null.
    pipe.PipeHandle = fdo->inPipeHandle != nullptr
                          ? fdo->inPipeHandle
                          : reinterpret_cast<USBD_PIPE_HANDLE>(ULONG_PTR(RtlRandomEx(&data->randomSeed)) | 1);
    data->emulatedInPipe = pipe.PipeHandle;
    s.Hdr.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

// Every select-interface is refused.
NTSTATUS SelectInterface(WDFDEVICE, WDFREQUEST, PFDO_DATA, PURB urb, bool*) { return invalid(urb->UrbHeader); }

// The buffer is mapped before the length is checked, so a failed map is reported even for a
// zero-length request.
NTSTATUS ServiceGetDescriptorRequest(WDFDEVICE child, WDFREQUEST, PFDO_DATA fdo, PURB urb, bool*) {
    PDO_DEVICE_DATA* data = PdoGetData(child);
    auto& r = urb->UrbControlDescriptorRequest;
    auto* buffer = static_cast<UCHAR*>(MapTransferBuffer(r.Hdr, r.TransferBuffer, r.TransferBufferMDL,
                                                         r.TransferBufferLength));
    if (buffer == nullptr) return bufferFailure(r.Hdr);
    const ULONG length = r.TransferBufferLength;
    if (length == 0) return invalid(r.Hdr);
    switch (r.DescriptorType) {
        case USB_DEVICE_DESCRIPTOR_TYPE: {
            // At most the 18 bytes of a device descriptor; a shorter buffer, say 8 bytes, gets the
            // first 8.
            const ULONG n = std::min<ULONG>(length, sizeof(USB_DEVICE_DESCRIPTOR));
            std::memcpy(buffer, &data->deviceDescriptor, n);
            reportAsControlTransfer(urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, n);
            return STATUS_SUCCESS;
        }
        case USB_CONFIGURATION_DESCRIPTOR_TYPE: {
            // A zero first byte means the configuration was never built, so nothing is answered.
            if (data->configurationDescriptor[0] == 0) {
                r.Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
                return STATUS_INVALID_DEVICE_STATE;
            }
            const ULONG n = std::min<ULONG>(length, kEmulatedConfigurationBytes);
            std::memcpy(buffer, data->configurationDescriptor, n);
            reportAsControlTransfer(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, n);
            return STATUS_SUCCESS;
        }
        case USB_STRING_DESCRIPTOR_TYPE: return stringDescriptor(data, fdo, urb, buffer);
        case kReportDescriptorType: {
            if (data->reportDescriptor == nullptr) {
                r.Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
                return STATUS_INVALID_DEVICE_STATE;
            }
            // Unlike the other descriptors, this one is not recast as a control transfer; only its
            // length, cut to the buffer, and its status change.
            const ULONG n = std::min(length, data->reportDescriptorLength);
            std::memcpy(buffer, data->reportDescriptor, n);
            r.TransferBufferLength = n;
            r.Hdr.Status = USBD_STATUS_SUCCESS;
            return STATUS_SUCCESS;
        }
        default:
            // Counted in the parent's statistics, then refused.
            InterlockedIncrement(&fdo->statistics.unsupportedDescriptorRequests);
            return invalid(r.Hdr);
    }
}

// Passes status requests to the device. handled is set so the caller leaves completion to the send
// or to SendToParentAndForget's refusal path.
NTSTATUS ServiceGetStatus(WDFDEVICE, WDFREQUEST request, PFDO_DATA fdo, PURB, bool* handled) {
    *handled = true;
    SendToParentAndForget(fdo, request);
    return STATUS_PENDING;
}

// Queues the HID stack's interrupt IN read on pendingReports for the routing to fill. Most
// refusals reset the length to 0, so the caller completes a read of nothing.
NTSTATUS ServiceInterruptRequest(WDFDEVICE child, WDFREQUEST request, PFDO_DATA fdo, PURB urb, bool* handled) {
    PDO_DEVICE_DATA* data = PdoGetData(child);
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    if (GetBulkOrInterruptUrbBufferHelper(urb) == nullptr) {
        transfer.TransferBufferLength = 0;
        return bufferFailure(transfer.Hdr);
    }
    if (transfer.TransferBufferLength == 0 || (transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0 ||
        !validType(data->childType)) {
        transfer.TransferBufferLength = 0;
        return invalid(transfer.Hdr);
    }
    // No parent interrupt IN pipe means the read is refused as unsupported.
    if (fdo->inPipe == nullptr) {
        transfer.Hdr.Status = kUsbdNotSupported;
        return STATUS_NOT_SUPPORTED;
    }
    // No pipe before a configuration is selected: a null handle names none.
    if (data->emulatedInPipe == nullptr || transfer.PipeHandle != data->emulatedInPipe) {
        InterlockedIncrement(&fdo->statistics.foreignPipeTransfers);
        transfer.TransferBufferLength = 0;
        return invalid(transfer.Hdr);
    }
    // On the manual queue the read stays pending until retrieved. If forwarding fails, the caller
    // completes it with the forward's status.
    const NTSTATUS status = WdfRequestForwardToIoQueue(request, data->pendingReports);
    if (!NT_SUCCESS(status)) {
        transfer.TransferBufferLength = 0;
        transfer.Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
        return status;
    }
    *handled = true;
    return STATUS_PENDING;
}

// Handles requests on the shared pipe. An abort ends only this child's queued reads; resets and
// clear-stall succeed without reaching the device. The request argument is unused, so
// SelectConfiguration passes null.
NTSTATUS ServiceOwnPipeRequest(WDFDEVICE child, WDFREQUEST, PFDO_DATA, PURB urb, bool*) {
    PDO_DEVICE_DATA* data = PdoGetData(child);
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        // This child's waiting transfers only; the parent's reads go on.
        WDFREQUEST waiting = nullptr;
        // Drains until no request is left. Each read gets USBD cancelled, length 0 and
        // STATUS_CANCELLED.
        while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(data->pendingReports, &waiting))) {
            auto* pending = static_cast<PURB>(
                IoGetCurrentIrpStackLocation(WdfRequestWdmGetIrp(waiting))->Parameters.Others.Argument1);
            if (pending != nullptr) {
                pending->UrbHeader.Status = USBD_STATUS_CANCELED;
                pending->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
            }
            WdfRequestCompleteWithInformation(waiting, STATUS_CANCELLED, 0);
        }
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

// Passes control requests to the device with a completion routine. For a Corvel quadrant, a
// GET_REPORT or SET_REPORT to an interface with a buffer of 32 bytes or more is first checked and
// rewritten from feature 0xF2 to 0xF4.
NTSTATUS ServiceControlRequest(WDFDEVICE child, WDFREQUEST request, PFDO_DATA fdo, PURB urb, bool* handled) {
    PDO_DEVICE_DATA* data = PdoGetData(child);
    const USHORT function = urb->UrbHeader.Function;
    if (function != URB_FUNCTION_CONTROL_TRANSFER && function != kUrbFunctionControlTransferEx &&
        function != URB_FUNCTION_CLASS_INTERFACE) {
        // Any other function is refused without being forwarded.
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PVOID context = nullptr;
    if (isCorvelQuadrant(data->childType) && function != kUrbFunctionControlTransferEx) {
        // The request fields: in the URB for a class request, in the setup
        // packet of a control transfer whose setup is a class request to an interface.
        auto& r = urb->UrbControlVendorClassRequest;
        UCHAR bRequest = r.Request;
        USHORT value = r.Value;
        bool classInterface = function == URB_FUNCTION_CLASS_INTERFACE;
        if (function == URB_FUNCTION_CONTROL_TRANSFER) {
            const UCHAR* setup = urb->UrbControlTransfer.SetupPacket;
            // The direction bit is masked off, so both 0x21 and 0xA1 mean a class request to an
            // interface.
            classInterface = (setup[0] & 0x7F) == 0x21;
            bRequest = setup[1];
            value = USHORT(setup[2] | (setup[3] << 8));
        }
        if (classInterface && (bRequest == kGetReport || bRequest == kSetReport) &&
            r.TransferBufferLength >= kCorvelMinimumBuffer) {
            auto* buffer = static_cast<UCHAR*>(
                MapTransferBuffer(r.Hdr, r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength));
            if (buffer == nullptr) return bufferFailure(r.Hdr);
            UCHAR status = 0;
            const bool valid = ReadSidestickStatus(fdo, &status);
            // a is bits 1-3 of the status byte and b is bits 4-6. For example, 0x06 gives a = 3
            // and passes, while 0x00 gives both 0 and is refused.
            const UCHAR a = UCHAR((status >> 1) & 0x07);
            const UCHAR b = UCHAR((status >> 4) & 0x07);
            // Any other feature, or an unread or unmatched status, is refused unforwarded; with
            // handled still false, the caller completes it.
            if (value != kCorvelFeature || !valid || (a != 3 && b != 3)) return STATUS_INVALID_DEVICE_REQUEST;
            buffer[0] = kCorvelDeviceFeatureId;
            if (function == URB_FUNCTION_CLASS_INTERFACE) {
                r.Value = kCorvelDeviceFeature;
            } else {
                // Only the low byte changes: 0x03F2 becomes 0x03F4, since the high byte is already
                // 3.
                urb->UrbControlTransfer.SetupPacket[2] = UCHAR(kCorvelDeviceFeature & 0xFF);
            }
            // Only the address matters: a non-null context tells controlRequestReturned to restore
            // the ID and value.
            context = &gRewritten;
        }
    }
    *handled = true;
    // Formats the request with its current type, so the URB goes down as received, rewritten or
    // not.
    WdfRequestFormatRequestUsingCurrentType(request);
    WdfRequestSetCompletionRoutine(request, &controlRequestReturned, context);
    if (!WdfRequestSend(request, fdo->ioTarget, nullptr)) WdfRequestComplete(request, WdfRequestGetStatus(request));
    return STATUS_PENDING;
}

}  // namespace fsimbus
