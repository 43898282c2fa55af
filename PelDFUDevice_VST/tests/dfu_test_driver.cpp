/*
 * Test framework driver that brings up a USB DFU device the way the DFU driver does, then lets
 * tests drive it. driverEntry sets up the shared driver record and registers deviceAdd and
 * driverUnload. deviceAdd creates each device with FDO_DATA and the utilities' context, and links
 * that context to the record and the WDM objects. At prepare hardware the device gets its USB
 * target and stored descriptors, the DFU interface and functional descriptors, the test's settings
 * and its segment bases; then the test's one-shot step runs. The singleton Driver is shared by
 * tests and callbacks, and each access to it takes its mutex.
 */
#include "PelDFUDevice_VST/tests/dfu_test_driver.h"

#include "PelDFUDevice_VST/dfuse/segments.h"
#include "driverutils/descriptor_walker.h"
#include "driverutils/driver_record.h"
#include "driverutils/options.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/usb_device.h"
#include "platform/wdf/usb_interface.h"

namespace dfut {

// The driver record is kept, so a test can start fresh without initializing the record again.
void Driver::reset() {
    std::lock_guard lk(mutex);
    settings = Settings{};
    devices.clear();
    prepares = 0;
}

Driver& driver() {
    // A function-local static gives one Driver per process, built on first use with thread-safe
    // initialization.
    static Driver instance;
    return instance;
}

namespace {

// These are the USB DFU values: interface class 0xFE, subclass 0x01 and functional descriptor type
// 0x21.
constexpr UCHAR kDfuClass = 0xFE;
constexpr UCHAR kDfuSubClass = 0x01;
constexpr UCHAR kFunctionalType = 0x21;

// Both buffers are parented to the device, so the context's pointers stay valid for the device's
// lifetime and are freed with it.
NTSTATUS storeDescriptors(WDFDEVICE device, WDFUSBDEVICE usb, PUTILS_DEVICE_CONTEXT context) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    WDFMEMORY memory;
    PVOID buffer = nullptr;
    NTSTATUS status =
        WdfMemoryCreate(&attributes, NonPagedPoolNx, MakeTag("DtDd"), sizeof(USB_DEVICE_DESCRIPTOR), &memory, &buffer);
    if (!NT_SUCCESS(status)) return status;
    WdfUsbTargetDeviceGetDeviceDescriptor(usb, static_cast<USB_DEVICE_DESCRIPTOR*>(buffer));
    context->deviceDescriptor = static_cast<USB_DEVICE_DESCRIPTOR*>(buffer);
    context->deviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);
    USHORT size = 0;
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(usb, nullptr, &size);
    // A size query with no buffer must report STATUS_BUFFER_TOO_SMALL with a nonzero size; any
    // other answer means there is no usable configuration descriptor.
    if (status != STATUS_BUFFER_TOO_SMALL || size == 0) return STATUS_INVALID_DEVICE_STATE;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, MakeTag("DtCd"), size, &memory, &buffer);
    if (!NT_SUCCESS(status)) return status;
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(usb, buffer, &size);
    if (!NT_SUCCESS(status)) return status;
    context->configurationDescriptor = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer);
    context->configurationDescriptorBytes = size;
    return STATUS_SUCCESS;
}

NTSTATUS prepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    peldfu::PFDO_DATA data = peldfu::DfuDataOf(device);
    WDFUSBDEVICE usb;
    NTSTATUS status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &usb);
    if (NT_SUCCESS(status)) status = storeDescriptors(device, usb, context);
    if (!NT_SUCCESS(status)) return status;
    context->productCode = kBootloaderProductCode;

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    // A failed configuration select is not fatal here; dfuInterface just keeps its initialized
    // value.
    if (NT_SUCCESS(WdfUsbTargetDeviceSelectConfig(usb, WDF_NO_OBJECT_ATTRIBUTES, &params))) {
        data->dfuInterface = params.Types.SingleInterface.ConfiguredUsbInterface;
    }
    context->dfuInterfaceDescriptor = driverutils::FindInterfaceDescriptor(
        device, nullptr, driverutils::kAnyValue, 0, kDfuClass, kDfuSubClass, driverutils::kAnyValue);
    // The functional descriptor is searched for only below a found DFU interface; otherwise it
    // stays null.
    context->dfuFunctionalDescriptor =
        context->dfuInterfaceDescriptor != nullptr
            ? driverutils::FindDescriptor(device, context->dfuInterfaceDescriptor, kFunctionalType)
            : nullptr;

    std::function<void(WDFDEVICE)> step;
    {
        std::lock_guard lk(driver().mutex);
        const Settings& settings = driver().settings;
        data->busyWaitIterations = settings.busyWaitIterations;
        data->readUnProtectIfReadProtected = settings.readUnProtectIfReadProtected;
        data->testReadProtectWithFlashAlso = settings.testReadProtectWithFlashAlso;
        data->bootloaderCommandNoPollWait = settings.bootloaderCommandNoPollWait;
        data->optionByteWritesAllowed = settings.optionByteWritesAllowed;
        // The step is moved out and cleared under the lock, so it runs once even when a chip reset
        // causes a second prepare.
        step = std::move(driver().settings.prepareStep);
        driver().settings.prepareStep = nullptr;
    }
    bool discover;
    {
        std::lock_guard lk(driver().mutex);
        discover = driver().settings.discoverSegments;
    }
    if (discover) {
        // Segments are numbered from 1, so segment n goes to segmentBase[n - 1].
        for (ULONG segment = 1; segment <= peldfu::kSegmentCount; ++segment) {
            data->segmentBase[segment - 1] = peldfu::GetSegmentBaseAddress(device, segment);
        }
    }
    // The step runs outside the lock because std::mutex is not recursive, and the step may itself
    // call driver() and take the mutex.
    if (step) step(device);
    // A device is counted and listed only once prepare succeeds and its step has finished.
    std::lock_guard lk(driver().mutex);
    ++driver().prepares;
    driver().devices.push_back(device);
    return STATUS_SUCCESS;
}

NTSTATUS release(WDFDEVICE device, WDFCMRESLIST) {
    std::lock_guard lk(driver().mutex);
    // std::erase drops every matching entry; a device that is not listed leaves the vector
    // unchanged.
    std::erase(driver().devices, device);
    return STATUS_SUCCESS;
}

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = &prepare;
    pnp.EvtDeviceReleaseHardware = &release;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_OBJECT_ATTRIBUTES attributes;
    using peldfu::WDF_FDO_DATA_TYPE_INFO;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FDO_DATA);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    WDF_OBJECT_ATTRIBUTES utilities;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&utilities, UTILS_DEVICE_CONTEXT);
    PVOID ignored;
    // The utilities' context is a second context on the same device, next to FDO_DATA.
    status = WdfObjectAllocateContext(device, &utilities, &ignored);
    if (!NT_SUCCESS(status)) return status;
    peldfu::InitializeDfuFdoData(peldfu::DfuDataOf(device));
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    context->options = &driverutils::kDfuDriverOptions;
    context->driverRecord = &driver().record;
    context->ownDeviceObject = WdfDeviceWdmGetDeviceObject(device);
    context->lowerDeviceObject = WdfDeviceWdmGetAttachedDevice(device);
    context->lowerIoTarget = WdfDeviceGetIoTarget(device);
    return STATUS_SUCCESS;
}

void driverUnload(WDFDRIVER) { driverutils::FreeDriverRecord(&driver().record); }

}  // namespace

NTSTATUS driverEntry(PDRIVER_OBJECT wdm, PUNICODE_STRING registryPath) {
    NTSTATUS status = driverutils::InitializeDriverRecord(&driver().record, registryPath);
    if (!NT_SUCCESS(status)) return status;
    driverutils::RegisterMessageTable(wdm, driverutils::kDfuDriverOptions);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &deviceAdd);
    config.EvtDriverUnload = &driverUnload;
    status = WdfDriverCreate(wdm, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
    // If creation fails, the unload callback is never registered, so the record is freed here.
    if (!NT_SUCCESS(status)) driverutils::FreeDriverRecord(&driver().record);
    return status;
}

}  // namespace dfut
