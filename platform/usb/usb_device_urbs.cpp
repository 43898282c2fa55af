// The URBs a device's PDO takes: each becomes a transfer for the model, or a
// change of the bus's view of the device (its configuration, its pipes).
#include <algorithm>
#include <cstring>

#include "platform/usb/usb_device.h"

namespace usb {
namespace {

// Shared by every device: each handle comes from one counter, so handles stay distinct across
// devices and across selections, including selections that are later refused.
std::atomic<std::uintptr_t> gNextHandle{1};

// Handles the bus gives out: opaque, never dereferenced, never reused.
std::uintptr_t newHandle() { return 0x5B0000000000ull + (gNextHandle.fetch_add(1) << 4); }

// wLength is cut to 16 bits here; controlRequest refuses lengths above 0xFFFF, so a cut value
// never reaches a transfer.
USB_SETUP_PACKET setupPacket(UCHAR requestType, UCHAR request, USHORT value, USHORT index, ULONG length) {
    USB_SETUP_PACKET setup{};
    setup.bmRequestType = requestType;
    setup.bRequest = request;
    setup.wValue = value;
    setup.wIndex = index;
    setup.wLength = USHORT(length);
    return setup;
}

// bmRequestType of the vendor and class functions, without the direction.
std::optional<UCHAR> vendorClassType(USHORT function) {
    // Standard USB request-type bits: 0x40 is vendor and 0x20 is class, and the low bits name the
    // recipient (0 device, 1 interface, 2 endpoint, 3 other). Direction bit 7 is added by the
    // caller from TransferFlags.
    switch (function) {
        case URB_FUNCTION_VENDOR_DEVICE: return 0x40;
        case URB_FUNCTION_VENDOR_INTERFACE: return 0x41;
        case URB_FUNCTION_VENDOR_ENDPOINT: return 0x42;
        case URB_FUNCTION_VENDOR_OTHER: return 0x43;
        case URB_FUNCTION_CLASS_DEVICE: return 0x20;
        case URB_FUNCTION_CLASS_INTERFACE: return 0x21;
        case URB_FUNCTION_CLASS_ENDPOINT: return 0x22;
        case URB_FUNCTION_CLASS_OTHER: return 0x23;
        default: return std::nullopt;
    }
}

// The two low attribute bits pick the type; any value the mask leaves that is not control,
// isochronous or bulk is interrupt.
EndpointType endpointType(UCHAR attributes) {
    switch (attributes & USB_ENDPOINT_TYPE_MASK) {
        case USB_ENDPOINT_TYPE_CONTROL: return EndpointType::Control;
        case USB_ENDPOINT_TYPE_ISOCHRONOUS: return EndpointType::Isochronous;
        case USB_ENDPOINT_TYPE_BULK: return EndpointType::Bulk;
        default: return EndpointType::Interrupt;
    }
}

USBD_PIPE_TYPE pipeType(EndpointType type) {
    switch (type) {
        case EndpointType::Control: return UsbdPipeTypeControl;
        case EndpointType::Isochronous: return UsbdPipeTypeIsochronous;
        case EndpointType::Bulk: return UsbdPipeTypeBulk;
        default: return UsbdPipeTypeInterrupt;
    }
}

// Size of an interface record without its pipe array; every record length check below adds one
// USBD_PIPE_INFORMATION per pipe to this.
constexpr ULONG kInterfaceHeaderSize = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

}  // namespace

// Turns each URB function into a setup packet plus buffer for controlRequest, or dispatches it to
// a pipe or selection handler. Each path ends in completeUrb or start, so the IRP is either
// completed here or pended.
NTSTATUS UsbDevice::submitUrb(PIRP irp, URB* urb) {
    if (urb == nullptr) {
        // Without a URB there is nowhere to put a USBD status, so the IRP is completed directly
        // with the NT status.
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    // A disconnected device fails every URB with DEVICE_GONE; irpStatusFor maps that to the IRP
    // status.
    if (!connected()) return completeUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
    const USHORT function = urb->UrbHeader.Function;
    auto& descriptor = urb->UrbControlDescriptorRequest;
    auto& vendor = urb->UrbControlVendorClassRequest;
    auto& feature = urb->UrbControlFeatureRequest;
    switch (function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: {
            // Standard GET_DESCRIPTOR request type: device-to-host, recipient device (0x80) or
            // interface (0x81).
            const UCHAR type = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ? 0x80 : 0x81;
            // wValue carries the descriptor type in the high byte and the index in the low byte:
            // type 2, index 0 gives 0x0200. wIndex is the language ID.
            auto setup = setupPacket(type, USB_REQUEST_GET_DESCRIPTOR,
                                     USHORT((descriptor.DescriptorType << 8) | descriptor.Index), descriptor.LanguageId,
                                     descriptor.TransferBufferLength);
            return controlRequest(irp, urb, setup, USBD_TRANSFER_DIRECTION_IN, descriptor.TransferBuffer,
                                  descriptor.TransferBufferMDL, descriptor.TransferBufferLength);
        }
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE: {
            auto& status = urb->UrbControlGetStatusRequest;
            // GET_STATUS always goes to the device recipient here; Index names what the status is
            // about.
            auto setup = setupPacket(0x80, USB_REQUEST_GET_STATUS, 0, status.Index, status.TransferBufferLength);
            return controlRequest(irp, urb, setup, USBD_TRANSFER_DIRECTION_IN, status.TransferBuffer,
                                  status.TransferBufferMDL, status.TransferBufferLength);
        }
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
            // The three CLEAR_FEATURE function codes are consecutive, so the difference from
            // TO_DEVICE is the recipient: 0, 1 or 2.
            auto setup = setupPacket(UCHAR(function - URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE), USB_REQUEST_CLEAR_FEATURE,
                                     feature.FeatureSelector, feature.Index, 0);
            return controlRequest(irp, urb, setup, USBD_TRANSFER_DIRECTION_OUT, nullptr, nullptr, 0);
        }
        case URB_FUNCTION_CONTROL_TRANSFER: {
            auto& control = urb->UrbControlTransfer;
            USB_SETUP_PACKET setup;
            // The caller's eight setup bytes are taken as they are, except wLength, which follows
            // the buffer length actually given.
            std::memcpy(&setup, control.SetupPacket, sizeof setup);
            setup.wLength = USHORT(control.TransferBufferLength);
            return controlRequest(irp, urb, setup, control.TransferFlags, control.TransferBuffer,
                                  control.TransferBufferMDL, control.TransferBufferLength);
        }
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return bulkOrInterrupt(irp, urb);
        case URB_FUNCTION_SELECT_CONFIGURATION: return selectConfiguration(irp, urb);
        case URB_FUNCTION_SELECT_INTERFACE: return selectInterface(irp, urb);
        case URB_FUNCTION_ABORT_PIPE: return abortPipe(irp, urb);
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return resetPipe(irp, urb);
        case URB_FUNCTION_SYNC_RESET_PIPE: return resetPipeHostSide(irp, urb);
        default:
            if (auto type = vendorClassType(function)) {
                // Vendor and class URBs carry no direction in their function, so the direction
                // comes from TransferFlags.
                const bool in = (vendor.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
                auto setup = setupPacket(UCHAR(*type | (in ? 0x80 : 0)), vendor.Request, vendor.Value, vendor.Index,
                                         vendor.TransferBufferLength);
                return controlRequest(irp, urb, setup, vendor.TransferFlags, vendor.TransferBuffer,
                                      vendor.TransferBufferMDL, vendor.TransferBufferLength);
            }
            // Any function not listed above fails without reaching the model.
            return completeUrb(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// The caller's buffer: TransferBuffer, else the MDL's system address.
static std::optional<UCHAR*> dataBuffer(PVOID buffer, PMDL mdl, ULONG length) {
    // A zero-length transfer needs no buffer, so it succeeds with null. nullopt means a buffer was
    // needed but none is usable.
    if (length == 0) return nullptr;
    if (buffer != nullptr) return static_cast<UCHAR*>(buffer);
    if (mdl == nullptr) return std::nullopt;
    // An MDL shorter than the requested length is refused before it is mapped.
    if (MmGetMdlByteCount(mdl) < length) return std::nullopt;
    auto* mapped = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    if (mapped == nullptr) return std::nullopt;
    return mapped;
}

NTSTATUS UsbDevice::controlRequest(PIRP irp, URB* urb, USB_SETUP_PACKET setup, ULONG flags, PVOID buffer, PMDL mdl,
                                   ULONG length) {
    // A setup packet's wLength is 16 bits, so longer control transfers cannot be expressed.
    if (length > 0xFFFF) return completeUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    auto data = dataBuffer(buffer, mdl, length);
    if (!data) {
        // Only a failed MDL path (no plain buffer, an MDL present) is reported as lack of
        // resources; a length with no buffer at all is a bad parameter.
        return completeUrb(irp, urb,
                           buffer == nullptr && mdl != nullptr ? USBD_STATUS_INSUFFICIENT_RESOURCES
                                                               : USBD_STATUS_INVALID_PARAMETER);
    }
    const bool in = (flags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // The direction bit always follows the transfer flags, whatever the setup byte said: 0xC0 with
    // an OUT flag becomes 0x40.
    setup.bmRequestType = UCHAR((setup.bmRequestType & 0x7F) | (in ? 0x80 : 0));
    Pending pending;
    pending.urb = urb;
    pending.buffer = *data;
    pending.length = length;
    // CLEAR_FEATURE URBs have no TransferBufferLength to report; every other control URB gets the
    // length written back.
    pending.reportsLength = urb->UrbHeader.Function < URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE ||
                            urb->UrbHeader.Function > URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
    pending.transfer.type = EndpointType::Control;
    // The default pipe, with its direction bit; control transfers always accept short data.
    pending.transfer.endpoint = in ? 0x80 : 0x00;
    pending.transfer.setup = setup;
    pending.transfer.shortOk = true;
    if (in) {
        pending.transfer.inLength = length;
    } else if (length > 0) {
        // OUT data is copied into the transfer at submission, so the model sees the bytes as they
        // were when the URB came.
        pending.transfer.out.assign(*data, *data + length);
    }
    return start(irp, std::move(pending));
}

NTSTATUS UsbDevice::bulkOrInterrupt(PIRP irp, URB* urb) {
    auto& request = urb->UrbBulkOrInterruptTransfer;
    // The header length is checked before any field past the header is read.
    if (request.Hdr.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) {
        return completeUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    Pipe pipe;
    {
        std::lock_guard lk(mutex_);
        auto it = pipes_.find(reinterpret_cast<std::uintptr_t>(request.PipeHandle));
        if (it == pipes_.end()) {
            // Checked below, outside the lock.
            pipe.type = EndpointType::Control;
        } else {
            pipe = it->second;
        }
    }
    // An unknown handle was marked Control above, so unknown, control and isochronous handles all
    // fail alike with an invalid-handle status.
    if (pipe.type == EndpointType::Control || pipe.type == EndpointType::Isochronous) {
        return completeUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    auto data = dataBuffer(request.TransferBuffer, request.TransferBufferMDL, request.TransferBufferLength);
    if (!data) {
        return completeUrb(irp, urb,
                           request.TransferBuffer == nullptr && request.TransferBufferMDL != nullptr
                               ? USBD_STATUS_INSUFFICIENT_RESOURCES
                               : USBD_STATUS_INVALID_PARAMETER);
    }
    Pending pending;
    pending.urb = urb;
    pending.buffer = *data;
    pending.length = request.TransferBufferLength;
    pending.transfer.type = pipe.type;
    pending.transfer.endpoint = pipe.endpoint;
    // Unlike control transfers, short IN data is acceptable only when the caller asked for it.
    pending.transfer.shortOk = (request.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    // The direction comes from the endpoint address's bit 7, not from TransferFlags.
    if (USB_ENDPOINT_DIRECTION_IN(pipe.endpoint)) {
        pending.transfer.inLength = request.TransferBufferLength;
    } else if (pending.length > 0) {
        pending.transfer.out.assign(*data, *data + pending.length);
    }
    return start(irp, std::move(pending));
}

// Checks one caller record against the parsed configuration and reserves new handles for its
// interface and pipes. Nothing is written to the record or to pipes_ until commitSelection. A
// record must name an existing interface and alternate setting, list exactly its endpoint count,
// and be long enough for that many pipes: two pipes need the header size plus two
// USBD_PIPE_INFORMATION.
NTSTATUS UsbDevice::fillSelection(Selection& selection, USBD_INTERFACE_INFORMATION* record) {
    const InterfaceInfo* info = selection.configuration.find(record->InterfaceNumber, record->AlternateSetting);
    if (info == nullptr || record->NumberOfPipes != info->endpoints.size() ||
        record->Length < kInterfaceHeaderSize + record->NumberOfPipes * sizeof(USBD_PIPE_INFORMATION)) {
        return STATUS_INVALID_PARAMETER;
    }
    Selection::Interface chosen{record, info, newHandle(), {}};
    for (std::size_t i = 0; i < info->endpoints.size(); ++i) {
        const EndpointInfo& endpoint = info->endpoints[i];
        const USBD_PIPE_INFORMATION& given = record->Pipes[i];
        Pipe pipe;
        pipe.endpoint = endpoint.address;
        pipe.type = endpointType(endpoint.attributes);
        pipe.interval = endpoint.interval;
        pipe.interfaceNumber = info->number;
        // USBD_PF_CHANGE_MAX_PACKET lets the caller's MaximumPacketSize replace the descriptor's.
        pipe.maxPacketSize =
            (given.PipeFlags & USBD_PF_CHANGE_MAX_PACKET) != 0 ? given.MaximumPacketSize : endpoint.maxPacketSize;
        const std::uintptr_t handle = newHandle();
        chosen.pipeHandles.push_back(handle);
        selection.pipes.emplace(handle, pipe);
    }
    selection.interfaces.push_back(std::move(chosen));
    return STATUS_SUCCESS;
}

// Under mutex_: the device took the selection.
void UsbDevice::commitSelection(Selection& selection) {
    // A whole configuration replaces every pipe. An unconfigure selection has no interfaces, so
    // pipes_ ends up empty and no record is filled.
    if (selection.wholeConfiguration) {
        pipes_ = selection.pipes;
        if (selection.unconfigure) {
            configurationHandle_ = 0;
            configuration_.reset();
            return;
        }
        configurationHandle_ = selection.configurationHandle;
        configuration_ = selection.configuration;
        selection.urb->UrbSelectConfiguration.ConfigurationHandle =
            reinterpret_cast<USBD_CONFIGURATION_HANDLE>(selection.configurationHandle);
    } else {
        // One interface's new setting replaces only the pipes of that interface number; other
        // interfaces keep their handles.
        std::erase_if(pipes_, [&](const auto& entry) { return entry.second.interfaceNumber == selection.interfaceNumber; });
        pipes_.insert(selection.pipes.begin(), selection.pipes.end());
    }
    for (auto& chosen : selection.interfaces) {
        USBD_INTERFACE_INFORMATION* record = chosen.record;
        record->Class = chosen.info->interfaceClass;
        record->SubClass = chosen.info->subClass;
        record->Protocol = chosen.info->protocol;
        record->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(chosen.handle);
        for (std::size_t i = 0; i < chosen.pipeHandles.size(); ++i) {
            // Every handle in pipeHandles was added to selection.pipes by fillSelection, so at()
            // finds it.
            const Pipe& pipe = selection.pipes.at(chosen.pipeHandles[i]);
            USBD_PIPE_INFORMATION& out = record->Pipes[i];
            out.EndpointAddress = pipe.endpoint;
            out.Interval = pipe.interval;
            out.PipeType = pipeType(pipe.type);
            out.MaximumPacketSize = pipe.maxPacketSize;
            out.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(chosen.pipeHandles[i]);
        }
    }
}

// A null configuration descriptor means unconfigure, which sends SET_CONFIGURATION with value 0.
// Otherwise every interface record is checked first. The URB is filled only in commitSelection,
// once the device accepts the request.
NTSTATUS UsbDevice::selectConfiguration(PIRP irp, URB* urb) {
    auto& request = urb->UrbSelectConfiguration;
    auto selection = std::make_shared<Selection>();
    selection->urb = urb;
    UCHAR value = 0;
    if (request.ConfigurationDescriptor == nullptr) {
        selection->unconfigure = true;
    } else {
        const auto* descriptor = request.ConfigurationDescriptor;
        // The descriptor is read for its own wTotalLength bytes.
        auto parsed = parseConfiguration(std::span<const UCHAR>(reinterpret_cast<const UCHAR*>(descriptor),
                                                                descriptor->wTotalLength));
        // The URB must hold at least one interface record header after its fixed part.
        if (!parsed || request.Hdr.Length < offsetof(_URB_SELECT_CONFIGURATION, Interface) + kInterfaceHeaderSize) {
            return completeUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        selection->configuration = std::move(*parsed);
        selection->configurationHandle = newHandle();
        value = selection->configuration.value;
        // The interface records follow one another, each as long as its Length says.
        auto* base = reinterpret_cast<UCHAR*>(urb);
        // Records are walked by their own Length. Because each Length is at least the header size,
        // the offset always advances and the walk ends within Hdr.Length.
        for (std::size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
             offset + kInterfaceHeaderSize <= request.Hdr.Length;) {
            auto* record = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + offset);
            if (record->Length < kInterfaceHeaderSize || offset + record->Length > request.Hdr.Length ||
                !NT_SUCCESS(fillSelection(*selection, record))) {
                return completeUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
            }
            offset += record->Length;
        }
    }
    // Transfers on the pipes of the configuration being left end now.
    unconfigure();
    Pending pending;
    pending.urb = urb;
    pending.reportsLength = false;
    pending.selection = selection;
    pending.transfer.type = EndpointType::Control;
    // Standard host-to-device request to the device; wValue is the configuration value, or 0 to
    // unconfigure.
    pending.transfer.setup = setupPacket(0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0);
    return start(irp, std::move(pending));
}

NTSTATUS UsbDevice::selectInterface(PIRP irp, URB* urb) {
    auto& request = urb->UrbSelectInterface;
    auto selection = std::make_shared<Selection>();
    selection->wholeConfiguration = false;
    selection->urb = urb;
    {
        std::lock_guard lk(mutex_);
        // The handle must be the current configuration's; a stale or foreign one clears the
        // selection and fails below.
        if (!configuration_ ||
            reinterpret_cast<std::uintptr_t>(request.ConfigurationHandle) != configurationHandle_) {
            selection.reset();
        } else {
            // A copy, so fillSelection reads the configuration without holding mutex_.
            selection->configuration = *configuration_;
        }
    }
    if (!selection || request.Hdr.Length < offsetof(_URB_SELECT_INTERFACE, Interface) + kInterfaceHeaderSize ||
        request.Interface.Length < kInterfaceHeaderSize ||
        offsetof(_URB_SELECT_INTERFACE, Interface) + request.Interface.Length > request.Hdr.Length ||
        !NT_SUCCESS(fillSelection(*selection, &request.Interface))) {
        return completeUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    selection->interfaceNumber = request.Interface.InterfaceNumber;
    // Transfers on the setting being left end now.
    std::vector<Pending> taken;
    {
        std::lock_guard lk(mutex_);
        std::vector<UCHAR> endpoints;
        // Endpoints are gathered under the same lock that takes the transfers, so no pipe change
        // slips in between.
        for (const auto& [handle, pipe] : pipes_) {
            if (pipe.interfaceNumber == selection->interfaceNumber) endpoints.push_back(pipe.endpoint);
        }
        taken = takeLocked(
            [&](const Pending& p) {
                return p.transfer.type != EndpointType::Control &&
                       std::find(endpoints.begin(), endpoints.end(), p.transfer.endpoint) != endpoints.end();
            },
            USBD_STATUS_CANCELED);
    }
    // Ended outside the lock, with the model told, so the model's callbacks never run under
    // mutex_.
    endAll(std::move(taken), USBD_STATUS_CANCELED, true);
    Pending pending;
    pending.urb = urb;
    pending.reportsLength = false;
    pending.selection = selection;
    pending.transfer.type = EndpointType::Control;
    // Recipient interface (0x01); wValue is the alternate setting, wIndex the interface number.
    pending.transfer.setup = setupPacket(0x01, USB_REQUEST_SET_INTERFACE, request.Interface.AlternateSetting,
                                         request.Interface.InterfaceNumber, 0);
    return start(irp, std::move(pending));
}

NTSTATUS UsbDevice::abortPipe(PIRP irp, URB* urb) {
    const auto handle = reinterpret_cast<std::uintptr_t>(urb->UrbPipeRequest.PipeHandle);
    std::vector<Pending> taken;
    bool known;
    {
        std::lock_guard lk(mutex_);
        auto it = pipes_.find(handle);
        known = it != pipes_.end();
        const UCHAR endpoint = known ? it->second.endpoint : 0;
        // Only aborts on known handles are timed.
        if (known) abortTimes_.push_back(now());
        // A transfer the device already answered (its data on the way, only
        // its processing time still running) is not cancelled: its data left
        // the device, so it completes with its answer. One still inside
        // submit() is finished by its scheduled answer. A stack that
        // withholds keeps them all.
        const bool withhold = withholdOnAbort_;
        // An unknown handle makes the predicate false for every transfer, so nothing is taken.
        taken = takeLocked(
            [known, endpoint, withhold](const Pending& p) {
                return known && !withhold && p.transfer.type != EndpointType::Control &&
                       p.transfer.endpoint == endpoint && !(p.submitting && p.answer);
            },
            USBD_STATUS_CANCELED);
    }
    if (!known) return completeUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    for (Pending& each : taken) {
        if (each.answer) {
            // An answered transfer completes with the device's own status and data.
            completeTransfer(each, each.answer->status, each.answer->in, each.answer->outAccepted);
        } else {
            // The model is told before the IRP completes, so it drops the transfer it still holds.
            model_->cancelled(each.transfer.id);
            completeTransfer(each, USBD_STATUS_CANCELED, {}, std::nullopt);
        }
    }
    // The abort itself succeeds, including when the stack withholds and nothing was taken.
    return completeUrb(irp, urb, USBD_STATUS_SUCCESS);
}

// Nothing of the device is touched: the host side of an emulated pipe keeps
// no state that a reset would clear.
NTSTATUS UsbDevice::resetPipeHostSide(PIRP irp, URB* urb) {
    // Succeeds only for a handle in the current pipes; otherwise the pipe handle is invalid.
    const auto handle = reinterpret_cast<std::uintptr_t>(urb->UrbPipeRequest.PipeHandle);
    bool known;
    {
        std::lock_guard lk(mutex_);
        known = pipes_.find(handle) != pipes_.end();
    }
    return completeUrb(irp, urb, known ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PIPE_HANDLE);
}

// Unlike resetPipeHostSide, this sends CLEAR_FEATURE to the device on the default pipe, so the
// model can clear its halt and may stall.
NTSTATUS UsbDevice::resetPipe(PIRP irp, URB* urb) {
    const auto handle = reinterpret_cast<std::uintptr_t>(urb->UrbPipeRequest.PipeHandle);
    UCHAR endpoint;
    {
        std::lock_guard lk(mutex_);
        auto it = pipes_.find(handle);
        endpoint = it == pipes_.end() ? 0 : it->second.endpoint;
    }
    // An unknown handle yields 0 here and is refused without reaching the model.
    if (endpoint == 0) return completeUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    Pending pending;
    pending.urb = urb;
    pending.reportsLength = false;
    pending.transfer.type = EndpointType::Control;
    // Recipient endpoint (0x02); wIndex carries the endpoint address, direction bit included.
    pending.transfer.setup = setupPacket(0x02, USB_REQUEST_CLEAR_FEATURE, 0 /* ENDPOINT_HALT */, endpoint, 0);
    return start(irp, std::move(pending));
}

}  // namespace usb
