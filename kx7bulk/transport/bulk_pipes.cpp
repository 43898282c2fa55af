/*
 * Selects the USB configuration and picks one IN and one OUT pipe from interface 0, storing each
 * pipe, its WDM handle and its packet size in the device data. A bulk pipe is preferred over an
 * interrupt pipe in each direction. For product codes 1 to 4 with a single interface the selection
 * is built by hand, forcing a packet size into the select request and into the stored
 * configuration descriptor. Aborting and resetting send a pipe URB built here synchronously to the
 * lower device.
 */
#include "kx7bulk/transport/bulk_pipes.h"

#include <algorithm>

#include "driverutils/device_context.h"
#include "driverutils/usb_send.h"
#include "kx7bulk/device/fdo_data.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/interlocked.h"
#include "platform/usb/usbd_config.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kPipeUrbTag = MakeTag("kxPU");

// An empty slot takes the pipe, a bulk pipe replaces an interrupt one, and a filled bulk slot is
// never replaced. For example, interrupt IN and then bulk IN ends with the bulk pipe, while bulk
// IN and then another bulk IN keeps the first.
void takePipe(WDFUSBPIPE pipe, const WDF_USB_PIPE_INFORMATION& info, WDFUSBPIPE& slot, USBD_PIPE_HANDLE& handle,
              ULONG& maxPacket, bool& slotIsBulk) {
    const bool bulk = info.PipeType == WdfUsbPipeTypeBulk;
    if (slot != nullptr && (slotIsBulk || !bulk)) return;
    slot = pipe;
    handle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
    maxPacket = info.MaximumPacketSize;
    slotIsBulk = bulk;
}

NTSTATUS sendPipeRequest(WDFDEVICE device, bool in, USHORT function) {
    PFDO_DATA fdo = FdoGetData(device);
    const USBD_PIPE_HANDLE handle = in ? fdo->bulkInHandle : fdo->bulkOutHandle;
    // Needs both the pipe object and its WDM handle for the chosen direction.
    if ((in ? fdo->bulkInPipe : fdo->bulkOutPipe) == nullptr || handle == nullptr) return STATUS_INVALID_DEVICE_STATE;
    auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_PIPE_REQUEST), kPipeUrbTag));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *reinterpret_cast<_URB_PIPE_REQUEST*>(urb) = _URB_PIPE_REQUEST{};
    urb->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbPipeRequest.Hdr.Function = function;
    urb->UrbPipeRequest.PipeHandle = handle;
    const NTSTATUS status =
        driverutils::SendUrbToUSB(fdo->wdmDevice, fdo->lowerDevice, urb, nullptr, 0, nullptr, nullptr, 0);
    // Freed only after the synchronous send has returned, so the URB outlives its use.
    ExFreePoolWithTag(urb, kPipeUrbTag);
    return status;
}

// The oldest products' firmware sends and takes small packets whatever
// their endpoint descriptors say.
bool forcesPacketSize(ULONG productCode) { return productCode >= 1 && productCode <= 4; }
// Code 2 gets 64 bytes; codes 1, 3 and 4 get 16.
USHORT forcedPacketSize(ULONG productCode) { return productCode == 2 ? 64 : 16; }
// Keep the given packet size; let short transfers complete.
inline constexpr ULONG kForcedPipeFlags = USBD_PF_CHANGE_MAX_PACKET | 0x2;
// The largest endpoint count the hand-built selection accepts.
inline constexpr ULONG kMaxInterfaceEndpoints = 2;

// Selects the single interface with a request built from the stored
// configuration descriptor, every endpoint's packet size forced (in the
// request and in the stored descriptor, which applications read back).
NTSTATUS selectWithForcedPacketSize(WDFDEVICE device, PFDO_DATA fdo) {
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    USB_CONFIGURATION_DESCRIPTOR* configuration = utils != nullptr ? utils->configurationDescriptor : nullptr;
    if (configuration == nullptr) return STATUS_INVALID_DEVICE_STATE;
    USB_INTERFACE_DESCRIPTOR* interface =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, -1, -1, -1);
    if (interface == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // More than two endpoints are refused before any URB is made.
    if (interface->bNumEndpoints > kMaxInterfaceEndpoints) return STATUS_UNSUCCESSFUL;
    // The list ends with a null entry; USBD_CreateConfigurationRequestEx fills list[0].Interface
    // with the interface record inside the URB it allocates.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{interface, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    const USHORT packet = forcedPacketSize(fdo->productCode);
    USBD_INTERFACE_INFORMATION* record = list[0].Interface;
    // Every pipe in the record gets the forced packet size, the default transfer size and the
    // forced flags.
    for (ULONG i = 0; i < record->NumberOfPipes; ++i) {
        record->Pipes[i].MaximumPacketSize = packet;
        record->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        record->Pipes[i].PipeFlags = kForcedPipeFlags;
    }
    // The stored descriptor says what the pipes now carry; the walk stops
    // at the bytes actually stored.
    auto* bytes = reinterpret_cast<PUCHAR>(configuration);
    // Takes the smaller of the bytes actually stored and the descriptor's own total length, so a
    // total length larger than the stored copy cannot lead the walk past it.
    const ULONG stored = std::min<ULONG>(utils->configurationDescriptorBytes, configuration->wTotalLength);
    // Steps by each descriptor's length byte. The loop needs the length and type bytes present,
    // and it stops on a length under 2, which would never advance, or on a descriptor reaching
    // past the end.
    for (ULONG offset = 0; offset + 2 <= stored;) {
        const UCHAR length = bytes[offset];
        if (length < 2 || offset + length > stored) break;
        // Only endpoint descriptors at least the full structure size get the new packet size.
        if (bytes[offset + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            auto* endpoint = reinterpret_cast<USB_ENDPOINT_DESCRIPTOR*>(bytes + offset);
            endpoint->wMaxPacketSize = packet;
        }
        offset += length;
    }

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_URB(&params, urb);
    const NTSTATUS status = WdfUsbTargetDeviceSelectConfig(fdo->usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    // The URB from USBD_CreateConfigurationRequestEx is freed after the select, whatever its
    // status.
    ExFreePool(urb);
    return status;
}

}  // namespace

NTSTATUS SelectInterfaces(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    if (fdo->usbDevice == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // Stored for later sends on the device's I/O target.
    fdo->usbIoTarget = WdfUsbTargetDeviceGetIoTarget(fdo->usbDevice);
    const UCHAR interfaces = WdfUsbTargetDeviceGetNumInterfaces(fdo->usbDevice);
    if (interfaces == 0) return STATUS_INVALID_DEVICE_STATE;

    NTSTATUS status;
    // Only the single-interface case of these products takes the hand-built path.
    if (interfaces == 1 && forcesPacketSize(fdo->productCode)) {
        status = selectWithForcedPacketSize(device, fdo);
    } else {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        if (interfaces == 1)
            WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
        else
            WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
        status = WdfUsbTargetDeviceSelectConfig(fdo->usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    }
    if (!NT_SUCCESS(status)) return status;

    fdo->selectedInterface = WdfUsbTargetDeviceGetInterface(fdo->usbDevice, 0);
    // Cleared before the walk, so no pipe from an earlier selection survives.
    fdo->bulkInPipe = fdo->bulkOutPipe = nullptr;
    fdo->bulkInHandle = fdo->bulkOutHandle = nullptr;
    bool inIsBulk = false;
    bool outIsBulk = false;
    const UCHAR pipes = WdfUsbInterfaceGetNumConfiguredPipes(fdo->selectedInterface);
    for (UCHAR i = 0; i < pipes; ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(fdo->selectedInterface, i, &info);
        if (pipe == nullptr) continue;
        if (info.PipeType != WdfUsbPipeTypeBulk && info.PipeType != WdfUsbPipeTypeInterrupt) continue;
        // Applied to each bulk or interrupt pipe before it is sorted by direction, whether or not
        // takePipe keeps it.
        WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
        if (WdfUsbTargetPipeIsInEndpoint(pipe))
            takePipe(pipe, info, fdo->bulkInPipe, fdo->bulkInHandle, fdo->bulkInMaxPacket, inIsBulk);
        else
            takePipe(pipe, info, fdo->bulkOutPipe, fdo->bulkOutHandle, fdo->bulkOutMaxPacket, outIsBulk);
    }
    // One direction is enough; when both are missing the call fails and the configured flag is not
    // set.
    if (fdo->bulkInPipe == nullptr && fdo->bulkOutPipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
    InterlockedExchange(&fdo->usbConfigured, 1);
    return STATUS_SUCCESS;
}

NTSTATUS AbortPipe(WDFDEVICE device, bool in) { return sendPipeRequest(device, in, URB_FUNCTION_ABORT_PIPE); }

NTSTATUS ResetPipe(WDFDEVICE device, bool in) {
    PFDO_DATA fdo = FdoGetData(device);
    return sendPipeRequest(device, in,
                           fdo->readerConfiguration.resetPipeWithoutClear ? URB_FUNCTION_SYNC_RESET_PIPE
                                                                          : URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

}  // namespace kx7bulk
