#include "tests/usb_test_driver.h"

#include <cstring>

#include "platform/wdf/memory.h"

namespace ut {

void Driver::reset() {
    log.take();
    std::lock_guard lk(mutex);
    devices.clear();
    prepareStatuses.clear();
    reads.clear();
}

Driver& driver() {
    static Driver instance;
    return instance;
}

namespace {

NTSTATUS prepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    driver().log.add("prepare");
    UsbTestDevice* context = usbTestDevice(device);
    NTSTATUS status = STATUS_SUCCESS;
    if (context->usb == nullptr) status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &context->usb);
    if (NT_SUCCESS(status)) {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
        status = WdfUsbTargetDeviceSelectConfig(context->usb, WDF_NO_OBJECT_ATTRIBUTES, &params);
        if (NT_SUCCESS(status)) {
            WDFUSBINTERFACE interface = params.Types.SingleInterface.ConfiguredUsbInterface;
            for (UCHAR i = 0; i < WdfUsbInterfaceGetNumConfiguredPipes(interface); ++i) {
                WDF_USB_PIPE_INFORMATION info;
                WDF_USB_PIPE_INFORMATION_INIT(&info);
                WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(interface, i, &info);
                WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
                const bool in = WdfUsbTargetPipeIsInEndpoint(pipe);
                if (info.PipeType == WdfUsbPipeTypeBulk) (in ? context->bulkIn : context->bulkOut) = pipe;
                if (info.PipeType == WdfUsbPipeTypeInterrupt) (in ? context->interruptIn : context->interruptOut) = pipe;
            }
        }
    }
    std::lock_guard lk(driver().mutex);
    driver().prepareStatuses.push_back(status);
    if (NT_SUCCESS(status)) driver().devices.push_back(device);
    return status;
}

NTSTATUS release(WDFDEVICE device, WDFCMRESLIST) {
    driver().log.add("release");
    std::lock_guard lk(driver().mutex);
    std::erase(driver().devices, device);
    return STATUS_SUCCESS;
}

void surpriseRemoval(WDFDEVICE) { driver().log.add("surprise"); }

void cleanup(WDFOBJECT) { driver().log.add("cleanup"); }

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = &prepare;
    pnp.EvtDeviceReleaseHardware = &release;
    pnp.EvtDeviceSurpriseRemoval = &surpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UsbTestDevice);
    attributes.EvtCleanupCallback = &cleanup;
    WDFDEVICE device;
    return WdfDeviceCreate(&init, &attributes, &device);
}

void readReturned(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    auto memory = static_cast<WDFMEMORY>(context);
    FinishedRead read{};
    read.status = params->IoStatus.Status;
    if (params->Parameters.Usb.Completion != nullptr) {
        read.usbdStatus = params->Parameters.Usb.Completion->UsbdStatus;
        read.length = params->Parameters.Usb.Completion->Parameters.PipeRead.Length;
    }
    std::size_t size = 0;
    auto* bytes = static_cast<UCHAR*>(WdfMemoryGetBuffer(memory, &size));
    read.data.assign(bytes, bytes + std::min(read.length, size));
    {
        std::lock_guard lk(driver().mutex);
        driver().reads.push_back(std::move(read));
    }
    WdfObjectDelete(request);  // the memory is its child
}

}  // namespace

NTSTATUS startRead(WDFUSBPIPE pipe, std::size_t length) {
    WDFREQUEST request;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetPipeGetIoTarget(pipe), &request);
    if (!NT_SUCCESS(status)) return status;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    WDFMEMORY memory;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, MakeTag("UtRd"), length, &memory, nullptr);
    if (NT_SUCCESS(status)) status = WdfUsbTargetPipeFormatRequestForRead(pipe, request, memory, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(request);
        return status;
    }
    WdfRequestSetCompletionRoutine(request, &readReturned, memory);
    WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(pipe), nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS driverEntry(PDRIVER_OBJECT wdm, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &deviceAdd);
    return WdfDriverCreate(wdm, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

}  // namespace ut
