// Device add: the ST bootloader only. A step code records where the add
// stopped; the final event reports it, as the device's once the device
// exists and as the driver's before.
#include <algorithm>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/lifecycle/dfu_driver.h"
#include "driverutils/device_context.h"
#include "driverutils/instance_string.h"
#include "driverutils/options.h"
#include "driverutils/registry.h"
#include "platform/kernel/pool_api.h"
#include "platform/pnp/pnp_api.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/io_target.h"

namespace peldfu {
namespace {

// Pool tag for the temporary hardware-ID buffer in determineProductType; the allocation and the
// free must pass the same tag.
constexpr ULONG kHardwareIdTag = MakeTag("s78m");

// Where PDFUDeviceEvtAdd stopped; the numeric value of the last step set is what the error trace
// and the error event report, so renumbering changes what the log shows.
enum AddStep : ULONG {
    kAddStepPhysicalDevice = 1,
    kAddStepProductCode = 2,
    kAddStepCreateDevice = 3,
    kAddStepNotBootloader = 4,
    kAddStepParallelQueue = 14,
    kAddStepSequentialQueue = 15,
};

// The "Parameters" values read at add, in this order.
struct AddParameter {
    // Registry value name under the driver's global parameters.
    const WCHAR* name;
    // Pointer to the ULONG member that receives the value, so one loop can fill every field.
    ULONG FDO_DATA::*field;
};
// readParameters reads these in array order and traces each status and value; a new entry needs a
// ULONG member in FDO_DATA.
constexpr AddParameter kAddParameters[] = {
    {u"mapFromOtpPID", &FDO_DATA::mapFromOtpPid},
    {u"mapToOtpPID", &FDO_DATA::mapToOtpPid},
    {u"MapFromOtpVID", &FDO_DATA::mapFromOtpVid},
    {u"MapToOtpVID", &FDO_DATA::mapToOtpVid},
    {u"ReadUnProtectIfReadProtected", &FDO_DATA::readUnProtectIfReadProtected},
    {u"TestReadProtectWithFlashAlso", &FDO_DATA::testReadProtectWithFlashAlso},
    {u"STMBootloaderCommandNoPollWait", &FDO_DATA::bootloaderCommandNoPollWait},
    {u"STMAreOptionByteWritesAllowed", &FDO_DATA::optionByteWritesAllowed},
};

// Must run before WdfDeviceCreate, which consumes the init structure; callbacks set on it
// afterwards would not reach the device.
void registerCallbacks(PWDFDEVICE_INIT init) {
    // Power-pageable is the framework's default for a function driver.
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = &PDFUDeviceEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = &PDFUDeviceEvtDeviceReleaseHardware;
    pnp.EvtDeviceD0Entry = &PDFUDeviceEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = &PDFUDeviceEvtDeviceD0Exit;
    pnp.EvtDeviceSelfManagedIoSuspend = &PDFUDeviceSelfManagedIoSuspend;
    pnp.EvtDeviceSurpriseRemoval = &PDFUDeviceIoSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

    WDF_FILEOBJECT_CONFIG files;
    // The framework's order is create, close, then cleanup.
    WDF_FILEOBJECT_CONFIG_INIT(&files, &PDFUDeviceEvtDeviceFileCreate, &PDFUDeviceEvtFileClose,
                               &PDFUDeviceEvtFileCleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
}

// Gives the driverutils routines what they need from the device: its options, the driver record,
// its own and next-lower device objects and its default I/O target. The product code is fixed to
// the bootloader's because the add accepts no other product. A failed allocation makes the add
// treat the device as absent.
NTSTATUS attachUtilitiesContext(WDFDEVICE device) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UTILS_DEVICE_CONTEXT);
    PVOID context = nullptr;
    const NTSTATUS status = WdfObjectAllocateContext(device, &attributes, &context);
    if (!NT_SUCCESS(status)) return status;
    auto* utils = static_cast<PUTILS_DEVICE_CONTEXT>(context);
    utils->options = &driverutils::kDfuDriverOptions;
    utils->driverRecord = DfuDriverRecord();
    utils->ownDeviceObject = WdfDeviceWdmGetDeviceObject(device);
    utils->lowerDeviceObject = WdfDeviceWdmGetAttachedDevice(device);
    utils->lowerIoTarget = WdfDeviceGetIoTarget(device);
    utils->productCode = kBootloaderProductCode;
    return STATUS_SUCCESS;
}

// Power-managed queues hold requests while the device is not in D0. Zero-length requests reach the
// handler instead of being completed by the framework.
NTSTATUS createQueue(WDFDEVICE device, WDF_IO_QUEUE_DISPATCH_TYPE dispatch, PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL handler,
                     bool isDefault, WDFQUEUE* queue) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, dispatch);
    config.DefaultQueue = isDefault ? TRUE : FALSE;
    config.PowerManaged = WdfTrue;
    config.AllowZeroLengthRequests = TRUE;
    config.EvtIoDeviceControl = handler;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, queue);
}

// The status is only traced, so a missing or unreadable value never fails the add.
void readParameters(WDFDEVICE device, PFDO_DATA data) {
    for (const AddParameter& parameter : kAddParameters) {
        // A missing value keeps the default.
        const NTSTATUS status = driverutils::ReadRegGlobalParameterDword(device, parameter.name, &(data->*parameter.field));
        DFU_TRACE(core::trace::TRACE_LEVEL_VERBOSE, kTraceLifecycle, "parameter read 0x{:08X}: {}",
                  static_cast<ULONG>(status), data->*parameter.field);
    }
}

// A hardware ID names the ST bootloader.
bool namesBootloader(PCWSTR id) {
    return NT_SUCCESS(driverutils::ParseSubString(id, u"0483")) &&
           (NT_SUCCESS(driverutils::ParseSubString(id, u"DF11")) || NT_SUCCESS(driverutils::ParseSubString(id, u"df11")));
}

}  // namespace

// The hardware ID property is a multi-string. The first call uses a 4-byte probe only to learn the
// needed size.
NTSTATUS determineProductType(PDEVICE_OBJECT physicalDevice, PULONG productCode) {
    *productCode = 0;
    UCHAR probe[4] = {};
    ULONG required = 0;
    NTSTATUS status = IoGetDeviceProperty(physicalDevice, DevicePropertyHardwareID, sizeof(probe), probe, &required);
    // Success on the probe means the whole list fit in 4 bytes, too little for a usable ID, so it
    // counts as a failure. Any other error is returned as it is.
    if (status != STATUS_BUFFER_TOO_SMALL || required == 0) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    // Two extra WCHARs beyond the reported size, matching the fill below.
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, required + sizeof(WCHAR) * 2, kHardwareIdTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Two NULs past the end, so a list that is not terminated still ends.
    std::fill(buffer, buffer + required / sizeof(WCHAR) + 2, WCHAR{0});
    ULONG size = 0;
    status = IoGetDeviceProperty(physicalDevice, DevicePropertyHardwareID, required, buffer, &size);
    // A successful read of zero bytes gives nothing to walk, so it fails.
    if (NT_SUCCESS(status) && size == 0) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        // A string shorter than 2 characters ends the walk; no match is not
        // a failure here (the add refuses the device at its product check).
        for (PCWSTR id = buffer; id[0] != 0 && id[1] != 0; id += std::char_traits<char16_t>::length(id) + 1) {
            if (namesBootloader(id)) {
                *productCode = kBootloaderProductCode;
                break;
            }
        }
    }
    // Freed on every path after the allocation; productCode stays 0 when no ID matched.
    ExFreePoolWithTag(buffer, kHardwareIdTag);
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceLifecycle, "product type {} (0x{:08X})", *productCode,
              static_cast<ULONG>(status));
    return status;
}

// Runs the steps in order, each only if the previous succeeded. A failure before the device exists
// leaves device null, so the final event is logged for the driver.
NTSTATUS PDFUDeviceEvtAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    ULONG step = kAddStepPhysicalDevice;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG productCode = 0;
    WDFDEVICE device = nullptr;

    PDEVICE_OBJECT pdo = WdfFdoInitWdmGetPhysicalDevice(init);
    if (pdo == nullptr) status = STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(status)) {
        step = kAddStepProductCode;
        // A property that cannot be read stops the add here, before any device is created.
        status = determineProductType(pdo, &productCode);
    }
    if (NT_SUCCESS(status)) {
        step = kAddStepCreateDevice;
        registerCallbacks(init);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FDO_DATA);
        attributes.EvtCleanupCallback = &PDFUDeviceEvtDeviceContextCleanup;
        // Callbacks on the device run at PASSIVE_LEVEL.
        attributes.ExecutionLevel = WdfExecutionLevelPassive;
        // The framework does not serialize the device's callbacks against each other.
        attributes.SynchronizationScope = WdfSynchronizationScopeNone;
        status = WdfDeviceCreate(&init, &attributes, &device);
        if (NT_SUCCESS(status)) status = attachUtilitiesContext(device);
        // After a failed context attach the device is no longer used here, and the final event
        // goes to the driver.
        if (!NT_SUCCESS(status)) device = nullptr;
    }
    if (device != nullptr) {
        WDF_DEVICE_PNP_CAPABILITIES capabilities;
        WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
        // Lets the device be unplugged without the system reporting an unsafe removal.
        capabilities.SurpriseRemovalOK = WdfTrue;
        WdfDeviceSetPnpCapabilities(device, &capabilities);

        PFDO_DATA data = DfuDataOf(device);
        // Runs before the product check, so the context is initialised even when the add then
        // fails.
        InitializeDfuFdoData(data);
        // productCode is 0 when determineProductType found no matching ID.
        if (productCode != kBootloaderProductCode) {
            step = kAddStepNotBootloader;
            status = STATUS_UNSUCCESSFUL;
        } else {
            data->dfuProduct = TRUE;
            LogDfuEvent(device, driverutils::kEventInfoCode, "pcode:%u", productCode);
            step = kAddStepParallelQueue;
            // The parallel queue is the default queue and receives the device's control requests.
            // The sequential one is not default, so requests reach it only when forwarded there.
            status = createQueue(device, WdfIoQueueDispatchParallel, &PDFUDeviceEvtIoDeviceControlParallel, true,
                                 &data->parallelQueue);
            if (NT_SUCCESS(status)) {
                step = kAddStepSequentialQueue;
                status = createQueue(device, WdfIoQueueDispatchSequential, &PDFUDeviceEvtIoDeviceControlSequential,
                                     false, &data->sequentialQueue);
            }
            if (NT_SUCCESS(status)) {
                // Step 0 marks success; readParameters cannot fail the add.
                step = 0;
                readParameters(device, data);
            }
        }
    }
    if (NT_SUCCESS(status)) {
        LogDfuEvent(device, driverutils::kEventInfoCode, "AddDevice Code:%u status:0x%x", 0, ULONG(status));
    } else {
        DFU_TRACE(core::trace::TRACE_LEVEL_ERROR, kTraceLifecycle, "add failed at step {}: 0x{:08X}", step,
                  static_cast<ULONG>(status));
        // device may still be null here, and LogDfuEvent then writes the event for the driver.
        LogDfuEvent(device, driverutils::kEventErrorCode, "AddDevice Code:%u status:0x%x", step, ULONG(status));
    }
    return status;
}

}  // namespace peldfu
