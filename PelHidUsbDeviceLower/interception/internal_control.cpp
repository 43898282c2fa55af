/*
 * Inspects the URBs that arrive as internal device control requests and forwards them with a
 * completion routine. On the way down, a matching feature read may be answered here, and select
 * requests may be performed through the framework's USB target and completed here. Any other URB
 * goes to the lower target unchanged, after an optional trace of outgoing data. On the way back,
 * the completion routine records the pipes of successful select requests and takes serial and
 * device-ID data from rim identification reports. The handlers share the device extension: the two
 * pipe slots, configuredPipes, the serial fields and the device-ID store.
 */
#include "PelHidUsbDeviceLower/interception/internal_control.h"

#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "PelHidUsbDeviceLower/interception/rim_capture.h"
#include "driverutils/feature_vendor_read.h"
#include "platform/core/trace.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/mdl.h"
#include "platform/usb/urb.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/request.h"
#include "platform/wdf/usb_interface.h"
#include "platform/wdf/usb_pipe.h"

namespace pelhid {

namespace {

constexpr USHORT kUrbFunctionControlTransferEx = 0x0032;

bool isTransferFunction(USHORT function) {
    // Function codes from URB_FUNCTION_VENDOR_DEVICE to URB_FUNCTION_CLASS_ENDPOINT are the six
    // vendor and class device, interface and endpoint requests. Like control and bulk transfers,
    // they carry a data buffer.
    return function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
           function == kUrbFunctionControlTransferEx ||
           (function >= URB_FUNCTION_VENDOR_DEVICE && function <= URB_FUNCTION_CLASS_ENDPOINT);
}

// A transfer URB's data: its buffer, else its MDL's system address.
UCHAR* transferData(PURB urb) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
    // The direct buffer wins over the MDL. A URB with neither, or whose MDL cannot be mapped,
    // yields null, and every caller checks for null before reading.
    if (transfer.TransferBuffer != nullptr) return static_cast<UCHAR*>(transfer.TransferBuffer);
    if (transfer.TransferBufferMDL != nullptr) {
        return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(transfer.TransferBufferMDL, 0));
    }
    return nullptr;
}

void dumpTransfer(PDEVICE_EXTENSION extension, PURB urb, std::string_view when) {
    if (extension->parameters.wppOutputBulkOrInterruptData == 0) return;
    const USHORT function = urb->UrbHeader.Function;
    const ULONG length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    const UCHAR* data = transferData(urb);
    if (data == nullptr) return;
    // Lengths of exactly 64 or 32 bytes are shown whole and any other length is cut to 16. A
    // 64-byte report prints 64 bytes, an 8-byte one 8, and a 100-byte one 16.
    const ULONG shown = (length == 64 || length == 32) ? length : std::min<ULONG>(length, 16);
    std::string text;
    for (ULONG i = 0; i < shown; ++i) text += fmt::format("{:02X} ", data[i]);
    FSIM_TRACE(core::trace::TRACE_LEVEL_VERBOSE, kTraceInterception, kTraceComponent, "{} {} ({} bytes): {}", when,
               UrbFunctionName(function), length, text);
}

// Case A: the hidden vendor read. True when the request was completed here.
bool answerVendorRead(PDEVICE_EXTENSION extension, WDFREQUEST request, PURB urb) {
    if (!AnswersVendorReadFeature(extension->productCode)) return false;
    if (urb->UrbHeader.Function != URB_FUNCTION_CLASS_INTERFACE) return false;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& setup = urb->UrbControlVendorClassRequest;
    if (!driverutils::IsVendorReadFeatureRequest(setup)) return false;
    // The read blocks for up to 500 ms: above PASSIVE_LEVEL the request goes
    // down as it is.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceInterception, kTraceComponent,
                   "0xF3 feature request at IRQL {} passed down", int(KeGetCurrentIrql()));
        return false;
    }
    // `information` receives the byte count the read produced. On success it becomes both the
    // URB's transfer length and the request's information. On failure the URB keeps its old USBD
    // status and the request completes with 0 bytes.
    ULONG64 information = 0;
    const NTSTATUS status = driverutils::PerformVendorReadThroughFeature(
        extension->device, static_cast<UCHAR*>(setup.TransferBuffer), &information);
    if (NT_SUCCESS(status)) setup.TransferBufferLength = ULONG(information);
    setup.Hdr.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : setup.Hdr.Status;
    // Completing here means the lower stack never sees this request. The caller must not forward
    // or touch it again, hence the true result.
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? information : 0);
    return true;
}

// The configured pipes of interface 0 as the framework selected them.
void recordFrameworkPipes(PDEVICE_EXTENSION extension) {
    // configuredPipes here counts every configured pipe of interface 0, of any type, unlike the
    // count RecordPipesFromInterface returns.
    const UCHAR count = WdfUsbInterfaceGetNumConfiguredPipes(extension->interface0);
    extension->configuredPipes = count;
    for (UCHAR i = 0; i < count; ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(extension->interface0, i, &info);
        if (pipe == nullptr) continue;
        const WDF_USB_PIPE_TYPE type = WdfUsbTargetPipeGetType(pipe);
        if (type != WdfUsbPipeTypeBulk && type != WdfUsbPipeTypeInterrupt) continue;
        // Each bulk or interrupt pipe fills the slot of its direction, and a later pipe of the
        // same direction replaces an earlier one. Only the framework fields and the handle are set
        // here.
        FILTER_PIPE_SLOT* slot = nullptr;
        if (WdfUsbTargetPipeIsOutEndpoint(pipe)) slot = &extension->outPipe;
        if (WdfUsbTargetPipeIsInEndpoint(pipe)) slot = &extension->inPipe;
        if (slot == nullptr) continue;
        slot->pipe = pipe;
        slot->frameworkInfo = info;
        slot->usbdHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
    }
}

// Case B with "GetUsbKMDFPipes": the select request performed through the
// framework's USB target with the URB itself, then completed here. True
// when the request was completed. Selecting waits for the device, so only
// at PASSIVE_LEVEL; without a USB target or interface the request goes down.
bool selectThroughFramework(PDEVICE_EXTENSION extension, WDFREQUEST request, PURB urb) {
    if (extension->parameters.getUsbKmdfPipes == 0 || extension->usbDevice == nullptr) return false;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return false;
    const USHORT function = urb->UrbHeader.Function;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_INTERFACE_INFORMATION* interface = nullptr;
    if (function == URB_FUNCTION_SELECT_CONFIGURATION) {
        if (urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr) return false;
        if (extension->interface0 == nullptr) {
            extension->interface0 = WdfUsbTargetDeviceGetInterface(extension->usbDevice, 0);
        }
        if (extension->interface0 == nullptr) return false;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        // The URB form hands this very URB to the framework. The interface information read below
        // is therefore what the framework's selection filled in.
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_URB(&params, urb);
        status = WdfUsbTargetDeviceSelectConfig(extension->usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
        interface = &urb->UrbSelectConfiguration.Interface;
    } else if (function == URB_FUNCTION_SELECT_INTERFACE) {
        if (extension->interface0 == nullptr) return false;
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS params{};
        params.Size = sizeof(params);
        params.Type = WdfUsbInterfaceSelectSettingTypeUrb;
        params.Types.Urb.Urb = urb;
        status = WdfUsbInterfaceSelectSetting(extension->interface0, WDF_NO_OBJECT_ATTRIBUTES, &params);
        interface = &urb->UrbSelectInterface.Interface;
        // A result without pipes gets back the pipes recorded before, and
        // only those.
        if (NT_SUCCESS(status) && interface->NumberOfPipes == 0 &&
            interface->Length == kStandardInterfaceInformationLength) {
            WriteBackRecordedPipes(interface, extension->outPipe, extension->inPipe);
        }
    } else {
        return false;
    }
    // Both recordings run only on success. The framework pass comes first, so the URB pass then
    // sets each slot's recorded flag, index and USBD copy and overwrites its handle.
    if (NT_SUCCESS(status)) {
        recordFrameworkPipes(extension);
        RecordPipesFromInterface(*interface, &extension->outPipe, &extension->inPipe);
    }
    // A failed selection is also completed here, with its failing status, and is not sent down.
    WdfRequestComplete(request, status);
    return true;
}

void recordSelectedPipes(PDEVICE_EXTENSION extension, PURB urb) {
    // Runs from the completion routine, so the URB already holds what the lower stack selected.
    if (extension->parameters.getUsbPipes == 0) return;
    const USHORT function = urb->UrbHeader.Function;
    if (function == URB_FUNCTION_SELECT_CONFIGURATION) {
        // A null configuration descriptor deconfigures: no interfaces follow.
        if (urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr) return;
        // Only the first interface in the URB is read. configuredPipes becomes the number of bulk
        // or interrupt pipes recorded, which is 0 when the interface has other than one or two
        // pipes.
        extension->configuredPipes = RecordPipesFromInterface(urb->UrbSelectConfiguration.Interface,
                                                              &extension->outPipe, &extension->inPipe);
    } else if (function == URB_FUNCTION_SELECT_INTERFACE) {
        if (urb->UrbSelectInterface.Interface.InterfaceNumber != 0) return;
        if (extension->usbDevice == nullptr || WdfUsbTargetDeviceGetNumInterfaces(extension->usbDevice) == 0) return;
        extension->configuredPipes = RecordPipesFromInterface(urb->UrbSelectInterface.Interface,
                                                              &extension->outPipe, &extension->inPipe);
    }
}

void captureRimReport(PDEVICE_EXTENSION extension, PURB urb) {
    const _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
    if ((transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0) return;
    // Control transfers reach here from the completion routine as well, and this check drops them.
    if (urb->UrbHeader.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) return;
    if (!CapturesRimReports(extension->productCode)) return;
    const UCHAR* report = transferData(urb);
    const ULONG length = transfer.TransferBufferLength;
    if (!IsRimIdentificationReport(report, length)) return;
    const ULONG code = extension->productCode;
    // Code 23 takes the 32-bit serial that keeps the upper half of the current serial, and so does
    // code 26 on any bcdDevice other than 0x0200. Other products take the full 64-bit serial.
    const bool serial32 = code == 23 || (code == 26 && extension->deviceDescriptor.bcdDevice != 0x0200);
    // IsRimIdentificationReport demands at least 15 bytes, so the serial is always present here.
    // The same value is stored as current, as read and in the caps.
    if (auto serial = SerialFromRimReport(report, length, serial32, extension->currentSerial)) {
        extension->currentSerial = *serial;
        extension->serialAsRead = *serial;
        extension->caps.serialNumber = *serial;
    }
    // The device-ID record is updated from the same report, with the capture type and length kept
    // in the extension.
    CaptureDeviceIdFromReport(report, length, extension->idCaptureType, extension->idCaptureLength,
                              &extension->deviceId);
}

}  // namespace

bool AnswersVendorReadFeature(ULONG productCode) {
    // Codes 30, 31 and 34 are the ones RefineRimProductCode gives. 16 is the table's code for
    // products 0x040A and 0x040B.
    return productCode == 16 || productCode == 30 || productCode == 31 || productCode == 34;
}

bool CapturesRimReports(ULONG productCode) {
    switch (productCode) {
        // The codes RefineWheelBaseProductCode gives (13, 14, 18, 19, 23, 24, 25), plus 26, the
        // table's code for product 0xB67F.
        case 13: case 14: case 18: case 19: case 23: case 24: case 25: case 26: return true;
        default: return false;
    }
}

void FilterInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t, ULONG controlCode) {
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    PDEVICE_EXTENSION extension = FilterGetData(device);
    // Other control codes, and a submit without a URB, skip inspection and go straight down.
    if (controlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        WDF_REQUEST_PARAMETERS parameters;
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(request, &parameters);
        auto urb = static_cast<PURB>(parameters.Parameters.Others.Arg1);
        if (urb != nullptr) {
            // Each handler that returns true has already completed the request, so the function
            // must return without forwarding it.
            if (answerVendorRead(extension, request, urb)) return;
            if (selectThroughFramework(extension, request, urb)) return;
            // Only transfer URBs have a direction and data; the select
            // requests are looked at when they come back.
            const USHORT function = urb->UrbHeader.Function;
            // Outgoing data is traced before sending. IN transfers are traced in the completion
            // routine, once their data exists.
            if (isTransferFunction(function) &&
                (urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0) {
                dumpTransfer(extension, urb, "down");
            }
        }
    }
    ForwardRequestWithCompletion(request, extension);
}

void ForwardRequestWithCompletion(WDFREQUEST request, PDEVICE_EXTENSION extension) {
    // The request must be formatted for the next target before the completion routine is set and
    // the request sent. The extension travels as the completion context.
    WdfRequestFormatRequestUsingCurrentType(request);
    WdfRequestSetCompletionRoutine(request, &InternalDeviceIoControlCompRoutine, extension);
    if (!WdfRequestSend(request, extension->ioTarget, nullptr)) {
        const NTSTATUS status = WdfRequestGetStatus(request);
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTraceInterception, kTraceComponent, "send failed: {:#x}",
                   ULONG(status));
        // A request that was not sent will never reach the completion routine, so it is completed
        // here with the send status.
        WdfRequestComplete(request, status);
    }
}

void InternalDeviceIoControlCompRoutine(WDFREQUEST request, WDFIOTARGET,
                                        PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    const NTSTATUS status = params->IoStatus.Status;
    const ULONG_PTR information = params->IoStatus.Information;
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    if (NT_SUCCESS(status) && parameters.Parameters.Others.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
        parameters.Parameters.Others.Arg1 != nullptr) {
        auto urb = static_cast<PURB>(parameters.Parameters.Others.Arg1);
        auto extension = static_cast<PDEVICE_EXTENSION>(context);
        const USHORT function = urb->UrbHeader.Function;
        if (function == URB_FUNCTION_SELECT_CONFIGURATION || function == URB_FUNCTION_SELECT_INTERFACE) {
            // Select requests are recorded here for the GetUsbPipes path. Selections done through
            // the framework were completed on the way down and never reach this routine.
            recordSelectedPipes(extension, urb);
        } else if ((function == URB_FUNCTION_CONTROL_TRANSFER ||
                    function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
                    function == kUrbFunctionControlTransferEx) &&
                   transferData(urb) != nullptr && USBD_SUCCESS(urb->UrbHeader.Status)) {
            captureRimReport(extension, urb);
            dumpTransfer(extension, urb, "up");
        }
    }
    // Every path ends here, passing the lower stack's status and byte count up unchanged.
    WdfRequestCompleteWithInformation(request, status, information);
}

const char* UrbFunctionName(USHORT function) {
    static const char* const kNames[] = {
        "URB_FUNCTION_SELECT_CONFIGURATION",
        "URB_FUNCTION_SELECT_INTERFACE",
        "URB_FUNCTION_ABORT_PIPE",
        "URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL",
        "URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL",
        "URB_FUNCTION_GET_FRAME_LENGTH",
        "URB_FUNCTION_SET_FRAME_LENGTH",
        "URB_FUNCTION_GET_CURRENT_FRAME_NUMBER",
        "URB_FUNCTION_CONTROL_TRANSFER",
        "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER",
        "URB_FUNCTION_ISOCH_TRANSFER",
        "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE",
        "URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE",
        "URB_FUNCTION_SET_FEATURE_TO_DEVICE",
        "URB_FUNCTION_SET_FEATURE_TO_INTERFACE",
        "URB_FUNCTION_SET_FEATURE_TO_ENDPOINT",
        "URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE",
        "URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE",
        "URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT",
        "URB_FUNCTION_GET_STATUS_FROM_DEVICE",
        "URB_FUNCTION_GET_STATUS_FROM_INTERFACE",
        "URB_FUNCTION_GET_STATUS_FROM_ENDPOINT",
        "URB_FUNCTION_RESERVED_0X0016",
        "URB_FUNCTION_VENDOR_DEVICE",
        "URB_FUNCTION_VENDOR_INTERFACE",
        "URB_FUNCTION_VENDOR_ENDPOINT",
        "URB_FUNCTION_CLASS_DEVICE",
        "URB_FUNCTION_CLASS_INTERFACE",
        "URB_FUNCTION_CLASS_ENDPOINT",
        "URB_FUNCTION_RESERVE_0X001D",
        "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL",
        "URB_FUNCTION_CLASS_OTHER",
        "URB_FUNCTION_VENDOR_OTHER",
        "URB_FUNCTION_GET_STATUS_FROM_OTHER",
        "URB_FUNCTION_CLEAR_FEATURE_TO_OTHER",
        "URB_FUNCTION_SET_FEATURE_TO_OTHER",
        "URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT",
        "URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT",
        "URB_FUNCTION_GET_CONFIGURATION",
        "URB_FUNCTION_GET_INTERFACE",
        "URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE",
        "URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE",
        "URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR",
    };
    // The table is indexed by function code, with URB_FUNCTION_SELECT_CONFIGURATION as 0. Its 43
    // names therefore cover codes 0 to 0x2A.
    if (function < std::size(kNames)) return kNames[function];
    if (function == kUrbFunctionControlTransferEx) return "URB_FUNCTION_CONTROL_TRANSFER_EX";
    return "unknown_URB_function";
}

}  // namespace pelhid
