// The device's creation: the product from the hardware IDs, the framework
// device with its callbacks and contexts, the device interface, the queues
// and collections, and the driver parameters. Each step that can fail has
// its step code; a failure before the device object exists is written as
// the driver's, later ones as the device's.
#include "driverutils/device_context.h"
#include "driverutils/instance_string.h"
#include "driverutils/options.h"
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/control/caller_context_write.h"
#include "kx7bulk/control/vendor_request_intercepts.h"
#include "kx7bulk/identity/device_caps.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/lifecycle/device_queues.h"
#include "kx7bulk/lifecycle/lifecycle_events.h"
#include "kx7bulk/device/driver_globals.h"
#include "kx7bulk/device/driver_parameters.h"
#include "kx7bulk/control/file_objects.h"
#include "kx7bulk/transport/pending_reads.h"
#include "kx7bulk/identity/product_identification.h"
#include "kx7bulk/identity/product_table.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"
#include "platform/wdf/file_object.h"

namespace kx7bulk {

namespace {

// Products whose applications read DEVICE_CAPS2.
bool marksDeviceCaps2(ULONG productCode) { return productCode == 24 || productCode == 25 || productCode == 31; }

// Sets the PnP/power, file-object and in-caller-context callbacks on the init structure. This must
// happen before WdfDeviceCreate, which consumes init.
void registerCallbacks(PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = &KX7BulkDeviceEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = &KX7BulkDeviceEvtDeviceReleaseHardware;
    pnp.EvtDeviceD0Entry = &KX7BulkDeviceEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = &KX7BulkDeviceEvtDeviceD0Exit;
    pnp.EvtDeviceSelfManagedIoSuspend = &KX7BulkDeviceEvtSelfManagedIoSuspend;
    pnp.EvtDeviceSelfManagedIoRestart = &KX7BulkDeviceEvtSelfManagedIoRestart;
    pnp.EvtDeviceSelfManagedIoFlush = &KX7BulkDeviceIoFlush;
    pnp.EvtDeviceSurpriseRemoval = &KX7BulkDeviceEvtSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

    WDF_FILEOBJECT_CONFIG files;
    // The create, close and cleanup handlers for every file object opened on the device.
    WDF_FILEOBJECT_CONFIG_INIT(&files, &KX7BulkEvtDeviceFileCreate, &KX7BulkEvtFileClose, &KX7BulkEvtFileCleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WdfDeviceInitSetIoInCallerContextCallback(init, &KX7BulkEvtDeviceIoInCallerContext);
}

// Allocates the second context, which the shared utilities code reads, on the device that has just
// been created. It fills that context with the options table, the driver record, the WDM device
// objects, the lower I/O target, the product code and two callbacks. If allocation fails, the
// status is returned with nothing filled in.
NTSTATUS attachUtilitiesContext(WDFDEVICE device, ULONG productCode) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UTILS_DEVICE_CONTEXT);
    PVOID context = nullptr;
    const NTSTATUS status = WdfObjectAllocateContext(device, &attributes, &context);
    if (!NT_SUCCESS(status)) return status;
    auto* utils = static_cast<PUTILS_DEVICE_CONTEXT>(context);
    utils->options = &driverutils::kBulkDriverOptions;
    utils->driverRecord = DriverGlobalRecord();
    utils->ownDeviceObject = WdfDeviceWdmGetDeviceObject(device);
    // The next lower device object in the stack, not the physical device object.
    utils->lowerDeviceObject = WdfDeviceWdmGetAttachedDevice(device);
    utils->lowerIoTarget = WdfDeviceGetIoTarget(device);
    utils->productCode = productCode;
    utils->deviceCaps2ProductValues = &KX7BulkDeviceCaps2Values;
    utils->vendorRequestIntercept = &KX7BulkVendorRequestIntercept;
    return STATUS_SUCCESS;
}

// The context as far as the device's own parts need it before the first
// start; the transport's and the commands' capabilities come with the
// capability record at prepare-hardware.
void initializeContext(WDFDEVICE device, ULONG productCode) {
    // Apart from the product code, the reader configuration stays all zero at this point. The zero
    // transport and command capabilities leave every flag false and every range 0 until
    // prepare-hardware.
    READER_CONFIGURATION reader{};
    reader.productCode = productCode;
    InitializeFdoData(device, reader);
    InitializeBulkTransport(device, TRANSPORT_CAPABILITIES{});
    InitializeDeviceCommands(device, COMMAND_CAPABILITIES{});
    PFDO_DATA fdo = FdoGetData(device);
    // The serial is set to all ones rather than left at 0.
    fdo->manufacturingSerial = ~ULONG64(0);
    fdo->lastD0ExitStatus = STATUS_SUCCESS;
    fdo->deviceCaps2Marked = marksDeviceCaps2(productCode);
    // Only codes 25 and 31 have a second interface that is known without asking a companion.
    // Passing no companion makes the code alone decide: 25 gives code 24's primary GUID and 31
    // gives the shared GUID. For every other code hasSecondInterface is left as it is.
    if (productCode == 25 || productCode == 31) {
        if (std::optional<GUID> second = SecondInterfaceGuidFor(productCode, false, 0)) {
            fdo->hasSecondInterface = TRUE;
            fdo->secondInterfaceGuid = *second;
        }
    }
}

// The rest of the add on the created device (step codes 5 to 13).
NTSTATUS completeDevice(WDFDEVICE device, const GUID& interfaceGuid, ULONG* step) {
    // Each *step is written before its call, so on failure it names the step that failed. It is
    // reset to 0 only on full success.
    PFDO_DATA fdo = FdoGetData(device);
    *step = kAddStepSectorQueues;
    NTSTATUS status = CreateSectorQueues(device);
    if (!NT_SUCCESS(status)) return status;

    LogAddProductCode(fdo->wdmDevice, fdo->productCode);

    *step = kAddStepInstanceString;
    // The buffer is freed by the context clean-up, including after a later step of this add fails.
    // A null result fails at step 6 with STATUS_INSUFFICIENT_RESOURCES.
    fdo->instanceString = driverutils::kx7utils_QueryInstanceString(WdfDeviceWdmGetPhysicalDevice(device),
                                                                    &fdo->instanceStringBytes);
    if (fdo->instanceString == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    *step = kAddStepDeviceInterface;
    // The device is published under its primary GUID only. No second interface is created here.
    status = WdfDeviceCreateDeviceInterface(device, &interfaceGuid, nullptr);
    if (!NT_SUCCESS(status)) return status;

    *step = kAddStepDefaultQueue;
    status = CreateDefaultQueue(device);
    if (!NT_SUCCESS(status)) return status;
    *step = kAddStepSequentialQueue;
    status = CreateSequentialQueue(device);
    if (!NT_SUCCESS(status)) return status;
    *step = kAddStepPendingReadQueue;
    status = CreatePendingReadQueue(device);
    if (!NT_SUCCESS(status)) {
        // If the queue handle was set before the failure, the status is reported as step 11
        // instead of 10. This separates a failure after the queue exists from a failure to create
        // it.
        if (fdo->pendingReadQueue != nullptr) *step = kAddStepPendingReadFiles;
        return status;
    }
    *step = kAddStepNotificationFiles;
    status = CreateNotificationCollection(device);
    if (!NT_SUCCESS(status)) return status;
    *step = kAddStepNotificationQueue;
    status = CreateNotificationQueue(device);
    if (!NT_SUCCESS(status)) return status;

    // The bulk and capture lookaside lists live in the context, so there
    // are no list headers to allocate. A missing key or value keeps the
    // defaults.
    (void)ReadDriverParameters(device, &fdo->parameters);
    // Any nonzero noUpdateHandshake value gives TRUE and zero gives FALSE. The name is used as it
    // stands.
    fdo->handshakeEnabled = fdo->parameters.noUpdateHandshake != 0 ? TRUE : FALSE;
    *step = 0;
    return STATUS_SUCCESS;
}

}  // namespace

// Steps 1 to 4 run as a chain of NT_SUCCESS checks, so the first failure skips the rest while step
// keeps that failure's code. A failure before a usable device object exists is logged against the
// driver object. Later failures are logged against the device and returned, and the framework then
// deletes the device, which runs KX7BulkDeviceEvtContextCleanup.
NTSTATUS KX7BulkDeviceEvtAdd(WDFDRIVER driver, PWDFDEVICE_INIT init) {
    PDRIVER_OBJECT wdmDriver = WdfDriverWdmGetDriverObject(driver);
    ULONG step = kAddStepPhysicalDevice;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG productCode = kProductCodeUnknown;
    std::optional<GUID> interfaceGuid;
    WDFDEVICE device = nullptr;

    PDEVICE_OBJECT pdo = WdfFdoInitWdmGetPhysicalDevice(init);
    // With no physical device object, the add fails at step 1 with STATUS_INVALID_DEVICE_STATE.
    if (pdo == nullptr) status = STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(status)) {
        step = kAddStepProductCode;
        status = KX7utils_determineProductType(pdo, &productCode);
    }
    if (NT_SUCCESS(status)) {
        step = kAddStepInterfaceGuid;
        interfaceGuid = InterfaceGuidFor(productCode);
        // A product code with no table row, such as kProductCodeUnknown, fails at step 3.
        if (!interfaceGuid) status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        step = kAddStepCreateDevice;
        registerCallbacks(init);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FDO_DATA);
        // The clean-up is attached to the FDO_DATA context, so it runs whenever the framework
        // deletes the device.
        attributes.EvtCleanupCallback = &KX7BulkDeviceEvtContextCleanup;
        status = WdfDeviceCreate(&init, &attributes, &device);
        if (NT_SUCCESS(status)) status = attachUtilitiesContext(device, productCode);
        // If the utilities context fails, the failure takes the driver-level logging path below
        // even though WdfDeviceCreate succeeded.
        if (!NT_SUCCESS(status)) device = nullptr;
    }
    if (device != nullptr) {
        // The device may be pulled out at any time without a warning.
        WDF_DEVICE_PNP_CAPABILITIES capabilities;
        WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
        capabilities.SurpriseRemovalOK = WdfTrue;
        WdfDeviceSetPnpCapabilities(device, &capabilities);
    }
    if (device == nullptr) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTracePnp, "qzhbulk", "add failed at step {}: {:#x}", step,
                   ULONG(status));
        LogDriverStepResult(wdmDriver, kEventAddFailedForDriver, step, status);
        return status;
    }

    // This must run before completeDevice, whose steps read and write the FDO context, for example
    // productCode and the queue handles.
    initializeContext(device, productCode);
    // interfaceGuid is always set here, because device is non-null only when step 3 succeeded.
    status = completeDevice(device, *interfaceGuid, &step);
    PFDO_DATA fdo = FdoGetData(device);
    if (NT_SUCCESS(status)) {
        LogStepResult(fdo->wdmDevice, kEventAddSucceeded, 0, STATUS_SUCCESS);
    } else {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTracePnp, "qzhbulk", "add failed at step {}: {:#x}", step,
                   ULONG(status));
        LogStepResult(fdo->wdmDevice, kEventAddFailedForDevice, step, status);
    }
    return status;
}

}  // namespace kx7bulk
