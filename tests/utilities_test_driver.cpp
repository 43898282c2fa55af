/*
 * Implements the test driver's framework callbacks and the one Driver state they share.
 * driverEntry sets up the driver record and creates the framework driver with deviceAdd. deviceAdd
 * registers prepare and release, then fills the utilities' device context with the options, the
 * record and the device's WDM and I/O target objects. prepare creates the USB target, copies both
 * descriptors into memory owned by the device, derives the product code and adds the device to the
 * prepared list; release removes it. Callbacks and tests reach the state through driver(), and the
 * list is touched only under its mutex.
 */
#include "tests/utilities_test_driver.h"

#include <cstring>

#include "driverutils/driver_record.h"
#include "driverutils/usb_topology.h"
#include "kx7bulk/identity/product_identification.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/memory.h"

namespace uu {

// Empties the prepared list under the mutex, so a callback on another thread never meets the
// vector while it is being cleared.
void Driver::reset() {
    log.take();
    std::lock_guard lk(mutex);
    devices.clear();
}

// A function-local static is built on the first call, and C++ runs that construction once even
// when first calls race, so callbacks and tests share one instance.
Driver& driver() {
    static Driver instance;
    return instance;
}

namespace {

// The descriptors live in memory objects of the device, as a driver keeps
// them for the device's life.
NTSTATUS storeDescriptors(WDFDEVICE device, WDFUSBDEVICE usb, PUTILS_DEVICE_CONTEXT context) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parenting both memory objects to the device makes the framework free them with the device,
    // so the context's descriptor pointers stay valid as long as the device exists.
    attributes.ParentObject = device;
    WDFMEMORY memory;
    PVOID buffer = nullptr;
    NTSTATUS status =
        WdfMemoryCreate(&attributes, NonPagedPoolNx, MakeTag("UuDd"), sizeof(USB_DEVICE_DESCRIPTOR), &memory, &buffer);
    if (!NT_SUCCESS(status)) return status;
    WdfUsbTargetDeviceGetDeviceDescriptor(usb, static_cast<USB_DEVICE_DESCRIPTOR*>(buffer));
    context->deviceDescriptor = static_cast<USB_DEVICE_DESCRIPTOR*>(buffer);
    context->deviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);

    USHORT size = 0;
    // A first call with no buffer only reports the size: the framework answers
    // STATUS_BUFFER_TOO_SMALL with the byte count needed, and any other answer or a zero size is
    // treated as no readable configuration descriptor.
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(usb, nullptr, &size);
    if (status != STATUS_BUFFER_TOO_SMALL || size == 0) return STATUS_INVALID_DEVICE_STATE;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, MakeTag("UuCd"), size, &memory, &buffer);
    if (!NT_SUCCESS(status)) return status;
    // size carries the buffer's length in and the bytes written out, and that count becomes
    // configurationDescriptorBytes.
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(usb, buffer, &size);
    if (!NT_SUCCESS(status)) return status;
    context->configurationDescriptor = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer);
    context->configurationDescriptorBytes = size;
    return STATUS_SUCCESS;
}

NTSTATUS prepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    driver().log.add("prepare");
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    WDFUSBDEVICE usb;
    NTSTATUS status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &usb);
    // Descriptors are stored only when the target was created; either failure fails prepare
    // hardware before the device joins the prepared list.
    if (NT_SUCCESS(status)) status = storeDescriptors(device, usb, context);
    if (!NT_SUCCESS(status)) return status;
    // Reads the descriptor stored just above, so this must follow storeDescriptors.
    context->productCode = kx7utils_GetProductCodeBasedOnDeviceDescriptor(context->deviceDescriptor);
    (void)driverutils::GetUsbTopologyAddress(device, &context->topologyAddress);
    std::lock_guard lk(driver().mutex);
    driver().devices.push_back(device);
    return STATUS_SUCCESS;
}

NTSTATUS release(WDFDEVICE device, WDFCMRESLIST) {
    driver().log.add("release");
    std::lock_guard lk(driver().mutex);
    // std::erase removes every copy of the handle; a device that was never prepared leaves the
    // list as it is.
    std::erase(driver().devices, device);
    return STATUS_SUCCESS;
}

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = &prepare;
    pnp.EvtDeviceReleaseHardware = &release;
    // The callbacks go on init before WdfDeviceCreate, which takes init over.
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UTILS_DEVICE_CONTEXT);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    // The context points at the process-wide options and record, which outlive every device.
    context->options = &driverutils::kBulkDriverOptions;
    context->driverRecord = &driver().record;
    context->ownDeviceObject = WdfDeviceWdmGetDeviceObject(device);
    context->lowerDeviceObject = WdfDeviceWdmGetAttachedDevice(device);
    context->lowerIoTarget = WdfDeviceGetIoTarget(device);
    return STATUS_SUCCESS;
}

void driverUnload(WDFDRIVER) { driverutils::FreeDriverRecord(&driver().record); }

}  // namespace

NTSTATUS driverEntry(PDRIVER_OBJECT wdm, PUNICODE_STRING registryPath) {
    // The record is set up before the framework driver exists, so it is ready for the first
    // device; if WdfDriverCreate fails, no unload callback will run, so the record is freed here
    // instead.
    NTSTATUS status = driverutils::InitializeDriverRecord(&driver().record, registryPath);
    if (!NT_SUCCESS(status)) return status;
    driverutils::RegisterMessageTable(wdm, driverutils::kBulkDriverOptions);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &deviceAdd);
    config.EvtDriverUnload = &driverUnload;
    status = WdfDriverCreate(wdm, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
    if (!NT_SUCCESS(status)) driverutils::FreeDriverRecord(&driver().record);
    return status;
}

}  // namespace uu
