/*
 * Creates the raw child PDO that the filter exposes beside its parent device, and handles that
 * child's PnP and I/O events. CreateRawPdo packs its arguments into a pool block and runs
 * CreateRawPdoHelper on an expanded kernel stack. The helper looks up the product's identity,
 * fills a WDFDEVICE_INIT with IDs, text, SDDL and callbacks, creates the child with its context
 * and default queue, and records it in the parent's extension. At prepare-hardware the child runs
 * identification reads through the parent and registers up to three interfaces; release-hardware,
 * or a failed status probe at suspend, disables them again. Every device-control request sent to
 * the child is forwarded to the parent's raw queue.
 */
#include "PelHidUsbDeviceLower/raw/raw_child.h"

#include <fmt/format.h>

#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "PelHidUsbDeviceLower/identification/identification_reads.h"
#include "PelHidUsbDeviceLower/lifecycle/filter_lifecycle.h"
#include "PelHidUsbDeviceLower/identity/product_table.h"
#include "PelHidUsbDeviceLower/raw/raw_child_table.h"
#include "PelHidUsbDeviceLower/serial/device_list_name.h"
#include "driverutils/device_interface.h"
#include "driverutils/usb_control.h"
#include "platform/core/trace.h"
#include "platform/core/unicode.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/os_version.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/stack_expansion.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"

namespace pelhid {

namespace {

// Pool tag for the parameter block that CreateRawPdo hands to the stack-expansion callout.
constexpr ULONG kParameterBlockTag = MakeTag("PHrp");
// Timeout for the GET_STATUS probe sent when the child suspends its self-managed I/O.
constexpr ULONG kSuspendProbeTimeoutMs = 100;
// "D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)": the system
// all, administrators read/write/execute, everyone read/write, restricted
// read.
constexpr std::u16string_view kRawChildSddl = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";

// Logs a step together with its NTSTATUS in hex, under the PnP trace flag.
void trace(core::trace::Level level, std::string_view what, NTSTATUS status) {
    FSIM_TRACE(level, kTracePnp, kTraceComponent, "raw child: {}: {:#x}", what, ULONG(status));
}

// True only when RtlGetVersion succeeds and reports a version below 5.1. For example, 5.0 gives
// true, while 5.1 and 6.x give false. A failed query counts as XP or later, so setIdentity then
// skips adding the hardware ID.
bool beforeWindowsXp() {
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!NT_SUCCESS(RtlGetVersion(&version))) return false;
    return version.dwMajorVersion < 5 || (version.dwMajorVersion == 5 && version.dwMinorVersion < 1);
}

// D0 entry and exit accept every power transition and do no work.
NTSTATUS traceOnly(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }
void surpriseRemoval(WDFDEVICE) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, kTraceComponent, "raw child surprise removal");
}
void contextCleanup(WDFOBJECT) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTracePnp, kTraceComponent, "raw child clean-up");
}
// Every open of the child succeeds at once; the driver keeps no per-file state.
void fileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) { WdfRequestComplete(request, STATUS_SUCCESS); }
void fileTraceOnly(WDFFILEOBJECT) {}

// Each step stops at the first failure and returns it. The caller frees init on failure, because
// nothing has consumed it yet.
NTSTATUS setIdentity(PWDFDEVICE_INIT init, const RawChildIdentity& identity, ULONG childNumber) {
    const GUID rawClass = RawChildClassOf(identity.deviceId);
    NTSTATUS status = WdfPdoInitAssignRawDevice(init, &rawClass);
    if (!NT_SUCCESS(status)) return status;
    core::OwnedUnicodeString sddl{std::u16string(kRawChildSddl)};
    status = WdfDeviceInitAssignSDDLString(init, sddl.get());
    if (!NT_SUCCESS(status)) return status;
    core::OwnedUnicodeString deviceId{std::u16string(identity.deviceId)};
    status = WdfPdoInitAssignDeviceID(init, deviceId.get());
    if (!NT_SUCCESS(status)) return status;
    if (beforeWindowsXp()) {
        status = WdfPdoInitAddHardwareID(init, deviceId.get());
        if (!NT_SUCCESS(status)) return status;
    }
    // The instance ID is the child number as two digits, so child 3 becomes "03". The same suffix
    // ends the device description.
    core::OwnedUnicodeString instance{fmt::format("{:02d}", childNumber)};
    status = WdfPdoInitAssignInstanceID(init, instance.get());
    if (!NT_SUCCESS(status)) return status;
    core::OwnedUnicodeString description{fmt::format("Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_{:02d}", childNumber)};
    core::OwnedUnicodeString location{std::u16string(identity.location)};
    status = WdfPdoInitAddDeviceText(init, description.get(), location.get(), kRawChildLocale);
    if (!NT_SUCCESS(status)) return status;
    WdfPdoInitSetDefaultLocale(init, kRawChildLocale);
    return STATUS_SUCCESS;
}

// WdfPdoInitAllowForwardingRequestToParent is required for the
// WdfRequestForwardToParentDeviceIoQueue call in the device-control handler.
void setCallbacks(PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = &FilterRawPdoEvtPrepareHardware;
    pnp.EvtDeviceReleaseHardware = &FilterRawPdoEvtReleaseHardware;
    pnp.EvtDeviceSelfManagedIoSuspend = &FilterRawPdoEvtSelfManagedIoSuspend;
    pnp.EvtDeviceSurpriseRemoval = &surpriseRemoval;
    pnp.EvtDeviceD0Entry = &traceOnly;
    pnp.EvtDeviceD0Exit = &traceOnly;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WdfPdoInitAllowForwardingRequestToParent(init);
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, &fileCreate, &fileTraceOnly, &fileTraceOnly);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
}

// On success WdfDeviceCreate takes ownership of *init and sets it to null, and CreateRawPdoHelper
// relies on that to decide what to free. The child's context records the parent, the WDM objects
// and the parent's raw queue, so later callbacks never query the parent for them.
NTSTATUS createChild(WDFDEVICE parent, PWDFDEVICE_INIT* init, ULONG childNumber, WDFDEVICE* child) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, RPDO_DEVICE_DATA);
    attributes.EvtCleanupCallback = &contextCleanup;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    NTSTATUS status = WdfDeviceCreate(init, &attributes, child);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_EXTENSION extension = FilterGetData(parent);
    PRPDO_DEVICE_DATA data = PdoGetData(*child);
    data->childNumber = childNumber;
    data->child = *child;
    data->parent = parent;
    data->wdmDriver = WdfDriverWdmGetDriverObject(WdfDeviceGetDriver(parent));
    data->childDevice = WdfDeviceWdmGetDeviceObject(*child);
    data->parentRawQueue = extension->rawQueue;

    WDF_IO_QUEUE_CONFIG config;
    // The default queue is parallel and handles only device control, which it forwards.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = &FilterRawPdoEvtIoDeviceControlForRawPdo;
    WDFQUEUE queue = nullptr;
    status = WdfIoQueueCreate(*child, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(status)) return status;

    WDF_DEVICE_PNP_CAPABILITIES capabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
    capabilities.Removable = WdfTrue;
    capabilities.SurpriseRemovalOK = WdfTrue;
    capabilities.NoDisplayInUI = WdfTrue;
    // The child number is used both as the bus address and as the UI number.
    capabilities.Address = childNumber;
    capabilities.UINumber = childNumber;
    WdfDeviceSetPnpCapabilities(*child, &capabilities);
    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    state.DontDisplayInUI = WdfTrue;
    WdfDeviceSetDeviceState(*child, &state);
    // If this call fails, the child already exists, and the helper deletes it.
    return WdfFdoAddStaticChild(parent, *child);
}

// The compare-exchange of 0 with 0 only reads enabled atomically. A slot that is already enabled
// is left alone, so a repeated prepare-hardware call does not register it twice. A registration
// failure is only traced.
void registerSlot(PRPDO_DEVICE_DATA data, RawChildSlot slot, const GUID& guid) {
    RAW_CHILD_INTERFACE_SLOT& s = data->slots[slot];
    if (InterlockedCompareExchange(&s.enabled, 0, 0) != 0) return;  // registered at an earlier start
    s.guid = guid;
    s.guidSet = TRUE;
    const NTSTATUS status = driverutils::RegisterAndEnableGUID(data->child, &s.guid, &s.symbolicLink, &s.enabled);
    if (!NT_SUCCESS(status)) trace(core::trace::TRACE_LEVEL_ERROR, "interface not registered", status);
}

// Decides whether the shared interface is registered. For example, IfBcdDevice0200 holds only when
// the parent is ready, its device descriptor was read and bcdDevice equals 0x0200.
bool registersShared(PDEVICE_EXTENSION extension, const RawChildInterfaces& row, bool parentReady, bool readOk) {
    switch (row.shared) {
        case SharedInterface::Always: return true;
        case SharedInterface::IfReadSucceeded: return parentReady && readOk;
        case SharedInterface::IfBcdDevice0200:
            return parentReady && extension->deviceDescriptorRead && extension->deviceDescriptor.bcdDevice == 0x0200;
        case SharedInterface::Never: return false;
    }
    // Reached only by a value outside the listed enum cases.
    return false;
}

}  // namespace

// The callout returns void, so it stores the helper's status in the block for CreateRawPdo to
// read.
void CreateRawPdoCallout(PVOID parameters) {
    auto* block = static_cast<CREATE_RAW_PDO_PARAMETERS*>(parameters);
    block->result =
        CreateRawPdoHelper(block->parent, block->childNumber, block->productCode, block->productId, block->revision);
}

// The block is non-paged and starts with result set to STATUS_UNSUCCESSFUL. It is freed on every
// path after the callouts finish.
NTSTATUS CreateRawPdo(WDFDEVICE device, ULONG childNumber, ULONG productCode, USHORT productId, USHORT revision) {
    auto* block = static_cast<CREATE_RAW_PDO_PARAMETERS*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CREATE_RAW_PDO_PARAMETERS), kParameterBlockTag));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *block = CREATE_RAW_PDO_PARAMETERS{device, childNumber, productCode, productId, revision, STATUS_UNSUCCESSFUL};
    NTSTATUS status = KeExpandKernelStackAndCalloutEx(&CreateRawPdoCallout, block, kRawChildStackBytes, TRUE, nullptr);
    // A refused expansion is retried with kRawChildRetryStackBytes, up to kRawChildStackRetries
    // more times.
    for (ULONG retry = 0; !NT_SUCCESS(status) && retry < kRawChildStackRetries; ++retry) {
        trace(core::trace::TRACE_LEVEL_WARNING, "stack expansion refused", status);
        status = KeExpandKernelStackAndCalloutEx(&CreateRawPdoCallout, block, kRawChildRetryStackBytes, TRUE, nullptr);
    }
    // The helper's result counts only if some expansion ran the callout; otherwise the last
    // expansion status is returned.
    if (NT_SUCCESS(status)) status = block->result;
    ExFreePoolWithTag(block, kParameterBlockTag);
    return status;
}

// The revision argument is ignored. An unknown product returns STATUS_UNSUCCESSFUL before anything
// is allocated.
NTSTATUS CreateRawPdoHelper(WDFDEVICE device, ULONG childNumber, ULONG productCode, USHORT productId, USHORT) {
    const RawChildIdentity* identity = RawChildIdentityFor(productCode, productId);
    if (identity == nullptr) {
        trace(core::trace::TRACE_LEVEL_INFORMATION, "no raw child for this product", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    PWDFDEVICE_INIT init = WdfPdoInitAllocate(device);
    if (init == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = setIdentity(init, *identity, childNumber);
    if (!NT_SUCCESS(status)) {
        trace(core::trace::TRACE_LEVEL_ERROR, "identity not set", status);
        WdfDeviceInitFree(init);
        return status;
    }
    setCallbacks(init);
    WDFDEVICE child = nullptr;
    status = createChild(device, &init, childNumber, &child);
    if (!NT_SUCCESS(status)) {
        trace(core::trace::TRACE_LEVEL_ERROR, "child not created", status);
        // init is freed only if WdfDeviceCreate did not consume it, and the child is deleted only
        // if creation succeeded but a later step failed.
        if (init != nullptr) WdfDeviceInitFree(init);
        if (child != nullptr) WdfObjectDelete(child);
        return status;
    }
    // The child is recorded only on success; RawChildOf reads it back.
    FilterGetData(device)->rawChild = child;
    return STATUS_SUCCESS;
}

WDFDEVICE RawChildOf(WDFDEVICE filterDevice) { return FilterGetData(filterDevice)->rawChild; }

NTSTATUS FilterRawPdoEvtPrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    PRPDO_DEVICE_DATA data = PdoGetData(device);
    PDEVICE_EXTENSION extension = FilterGetData(data->parent);
    // A parent that did not get through its preparation (or skipped it) has
    // nothing to read with: no device reads then, no serial policy.
    const bool parentReady = ReadFlag(&extension->prepared) != 0 && ReadFlag(&extension->capsValid) != 0;
    // The refinement runs before the row lookup, so the lookup sees the productCode and productId
    // the refinement leaves behind.
    if (parentReady && extension->productCode == kProductCodeWheelBase) RerunProductRefinement(extension);

    const RawChildInterfaces* row = RawChildInterfacesFor(extension->productCode, extension->productId);
    // A product without a row registers no interfaces but still starts successfully.
    if (row == nullptr) return STATUS_SUCCESS;
    if (row->overrideProductId != 0) {
        extension->overrideVendorId = kOverrideVendorId;
        extension->overrideProductId = row->overrideProductId;
        if (row->overrideVersion != 0) extension->overrideVersion = row->overrideVersion;
    }
    bool readOk = false;
    if (parentReady) {
        const NTSTATUS status = RunRawChildIdentification(extension);
        readOk = NT_SUCCESS(status);
        if (!readOk) trace(core::trace::TRACE_LEVEL_WARNING, "identification read failed", status);
    }
    // The product slot is always registered; the shared and wheel slots depend on the row and on
    // the read outcome.
    if (registersShared(extension, *row, parentReady, readOk)) registerSlot(data, kSlotShared, kRawSharedInterface);
    registerSlot(data, kSlotProduct, row->productInterface);
    if (row->wheelInterface) registerSlot(data, kSlotWheel, kRawWheelInterface);
    AdjustDeviceManagerNameIfNecessary(extension);
    return STATUS_SUCCESS;
}

// The compare-exchange of 1 with 0 lets only one caller claim each enabled slot. Release-hardware
// and suspend therefore never disable the same interface twice, and slots that were never enabled
// are skipped.
void CleanupChildResources(PRPDO_DEVICE_DATA data) {
    for (RAW_CHILD_INTERFACE_SLOT& slot : data->slots) {
        if (InterlockedCompareExchange(&slot.enabled, 0, 1) != 1) continue;
        const NTSTATUS status = driverutils::DisableAndFreeInterfaceSymblink(data->child, &slot.symbolicLink);
        trace(core::trace::TRACE_LEVEL_INFORMATION, "interface disabled", status);
    }
}

NTSTATUS FilterRawPdoEvtReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    CleanupChildResources(PdoGetData(device));
    return STATUS_SUCCESS;
}

// A GET_STATUS that fails within 100 ms tears down the child's interfaces. The function returns
// success either way, so suspend always proceeds.
NTSTATUS FilterRawPdoEvtSelfManagedIoSuspend(WDFDEVICE device) {
    PRPDO_DEVICE_DATA data = PdoGetData(device);
    UCHAR answer[2] = {};
    ULONG transferred = 0;
    const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        data->parent, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 0, 0, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
        answer, nullptr, sizeof answer, &transferred, kSuspendProbeTimeoutMs, nullptr, 1);
    if (!NT_SUCCESS(status)) CleanupChildResources(data);
    return STATUS_SUCCESS;
}

// With send-and-forget the child gives up the request once forwarding succeeds. If forwarding
// fails, the request is completed here with the forwarding status.
void FilterRawPdoEvtIoDeviceControlForRawPdo(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t, ULONG) {
    PRPDO_DEVICE_DATA data = PdoGetData(WdfIoQueueGetDevice(queue));
    WDF_REQUEST_FORWARD_OPTIONS options;
    WDF_REQUEST_FORWARD_OPTIONS_INIT(&options);
    options.Flags |= WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET;
    const NTSTATUS status = WdfRequestForwardToParentDeviceIoQueue(request, data->parentRawQueue, &options);
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

}  // namespace pelhid
