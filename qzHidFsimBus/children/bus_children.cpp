/*
 * Adds, removes and builds the bus's child devices through the framework's default child list.
 * Bus_PlugInDevice maps a child type to one of the parent's hardware-ID slots and adds a
 * description marked present. Plug and Play then calls Bus_EvtDeviceListCreatePdo for that
 * description, which passes its hardware ID and identifier to Bus_CreatePdo. Bus_CreatePdo fills
 * the device init with IDs, text, preprocessing and callbacks, creates the device, and then sets
 * up its context, capabilities, bus interface and two queues. Bus_UnPlugDevice marks one child, or
 * every child, missing.
 */
#include "qzHidFsimBus/children/bus_children.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "platform/core/unicode.h"
#include "platform/wdf/pdo.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"
#include "qzHidFsimBus/children/child_bus_interface.h"
#include "qzHidFsimBus/children/child_description.h"
#include "qzHidFsimBus/children/child_requests.h"
#include "qzHidFsimBus/children/child_wdm_preprocess.h"

namespace fsimbus {
namespace {

constexpr ULONG kFileDeviceUnknown = 0x22;
constexpr ULONG kEnglishLocale = 0x0409;

// Registers all nine child callbacks on the init. It has to run before WdfDeviceCreate, because
// that call consumes the init.
void setChildCallbacks(PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = &ChildDeviceEvtDevicePrepareHardware;
    callbacks.EvtDeviceReleaseHardware = &ChildDeviceEvtDeviceReleaseHardware;
    callbacks.EvtDeviceSelfManagedIoSuspend = &ChildDeviceEvtSelfManagedIoSuspend;
    callbacks.EvtDeviceSelfManagedIoRestart = &ChildDeviceEvtSelfManagedIoRestart;
    callbacks.EvtDeviceSurpriseRemoval = &ChildDeviceEvtSurpriseRemoval;
    callbacks.EvtDeviceD0Entry = &ChildDeviceEvtDeviceD0Entry;
    callbacks.EvtDeviceD0Exit = &ChildDeviceEvtDeviceD0Exit;
    callbacks.EvtDeviceQueryRemove = &ChildDeviceEvtDeviceQueryRemove;
    callbacks.EvtDeviceQueryStop = &ChildDeviceEvtDeviceQueryStop;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
}

// A null pointer gives an empty view. The length stops at the first zero unit, so for a
// multi-string only its first entry is seen.
std::u16string_view textOf(PCWSTR text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text, std::char_traits<char16_t>::length(text));
}

}  // namespace

// Upper-case hex with no prefix and no padding: for example, child 255 gives "FF" and child 0x1A2B
// gives "1A2B".
std::u16string ChildInstanceId(ULONG64 childId) { return core::toUtf16(fmt::format("{:X}", childId)); }

NTSTATUS Bus_PlugInDevice(PFDO_DATA fdo, ULONG childType, ULONG64 childId) {
    const std::optional<HardwareIdSlot> slot = SlotForChildType(childType);
    if (!slot) return STATUS_INVALID_DEVICE_REQUEST;
    const WCHAR* hardwareId = fdo->hardwareIds[*slot];
    if (hardwareId == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // Reset on every plug-in. When the parent has no valid location of its own, every child gets
    // the fixed text instead of locationBuffer.
    fdo->locationText = fdo->locationValid ? fdo->locationBuffer : u"QZUSB Bus 0";

    PDO_IDENTIFICATION_DESCRIPTION description{};
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&description.header, sizeof(description));
    description.childId = childId;
    description.childType = childType;
    description.hardwareIdUnits = kHardwareIdUnits;
    // The slot strings are multi-strings of kHardwareIdUnits units.
    WCHAR copy[kHardwareIdUnits] = {};
    const std::u16string_view text = textOf(hardwareId);
    // At most kHardwareIdUnits - 2 units are copied into a zeroed buffer, so at least two zero
    // units end it as a multi-string. If kHardwareIdUnits were 100, a 120-unit ID would keep 98
    // units, with units 98 and 99 left zero.
    std::memcpy(copy, text.data(), std::min<std::size_t>(text.size(), kHardwareIdUnits - 2) * sizeof(WCHAR));
    description.hardwareId = copy;
    const NTSTATUS status = WdfChildListAddOrUpdateChildDescriptionAsPresent(WdfFdoGetDefaultChildList(fdo->device),
                                                                             &description.header, nullptr);
    if (status == STATUS_OBJECT_NAME_EXISTS) return STATUS_INVALID_PARAMETER;
    return status;
}

NTSTATUS Bus_UnPlugDevice(PFDO_DATA fdo, const ULONG64* childId) {
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(fdo->device);
    // An empty scan reports no children, so the list treats every child it held as missing.
    if (childId == nullptr) {
        WdfChildListBeginScan(list);
        WdfChildListEndScan(list);
        return STATUS_SUCCESS;
    }
    PDO_IDENTIFICATION_DESCRIPTION description{};
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&description.header, sizeof(description));
    description.childId = *childId;
    const NTSTATUS status = WdfChildListUpdateChildDescriptionAsMissing(list, &description.header);
    if (status == STATUS_NO_SUCH_DEVICE) return STATUS_INVALID_PARAMETER;
    return status;
}

NTSTATUS Bus_EvtDeviceListCreatePdo(WDFCHILDLIST list, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header,
                                    PWDFDEVICE_INIT init) {
    // The list only holds descriptions added by Bus_PlugInDevice, whose header was initialised
    // with the full structure size, so the header is taken back to that structure.
    auto* description = reinterpret_cast<PDO_IDENTIFICATION_DESCRIPTION*>(header);
    PFDO_DATA fdo = FdoGetData(WdfChildListGetDevice(list));
    return Bus_CreatePdo(fdo, init, description->hardwareId, description->childId);
}

NTSTATUS Bus_CreatePdo(PFDO_DATA fdo, PWDFDEVICE_INIT init, PCWSTR hardwareId, ULONG64 childId) {
    // The ID strings below come from the matched kind, not from the description's copy. An ID that
    // matches no kind fails the child's creation.
    const ChildKind* kind = FindChildKind(textOf(hardwareId));
    if (kind == nullptr) return STATUS_UNSUCCESSFUL;

    WdfDeviceInitSetDeviceType(init, kFileDeviceUnknown);
    core::OwnedUnicodeString id{std::u16string(kind->hardwareId)};
    NTSTATUS status = WdfPdoInitAssignDeviceID(init, id.get());
    // The same string serves as both the device ID and the hardware ID, and the first failure of
    // either stops creation.
    if (NT_SUCCESS(status)) status = WdfPdoInitAddHardwareID(init, id.get());
    if (!NT_SUCCESS(status)) return status;
    // The parent's one-entry multi-string.
    core::OwnedUnicodeString compatible{std::u16string(textOf(fdo->compatibleIds))};
    status = WdfPdoInitAddCompatibleID(init, compatible.get());
    if (!NT_SUCCESS(status)) return status;
    // The instance ID is what makes children of the same kind distinct, and it comes from the
    // child identifier.
    core::OwnedUnicodeString instance{ChildInstanceId(childId)};
    status = WdfPdoInitAssignInstanceID(init, instance.get());
    if (!NT_SUCCESS(status)) return status;
    core::OwnedUnicodeString description{std::u16string(kind->description)};
    core::OwnedUnicodeString location{std::u16string(textOf(fdo->locationText))};
    status = WdfPdoInitAddDeviceText(init, description.get(), location.get(), kEnglishLocale);
    if (!NT_SUCCESS(status)) return status;
    WdfPdoInitSetDefaultLocale(init, kEnglishLocale);
    // This and setChildCallbacks must both act on the init before it is consumed by
    // WdfDeviceCreate.
    status = AssignChildWdmPreprocessing(fdo, init);
    if (!NT_SUCCESS(status)) return status;
    setChildCallbacks(init);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PDO_DEVICE_DATA);
    WDFDEVICE child = nullptr;
    status = WdfDeviceCreate(&init, &attributes, &child);
    if (!NT_SUCCESS(status)) return status;

    PDO_DEVICE_DATA* data = PdoGetData(child);
    data->childId = childId;
    data->parent = fdo->device;
    data->childType = kind->childType;
    // ownDevice is the child's WDM object. Its stack size is the parent's lower device's stack
    // size plus five, and is left alone when the parent has no lower device.
    data->ownDevice = WdfDeviceWdmGetDeviceObject(child);
    // The child counts as connected from creation on; the departure clean-up clears this flag and
    // the callbacks set it again.
    data->connected = 1;
    if (fdo->lowerDevice != nullptr) data->ownDevice->StackSize = CHAR(fdo->lowerDevice->StackSize + 5);

    WDF_DEVICE_PNP_CAPABILITIES pnp;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnp);
    pnp.Removable = WdfTrue;
    pnp.UniqueID = WdfTrue;
    pnp.SurpriseRemovalOK = WdfTrue;
    // Every child of this parent reports the same address, namely the parent's deviceAddress.
    pnp.Address = fdo->deviceAddress;
    WdfDeviceSetPnpCapabilities(child, &pnp);
    WDF_DEVICE_POWER_CAPABILITIES power;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&power);
    power.DeviceD1 = WdfTrue;
    power.DeviceD2 = WdfTrue;
    power.WakeFromD0 = WdfTrue;
    power.WakeFromD1 = WdfTrue;
    power.WakeFromD2 = WdfTrue;
    WdfDeviceSetPowerCapabilities(child, &power);

    // The USBDI interface is exported before any queue exists. A failure here returns before
    // either queue is created.
    status = AddChildBusInterface(child);
    if (!NT_SUCCESS(status)) return status;

    WDF_IO_QUEUE_CONFIG queue;
    // The default queue dispatches in parallel and only internal device control requests get a
    // handler.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoInternalDeviceControl = &ChildDeviceEvtIoInternalDeviceControl;
    WDFQUEUE defaultQueue = nullptr;
    status = WdfIoQueueCreate(child, &queue, WDF_NO_OBJECT_ATTRIBUTES, &defaultQueue);
    // A failure here leaves the child to the framework, which deletes a
    // device whose creation callback failed.
    if (!NT_SUCCESS(status)) return status;
    // The interrupt transfers waiting for the next packet: held in any
    // power state, taken out by the routing only.
    WDF_IO_QUEUE_CONFIG pending;
    // Stored in pendingReports: the child's prepare-hardware and restart callbacks start it, and
    // the departure clean-up purges it.
    WDF_IO_QUEUE_CONFIG_INIT(&pending, WdfIoQueueDispatchManual);
    pending.PowerManaged = WdfFalse;
    return WdfIoQueueCreate(child, &pending, WDF_NO_OBJECT_ATTRIBUTES, &data->pendingReports);
}

}  // namespace fsimbus
