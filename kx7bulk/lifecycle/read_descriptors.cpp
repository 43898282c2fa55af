// The first part of every start: the USB target (made on the first start
// only), the device descriptor, the configuration descriptor kept in a
// memory object of the device for the device's life (replaced at each
// start), and the configuration selected.
#include "driverutils/device_context.h"
#include "kx7bulk/transport/bulk_pipes.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "platform/wdf/memory.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kConfigurationTag = MakeTag("bulk");

// Drops the configuration descriptor of an earlier start and what points
// into it.
void forgetConfiguration(PFDO_DATA fdo, PUTILS_DEVICE_CONTEXT utils) {
    utils->configurationDescriptor = nullptr;
    utils->configurationDescriptorBytes = 0;
    utils->dfuInterfaceDescriptor = nullptr;
    utils->dfuFunctionalDescriptor = nullptr;
    if (fdo->configurationMemory != nullptr) {
        WdfObjectDelete(fdo->configurationMemory);
        fdo->configurationMemory = nullptr;
    }
}

}  // namespace

NTSTATUS ReadAndSelectDescriptors(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    NTSTATUS status = STATUS_SUCCESS;
    if (fdo->usbDevice == nullptr) {
        status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &fdo->usbDevice);
        if (!NT_SUCCESS(status)) {
            fdo->usbDevice = nullptr;
            return status;
        }
    }
    WdfUsbTargetDeviceGetDeviceDescriptor(fdo->usbDevice, &fdo->deviceDescriptor);
    utils->deviceDescriptor = &fdo->deviceDescriptor;
    utils->deviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);
    fdo->bcdDevice = fdo->deviceDescriptor.bcdDevice;

    forgetConfiguration(fdo, utils);
    USHORT size = 0;
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(fdo->usbDevice, nullptr, &size);
    if (status != STATUS_BUFFER_TOO_SMALL) return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status;
    if (size == 0) return STATUS_INVALID_DEVICE_STATE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    PVOID buffer = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, kConfigurationTag, size, &fdo->configurationMemory, &buffer);
    if (!NT_SUCCESS(status)) {
        fdo->configurationMemory = nullptr;
        return status;
    }
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(fdo->usbDevice, buffer, &size);
    if (!NT_SUCCESS(status)) return status;
    utils->configurationDescriptor = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer);
    utils->configurationDescriptorBytes = size;
    return SelectInterfaces(device);
}

}  // namespace kx7bulk
