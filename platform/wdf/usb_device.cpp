/*
 * Wraps a USB device as an I/O target aimed at the object below the framework device. Creation
 * reads the device descriptor and the full configuration descriptor, builds one interface object
 * per interface number from the stored bytes, then asks the bus's direct-call interface for speed
 * and version traits. Selecting a configuration builds an interface list, sends a
 * select-configuration URB, and takeConfiguration configures each interface named in the returned
 * records and clears the rest. The exported calls either read state cached by initialize and
 * selectConfig or forward URBs to the shared synchronous transport helpers.
 */
#include "platform/wdf/usb_device.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/verifier.h"
#include "platform/usb/usbd_config.h"
#include "platform/wdf/device.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/request.h"
#include "platform/wdf/usb_interface.h"
#include "platform/wdf/usb_memory.h"
#include "platform/wdf/usb_pipe.h"
#include "platform/wdf/usb_urb_transport.h"

namespace wdf {

// The target is the device's lower object (device->lower()), so every URB sent here goes down the
// device's own stack.
UsbDevice::UsbDevice(Device* device, const WDF_OBJECT_ATTRIBUTES* attributes)
    : IoTarget("USB device", device, device, device->lower()) {
    // Attributes are optional. The status from addContext is discarded, so a failed context
    // allocation does not fail creation.
    if (attributes != nullptr) {
        void* context = nullptr;
        (void)addContext(*attributes, &context);
    }
    // Traits start empty; initialize and queryBusInterface add bits to them later.
    WDF_USB_DEVICE_INFORMATION_INIT(&information_);
}

// Sends a GET_DESCRIPTOR URB and waits. If the transport succeeds but the USBD status fails, the
// result is STATUS_UNSUCCESSFUL. The reported length is clamped to the caller's buffer and is 0 on
// any failure.
NTSTATUS UsbDevice::readDescriptor(UCHAR type, PVOID buffer, ULONG length, ULONG* returned) {
    URB urb{};
    auto& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBuffer = buffer;
    request.TransferBufferLength = length;
    request.DescriptorType = type;
    NTSTATUS status = usbdetail::sendUrbSynchronously(this, nullptr, &urb, nullptr);
    if (NT_SUCCESS(status) && !USBD_SUCCESS(urb.UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
    *returned = NT_SUCCESS(status) ? std::min(request.TransferBufferLength, length) : 0;
    return status;
}

namespace {

// Signals the waiting thread and returns STATUS_MORE_PROCESSING_REQUIRED, which stops completion
// so the IRP stays with queryBusInterface. That function reads its status and frees it.
NTSTATUS queryInterfaceReturned(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// The bus's direct-call interface tells the speed the device runs at; a
// bus without one leaves the traits empty.
void UsbDevice::queryBusInterface() {
    // The IRP is sized to the target's stack. If allocation fails, the traits are simply left as
    // they were.
    PIRP irp = IoAllocateIrp(CHAR(target()->StackSize), FALSE);
    if (irp == nullptr) return;
    USB_BUS_INTERFACE_USBDI_V1 usbdi{};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Preset the status as Plug and Play requests require, so a stack where no driver handles the
    // query returns a failure and the function leaves early.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(usbdi);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&usbdi);
    IoSetCompletionRoutine(irp, &queryInterfaceReturned, &done, TRUE, TRUE, TRUE);
    // Wait only when the IRP is pending. On synchronous completion the routine has already run.
    if (IoCallDriver(target(), irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (!NT_SUCCESS(status)) return;
    // Each entry of the interface is checked before it is called, because a bus may leave some of
    // them null.
    if (usbdi.GetUSBDIVersion != nullptr) {
        USBD_VERSION_INFORMATION version{};
        ULONG capabilities = 0;
        usbdi.GetUSBDIVersion(usbdi.BusContext, &version, &capabilities);
        information_.UsbdVersionInformation.USBDI_Version = version.USBDI_Version;
        information_.UsbdVersionInformation.Supported_USB_Version = version.Supported_USB_Version;
        information_.HcdPortCapabilities = capabilities;
    }
    if (usbdi.IsDeviceHighSpeed != nullptr && usbdi.IsDeviceHighSpeed(usbdi.BusContext)) {
        information_.Traits |= WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED;
    }
    // Gives back the reference the successful query handed out.
    if (usbdi.InterfaceDereference != nullptr) usbdi.InterfaceDereference(usbdi.BusContext);
}

// Order matters: the full device descriptor first, then the configuration header to learn
// wTotalLength, then the whole configuration. For example, if the header says 34, a 34-byte zeroed
// buffer is allocated and the second read fills it.
NTSTATUS UsbDevice::initialize() {
    ULONG returned = 0;
    NTSTATUS status = readDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, &deviceDescriptor_, sizeof(deviceDescriptor_),
                                     &returned);
    if (!NT_SUCCESS(status)) return status;
    if (returned < sizeof(deviceDescriptor_)) return STATUS_INVALID_DEVICE_STATE;

    USB_CONFIGURATION_DESCRIPTOR header{};
    status = readDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, sizeof(header), &returned);
    if (!NT_SUCCESS(status)) return status;
    // A wTotalLength below the header's own size is rejected, since it would size the buffer
    // smaller than the header.
    if (returned < sizeof(header) || header.wTotalLength < sizeof(header)) return STATUS_INVALID_DEVICE_STATE;
    configuration_.assign(header.wTotalLength, 0);
    status = readDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration_.data(), header.wTotalLength, &returned);
    if (!NT_SUCCESS(status)) return status;
    // A device that delivers less than it announced: what came is what the
    // driver gets (its header still says what was announced; walks over it
    // stop at the bytes kept), and the rest of the buffer stays zero.
    if (returned < sizeof(header)) return STATUS_INVALID_DEVICE_STATE;
    // Parsing is bounded by the bytes actually received, not by the announced total.
    storedBytes_ = returned;
    // bmAttributes bit 5: the configuration supports remote wake-up.
    if ((header.bmAttributes & 0x20) != 0) information_.Traits |= WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE;

    // Interfaces by number, each with its settings in descriptor order.
    const UCHAR* p = configuration_.data();
    const UCHAR* end = p + storedBytes_;
    // Each descriptor begins with its length and type. The walk stops when under two bytes remain,
    // when a length is below 2 (a zero length would never advance), or when a descriptor overruns
    // the stored bytes. For example, with 34 bytes stored, a 9-byte descriptor at offset 30 ends
    // the walk.
    while (p + 2 <= end && p[0] >= 2 && p + p[0] <= end) {
        // Interface descriptors shorter than USB_INTERFACE_DESCRIPTOR are skipped.
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* descriptor = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
            // Alternate settings repeat the interface number, so later ones join the existing
            // interface. interfaces_ keeps the order in which numbers first appear.
            UsbInterface* interface = interfaceByNumber(descriptor->bInterfaceNumber);
            if (interface == nullptr) {
                interface = new UsbInterface(this, descriptor->bInterfaceNumber);
                interfaces_.push_back(interface);
            }
            interface->addSetting(descriptor);
        }
        p += p[0];
    }
    // Runs after parsing; its outcome never fails initialization.
    queryBusInterface();
    return STATUS_SUCCESS;
}

// Linear search; returns null when no interface has that number.
UsbInterface* UsbDevice::interfaceByNumber(UCHAR number) const {
    for (UsbInterface* interface : interfaces_) {
        if (interface->number() == number) return interface;
    }
    return nullptr;
}

void UsbDevice::takeConfiguration(PURB urb, const WDF_OBJECT_ATTRIBUTES* pipeAttributes) {
    // The handle is taken even when the URB carries no usable interface records.
    configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    std::vector<UsbInterface*> configured;
    auto* cursor = reinterpret_cast<const UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    const UCHAR* end = reinterpret_cast<const UCHAR*>(urb) + urb->UrbHeader.Length;
    // Records follow the URB's Interface field. The walk stops when less than a record header
    // remains, when a Length is below the header (which also guards against zero), or when a
    // record runs past the URB's own Length.
    while (cursor + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= end) {
        auto* record = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(cursor);
        if (record->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || cursor + record->Length > end) break;
        if (UsbInterface* interface = interfaceByNumber(record->InterfaceNumber)) {
            interface->configure(*record, pipeAttributes);
            configured.push_back(interface);
        }
        cursor += record->Length;
    }
    // Interfaces that no record named are cleared.
    for (UsbInterface* interface : interfaces_) {
        if (std::find(configured.begin(), configured.end(), interface) == configured.end()) interface->clear();
    }
}

NTSTATUS UsbDevice::selectConfig(const WDF_OBJECT_ATTRIBUTES* pipeAttributes,
                                 WDF_USB_DEVICE_SELECT_CONFIG_PARAMS& params) {
    km::verifier::requirePassive("WdfUsbTargetDeviceSelectConfig");
    // A caller-built URB is sent unchanged. Configuration is taken only when both the transport
    // and the USBD status succeed, but the transport status is what gets returned.
    if (params.Type == WdfUsbTargetDeviceSelectConfigTypeUrb) {
        PURB urb = params.Types.Urb.Urb;
        if (urb == nullptr) return STATUS_INVALID_PARAMETER;
        NTSTATUS status = usbdetail::sendUrbSynchronously(this, nullptr, urb, nullptr);
        if (NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status)) takeConfiguration(urb, pipeAttributes);
        return status;
    }
    // Deconfiguration sends a select-configuration URB that names no descriptor. On transport
    // success the handle is dropped and every interface is cleared.
    if (params.Type == WdfUsbTargetDeviceSelectConfigTypeDeconfig) {
        URB urb{};
        urb.UrbHeader.Length = sizeof(_URB_SELECT_CONFIGURATION);
        urb.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        NTSTATUS status = usbdetail::sendUrbSynchronously(this, nullptr, &urb, nullptr);
        if (NT_SUCCESS(status)) {
            configurationHandle_ = nullptr;
            for (UsbInterface* interface : interfaces_) interface->clear();
        }
        return status;
    }

    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    if (params.Type == WdfUsbTargetDeviceSelectConfigTypeSingleInterface) {
        // Single-interface mode requires exactly one interface and uses its first setting.
        if (interfaces_.size() != 1) return STATUS_INVALID_PARAMETER;
        list.push_back({const_cast<USB_INTERFACE_DESCRIPTOR*>(interfaces_[0]->settings()[0]), nullptr});
    } else if (params.Type == WdfUsbTargetDeviceSelectConfigTypeMultiInterface) {
        auto& multi = params.Types.MultiInterface;
        // Multi-interface mode without pairs selects every interface at setting 0.
        if (multi.Pairs == nullptr || multi.NumberInterfaces == 0) {
            for (UsbInterface* interface : interfaces_) {
                list.push_back({const_cast<USB_INTERFACE_DESCRIPTOR*>(interface->settings()[0]), nullptr});
            }
        } else {
            for (UCHAR i = 0; i < multi.NumberInterfaces; ++i) {
                const WDF_USB_INTERFACE_SETTING_PAIR& pair = multi.Pairs[i];
                // Each pair must name an interface and a setting index within that interface's
                // settings; otherwise nothing is sent.
                if (pair.UsbInterface == nullptr || pair.SettingIndex >= pair.UsbInterface->settings().size()) {
                    return STATUS_INVALID_PARAMETER;
                }
                list.push_back(
                    {const_cast<USB_INTERFACE_DESCRIPTOR*>(pair.UsbInterface->settings()[pair.SettingIndex]), nullptr});
            }
        }
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // A configuration with no interfaces has nothing to select.
    if (list.empty()) return STATUS_INVALID_DEVICE_STATE;
    // The list ends with an all-null entry, which is the terminator
    // USBD_CreateConfigurationRequestEx reads.
    list.push_back({nullptr, nullptr});
    // The URB allocated here is freed at the end of the function on both the success and the
    // failure path.
    PURB urb = USBD_CreateConfigurationRequestEx(configurationHeader(), list.data());
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = usbdetail::sendUrbSynchronously(this, nullptr, urb, nullptr);
    if (NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status)) {
        takeConfiguration(urb, pipeAttributes);
        if (params.Type == WdfUsbTargetDeviceSelectConfigTypeSingleInterface) {
            params.Types.SingleInterface.ConfiguredUsbInterface = interfaces_[0];
            params.Types.SingleInterface.NumberConfiguredPipes = UCHAR(interfaces_[0]->pipes().size());
        } else {
            // The count excludes the terminator. For example, three pairs give a list of 4
            // entries, which reports 3.
            params.Types.MultiInterface.NumberOfConfiguredInterfaces = UCHAR(list.size() - 1);
        }
    } else if (NT_SUCCESS(status)) {
        // Transport success with a USBD failure becomes STATUS_UNSUCCESSFUL.
        status = STATUS_UNSUCCESSFUL;
    }
    ExFreePool(urb);
    return status;
}

}  // namespace wdf

// The handle is published only after initialize succeeds. On failure the object is destroyed and
// *UsbDevice stays null.
NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDevice) {
    km::verifier::requirePassive("WdfUsbTargetDeviceCreate");
    if (Device == nullptr || UsbDevice == nullptr) return STATUS_INVALID_PARAMETER;
    *UsbDevice = nullptr;
    auto* usb = new wdf::UsbDevice(Device, Attributes);
    NTSTATUS status = usb->initialize();
    if (!NT_SUCCESS(status)) {
        usb->destroy();
        return status;
    }
    *UsbDevice = usb;
    return STATUS_SUCCESS;
}

// A USB device is an I/O target, so the handle converts directly.
WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDevice) { return UsbDevice; }

void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice, USB_DEVICE_DESCRIPTOR* UsbDeviceDescriptor) {
    *UsbDeviceDescriptor = UsbDevice->deviceDescriptor();
}

// Size-query pattern: a null buffer or a short length gets the needed size back with
// STATUS_BUFFER_TOO_SMALL. For example, with 34 bytes stored and a length of 20, the length
// becomes 34.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                    USHORT* ConfigDescriptorLength) {
    if (ConfigDescriptorLength == nullptr) return STATUS_INVALID_PARAMETER;
    std::span<const UCHAR> stored = UsbDevice->configurationDescriptor();
    if (ConfigDescriptor == nullptr || *ConfigDescriptorLength < stored.size()) {
        *ConfigDescriptorLength = USHORT(stored.size());
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(ConfigDescriptor, stored.data(), stored.size());
    *ConfigDescriptorLength = USHORT(stored.size());
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE UsbDevice, PWDF_USB_DEVICE_INFORMATION Information) {
    // Size must equal the structure's size exactly; any other value gets
    // STATUS_INFO_LENGTH_MISMATCH.
    if (Information == nullptr || Information->Size != sizeof(WDF_USB_DEVICE_INFORMATION)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    *Information = UsbDevice->information();
    return STATUS_SUCCESS;
}

UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice) { return UCHAR(UsbDevice->interfaces().size()); }

// An index past the end yields null rather than failing.
WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex) {
    const auto& interfaces = UsbDevice->interfaces();
    return InterfaceIndex < interfaces.size() ? interfaces[InterfaceIndex] : nullptr;
}

NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params) {
    // Params is checked for null and exact size before selectConfig reads its Type.
    if (Params == nullptr || Params->Size != sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return UsbDevice->selectConfig(PipeAttributes, *Params);
}

USBD_CONFIGURATION_HANDLE WdfUsbTargetDeviceWdmGetConfigurationHandle(WDFUSBDEVICE UsbDevice) {
    return UsbDevice->configurationHandle();
}

NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                            PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                            PULONG BytesTransferred) {
    km::verifier::requirePassive("WdfUsbTargetDeviceSendControlTransferSynchronously");
    if (BytesTransferred != nullptr) *BytesTransferred = 0;
    if (SetupPacket == nullptr) return STATUS_INVALID_PARAMETER;
    wdf::usbdetail::TransferBuffer data;
    NTSTATUS status = wdf::usbdetail::resolve(MemoryDescriptor, data);
    if (!NT_SUCCESS(status)) return status;
    URB urb{};
    auto& transfer = urb.UrbControlTransfer;
    transfer.Hdr.Length = sizeof(_URB_CONTROL_TRANSFER);
    transfer.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
    // The setup packet's direction picks the transfer flags. IN transfers also accept short data.
    const bool in = SetupPacket->Packet.bm.Request.Dir == BmRequestDeviceToHost;
    transfer.TransferFlags =
        USBD_DEFAULT_PIPE_TRANSFER | (in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0);
    // The buffer and the MDL are used exclusively: an MDL wins and the plain buffer is then left
    // null.
    transfer.TransferBuffer = data.mdl == nullptr ? data.buffer : nullptr;
    transfer.TransferBufferMDL = data.mdl;
    transfer.TransferBufferLength = data.length;
    WDF_USB_CONTROL_SETUP_PACKET setup = *SetupPacket;
    // wLength is overwritten with the resolved buffer's length. For example, a packet saying 64
    // with an 8-byte buffer goes out with 8.
    setup.Packet.wLength = USHORT(data.length);
    std::memcpy(transfer.SetupPacket, setup.Generic, sizeof(setup.Generic));
    status = wdf::usbdetail::sendUrbSynchronously(UsbDevice, Request, &urb, RequestOptions);
    // The URB's length, updated by the stack, becomes the byte count only on success. It was
    // zeroed at entry, so a failure reports 0.
    if (NT_SUCCESS(status) && BytesTransferred != nullptr) *BytesTransferred = transfer.TransferBufferLength;
    return status;
}

NTSTATUS WdfUsbTargetDeviceSendUrbSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                PWDF_REQUEST_SEND_OPTIONS RequestOptions, PURB Urb) {
    km::verifier::requirePassive("WdfUsbTargetDeviceSendUrbSynchronously");
    if (Urb == nullptr) return STATUS_INVALID_PARAMETER;
    return wdf::usbdetail::sendUrbSynchronously(UsbDevice, Request, Urb, RequestOptions);
}

NTSTATUS WdfUsbTargetDeviceFormatRequestForUrb(WDFUSBDEVICE, WDFREQUEST Request, WDFMEMORY UrbMemory,
                                               PWDFMEMORY_OFFSET UrbMemoryOffset) {
    if (Request == nullptr || UrbMemory == nullptr) return STATUS_INVALID_PARAMETER;
    std::size_t size = 0;
    auto* base = static_cast<UCHAR*>(WdfMemoryGetBuffer(UrbMemory, &size));
    std::size_t offset = UrbMemoryOffset != nullptr ? UrbMemoryOffset->BufferOffset : 0;
    // The offset must lie within the memory and leave room for a URB header. For example, a size
    // of 100 with an offset of 96 leaves 4 bytes and is rejected.
    if (offset > size || size - offset < sizeof(_URB_HEADER)) return STATUS_INVALID_PARAMETER;
    auto* urb = reinterpret_cast<PURB>(base + offset);
    // The format keeps the memory handle along with the URB pointer into it.
    auto format = std::make_unique<wdf::usbdetail::UrbFormat>(urb, WdfUsbRequestTypeDeviceUrb, UrbMemory);
    Request->setFormat(std::move(format));
    wdf::usbdetail::formatForUrb(Request, urb);
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceResetPortSynchronously(WDFUSBDEVICE UsbDevice) {
    // Sent as an internal control request with no buffers or options, and the call waits for
    // completion.
    return WdfIoTargetSendInternalIoctlOthersSynchronously(UsbDevice, nullptr, IOCTL_INTERNAL_USB_RESET_PORT, nullptr,
                                                           nullptr, nullptr, nullptr, nullptr);
}

NTSTATUS WdfUsbTargetDeviceCyclePortSynchronously(WDFUSBDEVICE UsbDevice) {
    return WdfIoTargetSendInternalIoctlOthersSynchronously(UsbDevice, nullptr, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr,
                                                           nullptr, nullptr, nullptr, nullptr);
}
