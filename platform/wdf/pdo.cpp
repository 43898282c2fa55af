/*
 * Gives child (PDO) devices their framework side. The WdfPdoInit* calls fill the PdoSettings
 * carried by an init, and once the device exists, dispatchPdoPnp and dispatchPdoPower answer Plug
 * and Play and power IRPs from those settings and from state kept on the Device. IDs, text, bus
 * information and relations handed back in an IRP's Information are allocated from paged pool
 * under kTag, and the asker frees them. Power capabilities and bus information are shared_ptr
 * snapshots replaced under capabilitiesMutex_, and exported interfaces are kept under
 * exportedMutex_; readers copy them out under the lock and work on the copy. An IRP the code does
 * not answer is completed with the status and information it already carries.
 */
#include "platform/wdf/pdo.h"

#include <cstring>

#include "platform/core/unicode.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/verifier.h"
#include "platform/wdf/allocation_faults.h"
#include "platform/wdf/child_list.h"
#include "platform/wdf/device.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"

namespace wdf {
namespace {

constexpr ULONG kTag = MakeTag("WPdo");

// Answers to IDs and text are the pool's, freed by whoever asked.
PWSTR poolString(const std::u16string& units) {
    // One unit more than the text for the terminator: a 3-unit ID takes 4 WCHARs, 8 bytes, with
    // the last one set to 0.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (units.size() + 1) * sizeof(WCHAR), kTag));
    if (buffer == nullptr) return nullptr;
    std::memcpy(buffer, units.data(), units.size() * sizeof(WCHAR));
    buffer[units.size()] = 0;
    return buffer;
}

std::u16string textOf(PCUNICODE_STRING string) { return std::u16string(core::view(*string)); }

bool validText(PCUNICODE_STRING string) {
    // Length counts bytes, so an odd length is refused (6 bytes is 3 units); an empty string may
    // have a null Buffer.
    return string != nullptr && string->Length % sizeof(WCHAR) == 0 && (string->Length == 0 || string->Buffer != nullptr);
}

// A child's init the driver has not yet handed to WdfDeviceCreate.
bool childInit(PWDFDEVICE_INIT init) { return init != nullptr && init->pdoSettings != nullptr && !init->consumed; }

}  // namespace

void Device::setPowerCapabilities(const WDF_DEVICE_POWER_CAPABILITIES& capabilities) {
    std::lock_guard lk(capabilitiesMutex_);
    powerCapabilities_ = std::make_shared<WDF_DEVICE_POWER_CAPABILITIES>(capabilities);
}

void Device::setBusInformationForChildren(const PNP_BUS_INFORMATION& information) {
    std::lock_guard lk(capabilitiesMutex_);
    busInformationForChildren_ = std::make_shared<PNP_BUS_INFORMATION>(information);
}

void Device::markReportedMissing() { reportedMissing_ = true; }

// True only after the bus reported the child missing and its remove IRP arrived (removedAsChild_),
// and nothing is attached above fdo_ any more.
bool Device::deletable() const { return removedAsChild_.load() && fdo_->AttachedDevice == nullptr; }

void Device::removeAsChild() {
    // Skips remove() for a device already in the Removed stage, so remove() is not run a second
    // time from here.
    if (stage_ != Stage::Removed) remove();
}

void Device::answerPdoCapabilities(DEVICE_CAPABILITIES& answer) {
    // Defaults first: D0 for the working state and D3 for each sleeping state from S1 up to
    // POWER_SYSTEM_MAXIMUM; applyPnpCapabilities and then the driver's power capabilities are laid
    // over them.
    answer.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int state = PowerSystemSleeping1; state < POWER_SYSTEM_MAXIMUM; ++state) {
        answer.DeviceState[state] = PowerDeviceD3;
    }
    applyPnpCapabilities(answer);
    std::lock_guard lk(capabilitiesMutex_);
    // Until the driver sets power capabilities, the answer stays as applyPnpCapabilities left it.
    if (powerCapabilities_ == nullptr) return;
    const WDF_DEVICE_POWER_CAPABILITIES& p = *powerCapabilities_;
    // WdfUseDefault leaves the field alone, WdfTrue writes 1 and any other value writes 0; for
    // example DeviceD1 = WdfFalse sets answer.DeviceD1 to 0 even if applyPnpCapabilities had set
    // it.
    auto apply = [](WDF_TRI_STATE state, auto set) {
        if (state != WdfUseDefault) set(state == WdfTrue ? 1u : 0u);
    };
    apply(p.DeviceD1, [&](ULONG v) { answer.DeviceD1 = v; });
    apply(p.DeviceD2, [&](ULONG v) { answer.DeviceD2 = v; });
    apply(p.WakeFromD0, [&](ULONG v) { answer.WakeFromD0 = v; });
    apply(p.WakeFromD1, [&](ULONG v) { answer.WakeFromD1 = v; });
    apply(p.WakeFromD2, [&](ULONG v) { answer.WakeFromD2 = v; });
    apply(p.WakeFromD3, [&](ULONG v) { answer.WakeFromD3 = v; });
}

NTSTATUS Device::dispatchPdoPnp(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only a child device's init carries pdoSettings, and this dereferences it without a check.
    const PdoSettings& settings = *init_.pdoSettings;
    // On success the pool string's address goes back as the IRP's Information; a failed allocation
    // completes the IRP with STATUS_INSUFFICIENT_RESOURCES.
    auto answerString = [&](const std::u16string& units) {
        PWSTR text = poolString(units);
        if (text == nullptr) return completeIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        return completeIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
    };
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return completeIrp(irp, start());
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE: {
            auto callback = stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? init_.pnpPower.EvtDeviceQueryStop
                                                                              : init_.pnpPower.EvtDeviceQueryRemove;
            // Without the driver's callback, the query is allowed.
            return completeIrp(irp, callback != nullptr ? callback(this) : STATUS_SUCCESS);
        }
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return completeIrp(irp, STATUS_SUCCESS);
        case IRP_MN_STOP_DEVICE:
            leaveWorkingState(WdfPowerDeviceD3, true);
            stage_ = Stage::Stopped;
            return completeIrp(irp, STATUS_SUCCESS);
        case IRP_MN_SURPRISE_REMOVAL:
            // The stage changes before the driver's surprise-removal callback runs, and the device
            // leaves its working state for D3Final after it.
            stage_ = Stage::SurpriseRemoved;
            if (init_.pnpPower.EvtDeviceSurpriseRemoval != nullptr) init_.pnpPower.EvtDeviceSurpriseRemoval(this);
            leaveWorkingState(WdfPowerDeviceD3Final, true);
            return completeIrp(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE:
            // A child still present (disabled, failed) keeps its device
            // object; one its bus reported missing goes with the list's next
            // look once nothing is attached to it.
            if (stage_ != Stage::Removed) remove();
            // reportedMissing_ is set only by markReportedMissing; without it removedAsChild_
            // stays false, deletable() stays false and the device object stays.
            if (reportedMissing_) removedAsChild_ = true;
            return completeIrp(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES answer = stack->Parameters.DeviceCapabilities.Capabilities;
            if (answer == nullptr) return completeIrp(irp, STATUS_INVALID_PARAMETER);
            // Set before answerPdoCapabilities, which runs applyPnpCapabilities after these
            // writes.
            answer->RawDeviceOK = settings.raw ? 1 : 0;
            answer->UniqueID = 0;
            answerPdoCapabilities(*answer);
            return completeIrp(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_ID:
            switch (stack->Parameters.QueryId.IdType) {
                case BusQueryDeviceID: return answerString(settings.deviceId);
                case BusQueryInstanceID: return answerString(settings.instanceId);
                case BusQueryHardwareIDs:
                    // An empty list breaks out to the pass-through completion instead of answering
                    // an empty string.
                    if (settings.hardwareIds.empty()) break;
                    return answerString(core::buildMultiSz(settings.hardwareIds));
                case BusQueryCompatibleIDs:
                    if (settings.compatibleIds.empty()) break;
                    return answerString(core::buildMultiSz(settings.compatibleIds));
                default: break;
            }
            // IDs with no answer (empty lists, other ID types) keep whatever the IRP already
            // carries.
            return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        case IRP_MN_QUERY_DEVICE_TEXT: {
            const PdoSettings::Text* chosen = nullptr;
            // The first pass takes an exact locale match; with no break, the last matching entry
            // wins.
            for (const auto& text : settings.texts) {
                if (text.locale == stack->Parameters.QueryDeviceText.LocaleId) chosen = &text;
            }
            // Then the first entry in the default locale; for example, with texts for locales 7
            // and 9, a query for 5 and a default of 9, the locale-9 entry is chosen.
            for (const auto& text : settings.texts) {
                if (chosen == nullptr && text.locale == settings.defaultLocale) chosen = &text;
            }
            // With no match at all, the first text added is used; no text at all passes the IRP
            // through.
            if (chosen == nullptr && !settings.texts.empty()) chosen = &settings.texts.front();
            if (chosen == nullptr) return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            // DeviceTextDescription takes the description, and every other text type takes the
            // location.
            const std::u16string& text = stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                                             ? chosen->description
                                             : chosen->location;
            // An empty text, such as a location the driver never gave, passes the IRP through.
            if (text.empty()) return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            return answerString(text);
        }
        case IRP_MN_QUERY_BUS_INFORMATION: {
            std::shared_ptr<PNP_BUS_INFORMATION> information;
            {
                // The parent's mutex is held only to copy the shared_ptr, so
                // setBusInformationForChildren on the parent may replace the record while this
                // copy is still read.
                std::lock_guard lk(settings.parent->capabilitiesMutex_);
                information = settings.parent->busInformationForChildren_;
            }
            if (information == nullptr) return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            auto* answer =
                static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kTag));
            if (answer == nullptr) return completeIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            *answer = *information;
            return completeIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
                return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            }
            auto* relations =
                static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, deviceRelationsSize(1), kTag));
            if (relations == nullptr) return completeIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            // The reference taken on fdo_ goes with the relations list handed back.
            ObReferenceObject(fdo_);
            relations->Count = 1;
            relations->Objects[0] = fdo_;
            return completeIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
        }
        case IRP_MN_QUERY_INTERFACE: {
            std::vector<ExportedInterface> exported;
            {
                // The list is copied so that answerQueryInterface runs without exportedMutex_
                // held.
                std::lock_guard lk(exportedMutex_);
                exported = exported_;
            }
            NTSTATUS status = irp->IoStatus.Status;
            // When answerQueryInterface takes the IRP, the status it sets is used; otherwise the
            // IRP passes through.
            if (answerQueryInterface(this, exported, irp, status)) return completeIrp(irp, status);
            return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        default:
            return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

void Device::addExportedInterface(ExportedInterface entry) {
    std::lock_guard lk(exportedMutex_);
    exported_.push_back(std::move(entry));
}

NTSTATUS Device::dispatchPdoPower(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only device set-power IRPs do work; query-power and system set-power IRPs succeed unchanged.
    if (stack->MinorFunction != IRP_MN_SET_POWER || stack->Parameters.Power.Type != DevicePowerState) {
        return completeIrp(irp, STATUS_SUCCESS);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (stack->Parameters.Power.State.DeviceState == PowerDeviceD0) {
        // D0 is entered again only when the device is out of D0 and its hardware is prepared, with
        // D3 given as the state it leaves.
        if (!inD0_ && hardwarePrepared_) {
            status = enterD0(WdfPowerDeviceD3);
            // Self-managed I/O restarts only if it had started and the driver set the callback;
            // the callback's status becomes the IRP's.
            if (NT_SUCCESS(status) && selfManagedIoStarted_ && init_.pnpPower.EvtDeviceSelfManagedIoRestart) {
                status = init_.pnpPower.EvtDeviceSelfManagedIoRestart(this);
            }
        }
    } else {
        leaveWorkingState(WdfPowerDeviceD3, false);
    }
    return completeIrp(irp, status);
}

}  // namespace wdf

NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID) {
    // Refuses an init without pdoSettings (not a child's) and text that fails validText; a later
    // call replaces the earlier ID.
    if (DeviceInit == nullptr || DeviceInit->pdoSettings == nullptr || !wdf::validText(DeviceID)) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceInit->pdoSettings->deviceId = wdf::textOf(DeviceID);
    return STATUS_SUCCESS;
}

NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID) {
    if (DeviceInit == nullptr || DeviceInit->pdoSettings == nullptr || !wdf::validText(InstanceID)) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceInit->pdoSettings->instanceId = wdf::textOf(InstanceID);
    return STATUS_SUCCESS;
}

NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID) {
    if (DeviceInit == nullptr || DeviceInit->pdoSettings == nullptr || !wdf::validText(HardwareID)) {
        return STATUS_INVALID_PARAMETER;
    }
    // IDs are appended in call order, duplicates included, and that order is the order of the
    // multi-string answer.
    DeviceInit->pdoSettings->hardwareIds.push_back(wdf::textOf(HardwareID));
    return STATUS_SUCCESS;
}

NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID) {
    if (DeviceInit == nullptr || DeviceInit->pdoSettings == nullptr || !wdf::validText(CompatibleID)) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceInit->pdoSettings->compatibleIds.push_back(wdf::textOf(CompatibleID));
    return STATUS_SUCCESS;
}

NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, ULONG LocaleId) {
    if (DeviceInit == nullptr || DeviceInit->pdoSettings == nullptr || !wdf::validText(DeviceDescription)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A child may have no location text.
    std::u16string location = DeviceLocation != nullptr && wdf::validText(DeviceLocation) ? wdf::textOf(DeviceLocation)
                                                                                          : std::u16string();
    DeviceInit->pdoSettings->texts.push_back({wdf::textOf(DeviceDescription), std::move(location), LocaleId});
    return STATUS_SUCCESS;
}

void WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, ULONG LocaleId) {
    // Returns no status; a null init or one that is not a child's is ignored.
    if (DeviceInit != nullptr && DeviceInit->pdoSettings != nullptr) DeviceInit->pdoSettings->defaultLocale = LocaleId;
}

WDFDEVICE WdfPdoGetParent(WDFDEVICE Device) {
    // Null for a null device or one that is not a PDO.
    return Device != nullptr && Device->isPdo() ? Device->init().pdoSettings->parent : nullptr;
}

void WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities) {
    if (Device != nullptr && PowerCapabilities != nullptr) Device->setPowerCapabilities(*PowerCapabilities);
}

void WdfDeviceSetBusInformationForChildren(WDFDEVICE Device, PPNP_BUS_INFORMATION BusInformation) {
    if (Device != nullptr && BusInformation != nullptr) Device->setBusInformationForChildren(*BusInformation);
}

PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE ParentDevice) {
    km::verifier::requirePassive("WdfPdoInitAllocate");
    // A child cannot allocate a static child of its own, and the allocation-fault setting can
    // refuse the init too.
    if (ParentDevice == nullptr || ParentDevice->isPdo()) return nullptr;
    if (wdf::frameworkAllocationRefused(wdf::kDeviceInitAllocationTag)) return nullptr;
    auto* init = new wdf::DeviceInit;
    init->driver = ParentDevice->driver();
    // The new init is marked as a child's through pdoSettings, whose parent is the device passed
    // in, and as a static child's through allocatedForStaticChild.
    init->pdoSettings = std::make_shared<wdf::PdoSettings>();
    init->pdoSettings->parent = ParentDevice;
    init->allocatedForStaticChild = true;
    init->deviceType = FILE_DEVICE_UNKNOWN;
    return init;
}

NTSTATUS WdfPdoInitAssignRawDevice(PWDFDEVICE_INIT DeviceInit, const GUID* DeviceClassGuid) {
    // Unlike the ID calls, childInit also refuses an init already consumed by WdfDeviceCreate.
    if (!wdf::childInit(DeviceInit) || DeviceClassGuid == nullptr) return STATUS_INVALID_PARAMETER;
    DeviceInit->pdoSettings->raw = true;
    DeviceInit->pdoSettings->rawClass = *DeviceClassGuid;
    return STATUS_SUCCESS;
}

void WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit) {
    if (wdf::childInit(DeviceInit)) DeviceInit->pdoSettings->forwardToParent = true;
}

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString) {
    if (DeviceInit == nullptr || DeviceInit->consumed) return STATUS_INVALID_PARAMETER;
    // A null string clears any SDDL set before.
    DeviceInit->sddl = SDDLString != nullptr ? wdf::textOf(SDDLString) : std::u16string();
    return STATUS_SUCCESS;
}

NTSTATUS WdfFdoAddStaticChild(WDFDEVICE Fdo, WDFDEVICE Child) {
    if (Fdo == nullptr) return STATUS_INVALID_PARAMETER;
    // Only a null Fdo is refused here; the Child is checked by addStaticChild.
    return Fdo->addStaticChild(Child);
}

void WdfDeviceSetDeviceState(WDFDEVICE, PWDF_DEVICE_STATE) {
    // The device list of the stand-in shows every device; nothing to keep.
}

NTSTATUS WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST Request, WDFQUEUE ParentDeviceQueue,
                                                PWDF_REQUEST_FORWARD_OPTIONS) {
    if (Request == nullptr || ParentDeviceQueue == nullptr) return STATUS_INVALID_PARAMETER;
    wdf::Device* child = Request->device();
    // The request's device must be a child whose init allowed forwarding, and the queue must
    // belong to that child's parent.
    if (!child->isPdo() || !child->mayForwardToParent()) return STATUS_INVALID_DEVICE_REQUEST;
    if (ParentDeviceQueue->device() != child->parentDevice()) return STATUS_INVALID_DEVICE_REQUEST;
    // ForwardOptions is not read; forwarding is the ordinary queue forward.
    return WdfRequestForwardToIoQueue(Request, ParentDeviceQueue);
}
