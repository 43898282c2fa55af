// The parent device's creation: a bus extender with the default child list,
// its callbacks and contexts, the bus information its children report, the
// context's starting values, the control queue, the queue for internal
// requests, and the notification collection and queues (which nothing
// fills; their creation steps name add's failures). The end event names the
// step that failed, 0 on success.
#include <fmt/format.h>

#include "driverutils/device_context.h"
#include "driverutils/event_log.h"
#include "driverutils/options.h"
#include "platform/core/unicode.h"
#include "platform/kernel/os_version.h"
#include "platform/kernel/pool_api.h"
#include "platform/pnp/pnp_types.h"
#include "platform/wdf/child_list.h"
#include "platform/wdf/collection.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/pdo.h"
#include "platform/wdf/power_policy.h"
#include "qzHidFsimBus/children/bus_children.h"
#include "qzHidFsimBus/children/child_description.h"
#include "qzHidFsimBus/control/control_codes.h"
#include "qzHidFsimBus/device/driver_globals.h"
#include "qzHidFsimBus/lifecycle/bus_lifecycle.h"
#include "qzHidFsimBus/reader/bus_reader.h"

namespace fsimbus {
namespace {

// This is set on the init structure at the start of BusEnumDeviceEvtAdd, because init can no
// longer be changed once WdfDeviceCreate has run.
constexpr ULONG kFileDeviceBusExtender = 0x2A;
constexpr ULONG kCompatibleIdTag = MakeTag("QZci");
// GUID_BUS_TYPE_USB
constexpr GUID kBusTypeUsb = {0x9D7DEBBC, 0xC85D, 0x11D1, {0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A}};

// These are the codes reported in the "AddDevice Code:" event. Notification queue i reports 5 + i,
// so with three queues the codes would be 5, 6 and 7.
enum AddStep : ULONG {
    kAddDone = 0,
    kAddDevice = 1,
    kAddControlQueue = 2,
    kAddInternalQueue = 3,
    kAddCollection = 4,
    kAddFirstNotificationQueue = 5,
};

// Matches the callback signature stored in utils->deviceCaps2ProductValues. It ignores the device
// and forwards the descriptor, product code and record to FillBusCaps2Values.
NTSTATUS busCaps2Values(WDFDEVICE, const USB_DEVICE_DESCRIPTOR& descriptor, ULONG productCode,
                        DEVICE_CAPS2& record) {
    return FillBusCaps2Values(descriptor, productCode, record);
}

// Adds a second context to the device and copies handles out of the FDO context. It must therefore
// run after fillContext, or it would copy handles that are not yet set.
NTSTATUS utilitiesContext(PFDO_DATA fdo) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UTILS_DEVICE_CONTEXT);
    PVOID context = nullptr;
    const NTSTATUS status = WdfObjectAllocateContext(fdo->device, &attributes, &context);
    if (!NT_SUCCESS(status)) return status;
    auto* utils = static_cast<PUTILS_DEVICE_CONTEXT>(context);
    utils->options = &driverutils::kBusDriverOptions;
    utils->driverRecord = BusDriverRecord();
    utils->ownDeviceObject = fdo->ownDevice;
    utils->lowerDeviceObject = fdo->lowerDevice;
    utils->lowerIoTarget = fdo->ioTarget;
    utils->deviceDescriptor = &fdo->deviceDescriptor;
    // readAndSelectDescriptors sets this to sizeof(USB_DEVICE_DESCRIPTOR) once it has fetched the
    // descriptor. Until then, the pointer above refers to a descriptor that has not been filled.
    utils->deviceDescriptorBytes = 0;  // until prepare reads it
    utils->deviceCaps2ProductValues = &busCaps2Values;
    return STATUS_SUCCESS;
}

// Requires fdo->device to be set already, because every WDM handle here is derived from it.
void fillContext(PFDO_DATA fdo, WDFDRIVER driver) {
    fdo->driver = driver;
    fdo->wdmDriver = WdfDriverWdmGetDriverObject(driver);
    fdo->ownDevice = WdfDeviceWdmGetDeviceObject(fdo->device);
    fdo->physicalDevice = WdfDeviceWdmGetPhysicalDevice(fdo->device);
    fdo->lowerDevice = WdfDeviceWdmGetAttachedDevice(fdo->device);
    fdo->ioTarget = WdfDeviceGetIoTarget(fdo->device);
    driverutils::InitializeDeviceIdStore(&fdo->deviceId);
    ResetAllStats(&fdo->statistics);
    // Preparation sets this again, and the departure clean-up clears it.
    fdo->present = 1;
    fdo->parameters.verboseContReaderSeq = 1;
    fdo->parameters.useManuSerialNumberForRegistry = 1;
    fdo->locationText = u"QZUSB Bus 0";
    KeInitializeSpinLock(&fdo->notificationLock);
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    // If the version query fails, the OS fields and both flags keep whatever they held before.
    if (NT_SUCCESS(RtlGetVersion(&version))) {
        fdo->osMajor = version.dwMajorVersion;
        fdo->osMinor = version.dwMinorVersion;
        fdo->osBuild = version.dwBuildNumber;
        fdo->windows10OrLater = version.dwMajorVersion >= 10;
        // For example, 6.1 gives false, while 6.2 and 10.0 give true.
        fdo->windows8OrLater = version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
    }
    InitContinuousReaderOrderParams(fdo);
}

// Before each creation it stores the current AddStep in *step, so when it returns early the
// caller's step names the object that failed.
NTSTATUS createQueues(PFDO_DATA fdo, ULONG* step) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    // The default queue receives the device-control requests that are not routed elsewhere,
    // including those with no buffers.
    config.AllowZeroLengthRequests = TRUE;
    config.EvtIoDeviceControl = &BusEnumDeviceEvtIoDeviceControl;
    *step = kAddControlQueue;
    NTSTATUS status = WdfIoQueueCreate(fdo->device, &config, WDF_NO_OBJECT_ATTRIBUTES, &fdo->controlQueue);
    if (!NT_SUCCESS(status)) return status;

    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    config.EvtIoInternalDeviceControl = &BusEnumEvtIoInternalDeviceControl;
    *step = kAddInternalQueue;
    status = WdfIoQueueCreate(fdo->device, &config, WDF_NO_OBJECT_ATTRIBUTES, &fdo->childRequestQueue);
    if (NT_SUCCESS(status)) {
        // Routes internal device-control requests to this queue instead of the default one. A
        // failure to create the queue and a failure to route to it are both reported as step 3.
        status = WdfDeviceConfigureRequestDispatching(fdo->device, fdo->childRequestQueue,
                                                      WdfRequestTypeDeviceControlInternal);
    }
    if (!NT_SUCCESS(status)) return status;

    *step = kAddCollection;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parenting the collection to the device means it is deleted along with the device.
    attributes.ParentObject = fdo->device;
    status = WdfCollectionCreate(&attributes, &fdo->notificationCollection);
    if (!NT_SUCCESS(status)) return status;

    for (ULONG i = 0; i < kNotificationQueues; ++i) {
        *step = kAddFirstNotificationQueue + i;
        // Manual dispatch keeps requests in the queue until the driver retrieves them itself.
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        status = WdfIoQueueCreate(fdo->device, &config, WDF_NO_OBJECT_ATTRIBUTES, &fdo->notificationQueues[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    *step = kAddDone;
    return STATUS_SUCCESS;
}

// Everything is set on init, which WdfDeviceCreate consumes, so this must run before device
// creation.
void registerCallbacks(PWDFDEVICE_INIT init) {
    WDF_CHILD_LIST_CONFIG children;
    // Each child is identified by a PDO_IDENTIFICATION_DESCRIPTION. The duplicate, compare and
    // cleanup callbacks let the framework copy descriptions, match them and release them.
    WDF_CHILD_LIST_CONFIG_INIT(&children, sizeof(PDO_IDENTIFICATION_DESCRIPTION), &Bus_EvtDeviceListCreatePdo);
    children.EvtChildListIdentificationDescriptionDuplicate = &Bus_EvtChildListIdentificationDescriptionDuplicate;
    children.EvtChildListIdentificationDescriptionCompare = &Bus_EvtChildListIdentificationDescriptionCompare;
    children.EvtChildListIdentificationDescriptionCleanup = &Bus_EvtChildListIdentificationDescriptionCleanup;
    WdfFdoInitSetDefaultChildListConfig(init, &children, WDF_NO_OBJECT_ATTRIBUTES);

    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = &BusEnumDeviceEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = &BusEnumDeviceEvtDeviceReleaseHardware;
    pnp.EvtDeviceD0Entry = &BusEnumDeviceEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = &BusEnumDeviceEvtDeviceD0Exit;
    pnp.EvtDeviceSelfManagedIoSuspend = &BusEnumDeviceEvtSelfManagedIoSuspend;
    pnp.EvtDeviceSurpriseRemoval = &BusEnumDeviceEvtSurpriseRemoval;
    pnp.EvtDeviceQueryRemove = &BusEnumDeviceEvtDeviceQueryRemove;
    pnp.EvtDeviceQueryStop = &BusEnumDeviceEvtDeviceQueryStop;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

    // The device becomes the power policy owner, which the framework requires before it accepts
    // the idle and wake settings that SetPowerPolicy assigns.
    WdfDeviceInitSetPowerPolicyOwnership(init, TRUE);
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = &BusEnumEvtDeviceArmWakeFromS0;
    policy.EvtDeviceArmWakeFromSx = &BusEnumEvtDeviceArmWakeFromSx;
    policy.EvtDeviceDisarmWakeFromS0 = &BusEnumEvtDeviceDisarmWakeFromS0;
    policy.EvtDeviceDisarmWakeFromSx = &BusEnumEvtDeviceDisarmWakeFromSx;
    policy.EvtDeviceWakeFromS0Triggered = &BusEnumEvtDeviceWakeFromS0Triggered;
    policy.EvtDeviceWakeFromSxTriggered = &BusEnumEvtDeviceWakeFromSxTriggered;
    WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);

    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, &BusEnumDeviceEvtDeviceFileCreate, &BusEnumDeviceEvtFileClose,
                               &BusEnumDeviceEvtFileCleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
}

}  // namespace

// The event is logged against fdo->ownDevice, so it works only after fillContext has set that
// handle.
void LogBusEvent(PFDO_DATA fdo, ULONG messageId, const std::string& text) {
    core::OwnedUnicodeString insertion(core::toUtf16(text));
    driverutils::LogEvent(fdo->ownDevice, messageId, insertion.get()->Buffer);
}

NTSTATUS BusEnumDeviceEvtAdd(WDFDRIVER driver, PWDFDEVICE_INIT init) {
    WdfDeviceInitSetDeviceType(init, kFileDeviceBusExtender);
    registerCallbacks(init);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FDO_DATA);
    attributes.EvtCleanupCallback = &BusEnumDeviceEvtDeviceContextCleanup;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    // There is no device context yet, so the failure (code 1) is logged through the driver object
    // instead of LogBusEvent.
    if (!NT_SUCCESS(status)) {
        core::OwnedUnicodeString text(core::toUtf16(fmt::format("AddDevice Code:{} status:0x{:x}", ULONG(kAddDevice),
                                                                ULONG(status))));
        driverutils::LogEventDriver(WdfDriverWdmGetDriverObject(driver), driverutils::kEventErrorCode,
                                    text.get()->Buffer);
        return status;
    }
    PFDO_DATA fdo = FdoGetData(device);
    fdo->device = device;

    // Every child reports the USB bus type GUID, the PNPBus interface type and bus number 0.
    PNP_BUS_INFORMATION bus{kBusTypeUsb, PNPBus, 0};
    WdfDeviceSetBusInformationForChildren(device, &bus);
    WDF_DEVICE_PNP_CAPABILITIES capabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
    capabilities.Removable = WdfTrue;
    capabilities.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &capabilities);

    // Order matters here: the context handles first, then the utilities context that copies them,
    // then the queues.
    fillContext(fdo, driver);
    status = utilitiesContext(fdo);
    // The step starts at kAddDevice, so a failure to allocate the utilities context is reported as
    // 1, and createQueues is then skipped.
    ULONG step = kAddDevice;
    if (NT_SUCCESS(status)) status = createQueues(fdo, &step);
    if (NT_SUCCESS(status)) {
        fdo->compatibleIdsBytes = kCompatibleIdBufferBytes;
        // 144 bytes hold 72 UTF-16 units. The compatible ID is 32 units (64 bytes), so after the
        // memset the remaining zeros terminate both the string and the multi-string.
        fdo->compatibleIds =
            static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kCompatibleIdBufferBytes, kCompatibleIdTag));
        if (fdo->compatibleIds == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memset(fdo->compatibleIds, 0, kCompatibleIdBufferBytes);
            const std::u16string_view id = kChildCompatibleId;
            std::memcpy(fdo->compatibleIds, id.data(), id.size() * sizeof(WCHAR));
        }
    }
    // On success the event carries code 0 as information. Otherwise it carries the recorded step
    // and the status as an error.
    LogBusEvent(fdo, NT_SUCCESS(status) ? driverutils::kEventInfoCode : driverutils::kEventErrorCode,
                fmt::format("AddDevice Code:{} status:0x{:x}", NT_SUCCESS(status) ? 0u : step, ULONG(status)));
    return status;
}

}  // namespace fsimbus
