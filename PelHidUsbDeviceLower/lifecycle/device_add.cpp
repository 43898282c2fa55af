// The filter device's creation: the product from the physical device's
// hardware IDs (a device outside the table is refused, and the HID stack
// does not start on it), the framework device with its callbacks and
// contexts, the driver parameters, the device-ID record and the queues in
// the configuration the parameters choose.
#include <cstring>

#include "PelHidUsbDeviceLower/device/driver_globals.h"
#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "PelHidUsbDeviceLower/identification/caps2_hook.h"
#include "PelHidUsbDeviceLower/identity/product_table.h"
#include "PelHidUsbDeviceLower/interception/internal_control.h"
#include "PelHidUsbDeviceLower/lifecycle/filter_lifecycle.h"
#include "PelHidUsbDeviceLower/raw/raw_child.h"
#include "driverutils/device_context.h"
#include "driverutils/registry.h"
#include "platform/core/trace.h"
#include "platform/kernel/ioctl_codes.h"
#include "platform/kernel/pool_api.h"
#include "platform/pnp/pnp_api.h"

namespace pelhid {

namespace {

constexpr ULONG kHardwareIdTag = MakeTag("PHhw");

// The product named by the physical device's hardware-ID multi-string.
NTSTATUS lookupProduct(PDEVICE_OBJECT pdo, ProductIdentity* identity) {
    ULONG needed = 0;
    // The first call only asks for the size. Any other status than STATUS_BUFFER_TOO_SMALL, or a
    // zero size, means there is no hardware-ID list to read.
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL || needed == 0) return STATUS_UNSUCCESSFUL;
    auto* ids = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, needed, kHardwareIdTag));
    if (ids == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, needed, ids, &needed);
    // The property size is in bytes, while the lookup takes a count of 16-bit units.
    if (NT_SUCCESS(status)) status = LookupProductFromHardwareIds(ids, needed / sizeof(WCHAR), identity);
    // The buffer is freed before the result is judged, since the lookup has already copied the
    // identity out.
    ExFreePoolWithTag(ids, kHardwareIdTag);
    // Every failure reaches the caller as STATUS_UNSUCCESSFUL, including an identity with code 0.
    // Only allocation failure keeps its own status.
    if (NT_SUCCESS(status) && identity->productCode == kProductCodeUnknown) status = STATUS_UNSUCCESSFUL;
    return NT_SUCCESS(status) ? status : STATUS_UNSUCCESSFUL;
}

void registerCallbacks(PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = &FilterD0Entry;
    pnp.EvtDeviceD0Exit = &FilterD0Exit;
    pnp.EvtDevicePrepareHardware = &FilterEvtPrepareHardware;
    pnp.EvtDeviceReleaseHardware = &FilterEvtReleaseHardware;
    pnp.EvtDeviceSelfManagedIoSuspend = &FilterEvtSelfManagedIoSuspend;
    pnp.EvtDeviceSurpriseRemoval = &FilterEvtSurpriseRemoval;
    // Must happen before WdfDeviceCreate, which consumes init.
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
}

// The utilities' context: the control transfers go to the next-lower stack,
// which a filter always has, so the target is taken here rather than when
// the USB target is made at prepare.
NTSTATUS attachUtilitiesContext(WDFDEVICE device, PDEVICE_EXTENSION extension) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UTILS_DEVICE_CONTEXT);
    PVOID context = nullptr;
    const NTSTATUS status = WdfObjectAllocateContext(device, &attributes, &context);
    if (!NT_SUCCESS(status)) return status;
    // Every field is copied from the extension, so the extension must be filled before this call,
    // as FilterEvtDeviceAdd does.
    auto* utils = static_cast<PUTILS_DEVICE_CONTEXT>(context);
    utils->options = &driverutils::kHidFilterOptions;
    utils->driverRecord = extension->driverRecord;
    utils->ownDeviceObject = extension->ownDevice;
    utils->lowerDeviceObject = extension->lowerDevice;
    utils->lowerIoTarget = extension->ioTarget;
    utils->deviceDescriptor = &extension->deviceDescriptor;
    utils->deviceDescriptorBytes = 0;  // until prepare reads it
    utils->productCode = extension->productCode;
    utils->deviceCaps2ProductValues = &FilterDeviceCaps2Values;
    return STATUS_SUCCESS;
}

void readParameter(WDFDEVICE device, PCWSTR name, ULONG* value) {
    const NTSTATUS status = driverutils::ReadRegGlobalParameterDword(device, name, value);
    // The value is traced whatever status the read returned.
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, kTraceComponent, "parameter read: {:#x}, value {}",
               ULONG(status), *value);
}

void readParameters(PDEVICE_EXTENSION extension) {
    WDFDEVICE device = extension->device;
    FILTER_PARAMETERS& p = extension->parameters;
    // Every parameter starts at zero before its read.
    p = FILTER_PARAMETERS{};
    readParameter(device, u"FilterInternalDeviceIoControl", &p.filterInternalDeviceIoControl);
    readParameter(device, u"WppOutputBulkOrInterruptData", &p.wppOutputBulkOrInterruptData);
    readParameter(device, u"CreateRawDevice", &p.createRawDevice);
    readParameter(device, u"ForceSuccessPrepareHW", &p.forceSuccessPrepareHW);
    readParameter(device, u"ResetSerialNumberToInvalid", &p.resetSerialNumberToInvalid);
    readParameter(device, u"DoNotGenerateNewRandomSerialNumber", &p.doNotGenerateNewRandomSerialNumber);
    // The product's default is stored before GetUsbPipes is read, so this must run after
    // productCode is set. DefaultGetUsbPipes is described as the value used when the registry says
    // nothing.
    p.getUsbPipes = DefaultGetUsbPipes(extension->productCode);
    readParameter(device, u"GetUsbPipes", &p.getUsbPipes);
    readParameter(device, u"GetUsbKMDFPipes", &p.getUsbKmdfPipes);
}

NTSTATUS createQueue(PDEVICE_EXTENSION extension, bool defaultQueue, bool internalControl, WDFQUEUE* queue) {
    WDF_IO_QUEUE_CONFIG config;
    if (defaultQueue) {
        // A default queue receives the device's requests. Parallel dispatch lets several of them
        // be in the handler at once.
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    } else {
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    }
    if (internalControl) {
        config.EvtIoInternalDeviceControl = &FilterInternalDeviceControl;
    } else {
        config.EvtIoDeviceControl = &FilterEvtIoDeviceControlFromRawPdo;
    }
    return WdfIoQueueCreate(extension->device, &config, WDF_NO_OBJECT_ATTRIBUTES, queue);
}

NTSTATUS createQueues(PDEVICE_EXTENSION extension) {
    // With inspection, the internal handler owns the default queue and the raw queue is an extra
    // one. With only the raw device, the raw handler owns the default queue. With neither, no
    // queue is made and the framework passes every request down unseen.
    const bool inspect = extension->parameters.filterInternalDeviceIoControl != 0;
    const bool raw = extension->parameters.createRawDevice != 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (inspect) {
        status = createQueue(extension, true, true, &extension->internalQueue);
        if (NT_SUCCESS(status) && raw) status = createQueue(extension, false, false, &extension->rawQueue);
    } else if (raw) {
        status = createQueue(extension, true, false, &extension->rawQueue);
    }
    return status;
}

}  // namespace

NTSTATUS FilterEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init) {
    // As a filter, the device has the framework pass requests that no queue handles down to the
    // lower stack.
    WdfFdoInitSetFilter(init);
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_UNKNOWN);
    registerCallbacks(init);

    ProductIdentity identity{};
    // The product is looked up before the device exists, so a device outside the table gets no
    // framework device and its add fails.
    NTSTATUS status = lookupProduct(WdfFdoInitWdmGetPhysicalDevice(init), &identity);
    if (!NT_SUCCESS(status)) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTracePnp, kTraceComponent, "no product for this device");
        return STATUS_UNSUCCESSFUL;
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_EXTENSION);
    attributes.EvtCleanupCallback = &FilterEvtDeviceContextCleanup;
    WDFDEVICE device = nullptr;
    status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTracePnp, kTraceComponent, "WdfDeviceCreate failed: {:#x}",
                   ULONG(status));
        return status;
    }

    WDF_DEVICE_PNP_CAPABILITIES capabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
    capabilities.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &capabilities);

    PDEVICE_EXTENSION extension = FilterGetData(device);
    extension->driver = driver;
    extension->device = device;
    extension->productCode = identity.productCode;
    extension->productId = identity.productId;
    extension->revision = identity.revision;
    extension->wdmDriver = WdfDriverWdmGetDriverObject(driver);
    extension->physicalDevice = WdfDeviceWdmGetPhysicalDevice(device);
    extension->ownDevice = WdfDeviceWdmGetDeviceObject(device);
    extension->lowerDevice = WdfDeviceWdmGetAttachedDevice(device);
    // The default I/O target is the next-lower driver. Forwarded requests and the utilities
    // context both send to it.
    extension->ioTarget = WdfDeviceGetIoTarget(device);
    extension->driverRecord = FilterDriverRecord();
    status = attachUtilitiesContext(device, extension);
    if (!NT_SUCCESS(status)) return status;

    // Parameters are read after productCode is set, because the GetUsbPipes default depends on it,
    // and before the queues, whose layout they choose.
    readParameters(extension);
    driverutils::InitializeDeviceIdStore(&extension->deviceId);
    extension->capsWork[0] = extension->capsWork[1] = 0;

    status = createQueues(extension);
    if (!NT_SUCCESS(status)) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTracePnp, kTraceComponent, "queue creation failed: {:#x}",
                   ULONG(status));
        return status;
    }

    if (extension->parameters.createRawDevice != 0) {
        const ULONG child = NextRawChildNumber();
        // The raw child is optional: a failure is only traced, and the device add still succeeds.
        const NTSTATUS raw = CreateRawPdo(device, child, identity.productCode, identity.productId, identity.revision);
        if (!NT_SUCCESS(raw)) {
            FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTracePnp, kTraceComponent,
                       "raw child {} not created: {:#x}", child, ULONG(raw));
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace pelhid
