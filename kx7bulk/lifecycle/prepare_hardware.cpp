// Prepare-hardware: the device's start, step by step, under the hardware
// mutex. Each step that can fail has its step code (device_lifecycle.h);
// the outcome goes to the event log either way. Release-hardware follows a
// failed start and undoes whatever part of it was done.
#include <cstring>

#include "driverutils/descriptor_walker.h"
#include "driverutils/device_caps2.h"
#include "driverutils/device_context.h"
#include "driverutils/device_interface.h"
#include "driverutils/registry.h"
#include "driverutils/usb_descriptors.h"
#include "driverutils/usb_topology.h"
#include "driverutils/usbdi_interface.h"
#include "driverutils/work_item.h"
#include "kx7bulk/module/bt_module.h"
#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/identity/device_caps.h"
#include "kx7bulk/commands/device_information.h"
#include "kx7bulk/identity/device_versions.h"
#include "kx7bulk/lifecycle/capability_views.h"
#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/lifecycle/device_queues.h"
#include "kx7bulk/lifecycle/hardware_mutex.h"
#include "kx7bulk/lifecycle/lifecycle_events.h"
#include "kx7bulk/lifecycle/lifecycle_seams.h"
#include "kx7bulk/identity/descriptor_serial.h"
#include "kx7bulk/device/statistics_persistence.h"
#include "kx7bulk/notifications/callback_objects.h"
#include "kx7bulk/notifications/companion_queries.h"
#include "kx7bulk/notifications/query_repeat_thread.h"
#include "kx7bulk/identity/product_identification.h"
#include "kx7bulk/identity/product_table.h"
#include "kx7bulk/reader/continuous_reader.h"
#include "kx7bulk/device/trace_flags.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/core/le.h"
#include "platform/core/trace.h"

namespace kx7bulk {

namespace {

// Limits the device-qualifier read; a device that does not answer in time is only marked as having
// no complete qualifier.
inline constexpr ULONG kQualifierTimeoutMs = 500;
// bcdUSB 0x0200 is USB 2.0 in BCD; only devices reporting 2.0 or later are asked for a qualifier
// descriptor.
inline constexpr USHORT kUsb20 = 0x0200;
// These are the USB DFU class values: interface class 0xFE with subclass 1, and functional
// descriptor type 0x21.
inline constexpr UCHAR kDfuInterfaceClass = 0xFE;
inline constexpr UCHAR kDfuInterfaceSubClass = 0x01;
inline constexpr UCHAR kDfuFunctionalDescriptorType = 0x21;
// The companion's own product once the DFU ROM loader answered.
inline constexpr ULONG kDfuCompanionApplicationId = 0xD0113A9C;
// The application product ID that DEVICE_CAPS2 reports once findCompanion has adopted
// kDfuCompanionApplicationId.
inline constexpr ULONG kDfuCompanionApplicationProduct = 0xD011;
// Product 18 firmware below this version gets the serial-mode workaround by default.
inline constexpr USHORT kSerialModeFirmware = 0x110;
inline constexpr ULONG kClassicUpperFlashEnd = 0x1FFFF;
// Product 6 with a bootloader version below this one has its flash cut back to
// kClassicUpperFlashEnd, with no upper region.
inline constexpr USHORT kUpperRegionBootloader = 8;

// Only these product codes queue the display module's detection, and only when a module was found
// at start.
bool isModuleProduct(ULONG code) { return code == 18 || code == 29 || code == 30; }

// Only for failures that the start carries on past; a failure that stops the start is logged by
// the prepare callback instead.
void trace(const char* what, NTSTATUS status) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTracePnp, "qzhbulk", "start: {} {:#x}", what, ULONG(status));
}

// The transport and the commands read the record through their views; a
// step that changes the record refreshes them.
void refreshViews(PFDO_DATA fdo) {
    fdo->capabilities = TransportCapabilitiesFromCaps(fdo->caps);
    fdo->commands = CommandCapabilitiesFromCaps(fdo->caps);
}

// The versions into the record: the device's own, and with extra
// processors those of the entries the record marks valid.
NTSTATUS readVersions(WDFDEVICE device, PFDO_DATA fdo) {
    EXTENDED_DEVICE_CAPS* ext = fdo->caps.extendedCaps;
    // The versions are cleared on every call, so the second read after settleBulkMode starts from
    // a clean record. The valid flags are set before the read, which receives them with the rest
    // of fdo->versions.
    fdo->versions = DEVICE_VERSIONS{};
    for (ULONG i = 0; ext != nullptr && i < kMcuEntries; ++i) {
        fdo->versions.mcu[i].bootloaderValid = ext->mcu[i].bootloaderVersionValid;
        fdo->versions.mcu[i].firmwareValid = ext->mcu[i].firmwareVersionValid;
    }
    const NTSTATUS status = kx7utils_GetDeviceVersions(device, &fdo->versions);
    // On failure the caps keep the versions they held before; only fdo->versions has been reset.
    if (!NT_SUCCESS(status)) return status;
    fdo->caps.bootloaderVersion = fdo->versions.bootloaderVersion;
    fdo->caps.firmwareVersion = fdo->versions.firmwareVersion;
    // Per-processor versions go back into the extended caps only while the record counts extra
    // processors. For code 23 in mode 1, settleBulkMode has zeroed that count, and the entries
    // stay zeroed.
    if (ext != nullptr && fdo->caps.extraMcuCount != 0) {
        for (ULONG i = 0; i < kMcuEntries; ++i) {
            ext->mcu[i].bootloaderVersion = fdo->versions.mcu[i].bootloaderVersion;
            ext->mcu[i].firmwareVersion = fdo->versions.mcu[i].firmwareVersion;
        }
    }
    return STATUS_SUCCESS;
}

void readStrings(PFDO_DATA fdo) {
    struct Wanted {
        UCHAR index;
        WCHAR* text;
    };
    const Wanted wanted[] = {{fdo->deviceDescriptor.iManufacturer, fdo->manufacturerString},
                             {fdo->deviceDescriptor.iProduct, fdo->productString},
                             {fdo->deviceDescriptor.iSerialNumber, fdo->serialString}};
    for (const Wanted& w : wanted) {
        // Each buffer is cleared using the size of serialString, which all three buffers must have
        // at least. A missing or failed string therefore reads as empty.
        std::memset(w.text, 0, sizeof fdo->serialString);
        if (w.index == 0) continue;  // the device has no such string
        const NTSTATUS status = driverutils::kx7utils_GetStringDescString(
            &fdo->deviceDescriptor, w.index, driverutils::kEnglishLanguageId, fdo->wdmDevice, fdo->lowerDevice,
            w.text, sizeof fdo->serialString);
        // A string that cannot be read is only traced, and the start goes on with that string
        // empty.
        if (!NT_SUCCESS(status)) trace("string descriptor", status);
    }
    // Taken after the loop, so an absent or unreadable serial string gives descriptorSerial 0.
    fdo->descriptorSerial = DescriptorSerialFromString(fdo->serialString);
}

void findCompanion(WDFDEVICE device, PFDO_DATA fdo) {
    const EXTENDED_DEVICE_CAPS* ext = fdo->caps.extendedCaps;
    // Packs the vendor ID into the low 16 bits and the product ID into the high 16: idVendor
    // 0x1234 with idProduct 0x5678 gives 0x56781234.
    fdo->companionId = ULONG(fdo->deviceDescriptor.idVendor) | (ULONG(fdo->deviceDescriptor.idProduct) << 16);
    if (ext != nullptr && ext->dfuRomCompanion) {
        ULONG ids = 0;
        const NTSTATUS status = QueryDFURomDeviceUsbVidPid(device, &ids);
        if (!NT_SUCCESS(status)) trace("DFU ROM companion query", status);
        // Only a query that succeeds and returns the expected IDs enables the second interface and
        // switches companionId; any other outcome keeps the descriptor-based value.
        if (NT_SUCCESS(status) && ids == kDfuRomCompanionId) {
            fdo->hasSecondInterface = TRUE;
            fdo->secondInterfaceGuid = kDfuRomCompanionInterfaceGuid;
            fdo->companionId = kDfuCompanionApplicationId;
        }
    } else if (fdo->productCode == 25) {
        fdo->companionId = kDfuCompanionApplicationId;
    }
}

NTSTATUS readHostControllerFacts(WDFDEVICE device, PFDO_DATA fdo, PUTILS_DEVICE_CONTEXT utils) {
    // Cleared first, so a device below USB 2.0 or a failed read reports no complete qualifier.
    fdo->qualifierReadComplete = FALSE;
    if (fdo->deviceDescriptor.bcdUSB >= kUsb20) {
        USB_DEVICE_QUALIFIER_DESCRIPTOR qualifier{};
        ULONG returned = 0;
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        const NTSTATUS status = driverutils::GetUSBDescriptor(device, USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 0,
                                                              &qualifier, sizeof qualifier, &returned,
                                                              kQualifierTimeoutMs, &usbd);
        // A short read counts as incomplete, and the read's status never fails the start.
        fdo->qualifierReadComplete = NT_SUCCESS(status) && returned == sizeof qualifier ? TRUE : FALSE;
    }
    // This is the only failure in this step that stops the start. The usbdi interface used next is
    // taken from the utilities context after this call.
    const NTSTATUS status = driverutils::ObtainAndReferenceHCDirectCallInterface(device);
    if (!NT_SUCCESS(status)) return status;
    const USB_BUS_INTERFACE_USBDI_V1& usbdi = utils->usbdiInterface;
    // A missing IsDeviceHighSpeed routine counts as not high speed.
    fdo->highSpeed = usbdi.IsDeviceHighSpeed != nullptr && usbdi.IsDeviceHighSpeed(usbdi.BusContext) ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

void locateDfuInterface(WDFDEVICE device, PUTILS_DEVICE_CONTEXT utils) {
    utils->dfuInterfaceDescriptor = driverutils::FindInterfaceDescriptor(
        device, nullptr, driverutils::kAnyValue, driverutils::kAnyValue, kDfuInterfaceClass, kDfuInterfaceSubClass,
        driverutils::kAnyValue);
    // The functional descriptor is searched only below a DFU interface that was found; both
    // pointers stay null on a device without one.
    utils->dfuFunctionalDescriptor =
        utils->dfuInterfaceDescriptor != nullptr
            ? driverutils::FindDescriptor(device, utils->dfuInterfaceDescriptor, kDfuFunctionalDescriptorType)
            : nullptr;
}

NTSTATUS configureAndStartReader(WDFDEVICE device, PFDO_DATA fdo, ULONG* step) {
    // Each start zeroes the statistics and derives the reader configuration from the current caps.
    // The power callbacks test that configuration before they start or stop the reader.
    ResetStatistics(&fdo->statisticsLock, &fdo->statistics);
    ResetSectorStatistics(fdo);
    fdo->readerConfiguration = ReaderConfigurationFromCaps(fdo->caps);
    *step = kPrepareStepReaderRearm;
    // Before each reader call, step is set to that call's code, so a failure reports the exact
    // reader stage where it stopped.
    NTSTATUS status = RearmContinuousReader(device);
    if (!NT_SUCCESS(status)) return status;
    *step = kPrepareStepReaderConfig;
    // The read-complete hook depends on the product code; a failure of the bulk pipe readers is
    // reported to EvtUsbBulkPipeReadersFailed.
    status = ConfigContReaderForBulkDevice(device, ReadCompleteHookFor(fdo->productCode),
                                           &EvtUsbBulkPipeReadersFailed);
    if (!NT_SUCCESS(status)) return status;
    *step = kPrepareStepReaderStart;
    return StartContinuousReader(device, true);
}

void unlockIfNeeded(WDFDEVICE device) {
    // The unlock request is sent only while no unlock code has been received. The start calls this
    // twice, once before and once after the bootloader step.
    if (!DidReceiveDeviceUnlockCode(device)) SendDeviceUnlockRequest(device);
}

// The bulk mode as the device has it; a product that switches it at start
// is put back to mode 0. Code 23 in mode 1 hides its extra processors.
void settleBulkMode(WDFDEVICE device, PFDO_DATA fdo) {
    ULONG mode = 0;
    // A failed mode query clears bulkModeSupported in the caps, and the start continues.
    const NTSTATUS status = GetBulkMode(device, TRUE, &mode);
    if (!NT_SUCCESS(status)) {
        trace("bulk mode query", status);
        fdo->caps.bulkModeSupported = 0;
    } else {
        // Only mode 1 is reset. The local mode is not read again, so the product-23 check below
        // still sees 1 even after a reset was sent.
        if (fdo->caps.resetBulkModeAtStart && mode == 1) {
            const NTSTATUS reset = SetBulkMode(device, 0);
            if (!NT_SUCCESS(reset)) trace("bulk mode reset", reset);
        }
        if (fdo->productCode == 23 && mode == 1) {
            // A zero extraMcuCount makes the following readVersions skip copying processor
            // versions back into the extended caps.
            fdo->caps.extraMcuCount = 0;
            if (fdo->caps.extendedCaps != nullptr)
                std::memset(fdo->caps.extendedCaps->mcu, 0, sizeof fdo->caps.extendedCaps->mcu);
        }
    }
    // Runs on every path, so the views follow the changes made to bulkModeSupported and
    // extraMcuCount.
    refreshViews(fdo);
}

// DEVICE_CAPS2 and the manufacturing-serial query; false when the query
// should be repeated once the device has started.
NTSTATUS fillDeviceCaps2(WDFDEVICE device, PFDO_DATA fdo, PUTILS_DEVICE_CONTEXT utils, bool* repeatQuery) {
    // A failure here fails the start, while a failure of the topology address below is only
    // traced.
    NTSTATUS status = qzutils_GetDeviceCaps2(device, &fdo->deviceDescriptor, fdo->productCode, fdo->instanceString,
                                             &fdo->deviceCaps2);
    if (!NT_SUCCESS(status)) return status;
    // All ones marks the manufacturing serial as not known yet.
    fdo->manufacturingSerial = ~ULONG64(0);
    const NTSTATUS topology = driverutils::GetUsbTopologyAddress(device, &utils->topologyAddress);
    if (!NT_SUCCESS(topology)) trace("topology address", topology);
    const EXTENDED_DEVICE_CAPS* ext = fdo->caps.extendedCaps;
    bool ask = false;
    if (ext != nullptr && ext->dfuRomCompanion) {
        // DEVICE_CAPS2 reports the application product and index 1 only when findCompanion adopted
        // the application ID.
        if (fdo->companionId == kDfuCompanionApplicationId) {
            fdo->deviceCaps2.appProductId = kDfuCompanionApplicationProduct;
            fdo->deviceCaps2.productIndex.value = 1;
        }
        ask = true;
    } else if (fdo->productCode == 25) {
        fdo->deviceCaps2.productIndex.value = 1;
        ask = true;
    }
    *repeatQuery = ask && !AskCompanionForManufacturingSerial(device);
    return STATUS_SUCCESS;
}

void displayModuleDetection(WDFWORKITEM workItem) {
    RunDisplayModuleDetection(UtilsGetWorkItemContext(workItem)->device);
    // The work item deletes itself once detection returns, so each queued start runs detection
    // once.
    WdfObjectDelete(workItem);
}

// The start up to its end; *step says where a failure stopped.
NTSTATUS startDevice(WDFDEVICE device, PFDO_DATA fdo, ULONG* step, bool* repeatQuery) {
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    *step = kPrepareStepDescriptors;
    NTSTATUS status = ReadAndSelectDescriptors(device);
    if (!NT_SUCCESS(status)) return status;
    // Reachable is set as soon as the descriptors are read and selected, before any later step
    // sends requests to the device.
    SetFdoFlags(fdo, FDO_FLAG_DEVICE_REACHABLE);

    readStrings(fdo);

    const ULONG fromDescriptor = kx7utils_GetProductCodeBasedOnDeviceDescriptor(&fdo->deviceDescriptor);
    // The product code chosen at add must match the one the descriptor yields. For example, a
    // device added as 18 whose descriptor gives 29 logs both codes with its IDs and fails at
    // kPrepareStepProductMismatch.
    if (fromDescriptor != fdo->productCode) {
        LogProductIdMismatch(fdo->wdmDevice, fdo->productCode, fromDescriptor, fdo->deviceDescriptor.idVendor,
                             fdo->deviceDescriptor.idProduct);
        *step = kPrepareStepProductMismatch;
        return STATUS_INVALID_DEVICE_STATE;
    }

    *step = kPrepareStepCapabilities;
    status = kx7utils_GetBasicDeviceCaps(device, &fdo->deviceDescriptor, fdo->productCode, fdo->instanceString,
                                         fdo->bulkInMaxPacket, fdo->bulkOutMaxPacket, &fdo->caps);
    if (!NT_SUCCESS(status)) return status;
    // The views are refreshed right after the caps are read, so every later step sees the new
    // caps.
    refreshViews(fdo);

    BOOLEAN module = FALSE;
    (void)DoesDeviceHaveBTModuleAttached(device, &module);
    fdo->caps.btDisplayModule = module;
    if (!module && fdo->caps.btModuleCaps != nullptr) fdo->caps.btModuleCaps->moduleServiceEnabled = 0;

    findCompanion(device, fdo);

    *step = kPrepareStepNotifications;
    status = OpenCompanionNotifications(device);
    if (!NT_SUCCESS(status)) return status;

    // Idle power-down is for products without the continuous reader, and
    // every product this driver serves has one.

    *step = kPrepareStepUsbdiOrBulkIn;
    status = readHostControllerFacts(device, fdo, utils);
    if (!NT_SUCCESS(status)) return status;

    locateDfuInterface(device, utils);

    // A missing bulk-in pipe reports kPrepareStepUsbdiOrBulkIn, which is still set from the
    // host-controller step. A missing bulk-out pipe reports kPrepareStepBulkOut.
    if (fdo->caps.needsBulkIn && fdo->bulkInPipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
    *step = kPrepareStepBulkOut;
    if (fdo->caps.needsBulkOut && fdo->bulkOutPipe == nullptr) return STATUS_INVALID_DEVICE_STATE;

    if (fdo->caps.continuousReader) {
        status = configureAndStartReader(device, fdo, step);
        if (!NT_SUCCESS(status)) return status;
    }

    unlockIfNeeded(device);

    // Without bulk mode the versions are read here. With bulk mode they are read after
    // settleBulkMode, because code 23 in mode 1 changes how many processors count.
    if (!fdo->caps.bulkModeSupported) {
        *step = kPrepareStepVersions;
        status = readVersions(device, fdo);
        if (!NT_SUCCESS(status)) return status;
    }

    // Sets its own step codes through step.
    status = ReadStartSerialNumber(device, step);
    if (!NT_SUCCESS(status)) return status;

    // Cleared first, so an absent registry value leaves persisted statistics off.
    fdo->loadAndStoreStats = 0;
    (void)driverutils::ReadRegGlobalParameterDword(device, u"LoadAndStoreStatsFromRegistry", &fdo->loadAndStoreStats);
    if (fdo->loadAndStoreStats != 0) LoadStatisticsFromRegistry(device);

    // Entering the bootloader comes after the statistics load and before the second unlock check.
    if (fdo->caps.bootloaderAtStart) {
        *step = kPrepareStepBootloader;
        status = EnterBootloader(device);
        if (!NT_SUCCESS(status)) return status;
    }

    unlockIfNeeded(device);

    if (fdo->caps.bulkModeSupported) {
        settleBulkMode(device, fdo);
        *step = kPrepareStepVersionsAfterMode;
        status = readVersions(device, fdo);
        if (!NT_SUCCESS(status)) return status;
    }

    if (fdo->productCode == 18) {
        // For example, product 18 with firmware 0x10F defaults to workaround 1. The registry value
        // read next then overrides that default whenever the read fills it.
        if (fdo->caps.firmwareVersion < kSerialModeFirmware) fdo->parameters.serialModeWorkaround = 1;
        (void)driverutils::ReadRegGlobalParameterDword(device, u"SerialModeWorkaround",
                                                       &fdo->parameters.serialModeWorkaround);
    }

    // DEVICE_CAPS2 is filled only for a device marked for it, and only then can repeatQuery become
    // true.
    if (fdo->deviceCaps2Marked) {
        *step = kPrepareStepDeviceCaps2;
        status = fillDeviceCaps2(device, fdo, utils, repeatQuery);
        if (!NT_SUCCESS(status)) return status;
    }

    // For example, product 6 with bootloader version 7 ends its flash at 0x1FFFF with no upper
    // region, while version 8 or later keeps what its caps reported.
    if (fdo->productCode == 6 && fdo->caps.bootloaderVersion < kUpperRegionBootloader) {
        fdo->caps.flashEndAddress = kClassicUpperFlashEnd;
        if (fdo->caps.extendedCaps != nullptr) {
            fdo->caps.extendedCaps->upperRegionPresent = 0;
            fdo->caps.extendedCaps->upperRegionPages = 0;
        }
        refreshViews(fdo);
    }

    // Sector storage starts last; its failure reports kPrepareStepSectorStorage, and release stops
    // the thread through StopSectorStorage.
    if (fdo->caps.extendedCaps != nullptr && fdo->caps.extendedCaps->bulkFsService) {
        *step = kPrepareStepSectorStorage;
        status = StartSectorStorage(device);
        if (!NT_SUCCESS(status)) return status;
    }
    *step = 0;
    return STATUS_SUCCESS;
}

// What a successful start ends with.
void finishStart(WDFDEVICE device, PFDO_DATA fdo, bool repeatQuery) {
    // A failure of the second interface is only traced, and the start still succeeds.
    if (fdo->hasSecondInterface) {
        const NTSTATUS status = driverutils::RegisterAndEnableGUID(device, &fdo->secondInterfaceGuid,
                                                                   &fdo->secondInterfaceLink,
                                                                   &fdo->secondInterfaceEnabled);
        if (!NT_SUCCESS(status)) trace("second interface", status);
    }
    LogStepResult(fdo->wdmDevice, kEventStartSucceeded, 0, STATUS_SUCCESS);
    // The module products with a module found at start get detection on a work item, outside this
    // callback; a failure to queue it is only traced.
    if (isModuleProduct(fdo->productCode) && fdo->caps.btDisplayModule) {
        const NTSTATUS status = driverutils::qzutilskmdf_QueueWorkItem(device, &displayModuleDetection, nullptr, nullptr);
        if (!NT_SUCCESS(status)) trace("module detection work item", status);
    }
    // Queues a release or a failed suspend purged serve again.
    RestartDeviceIoQueues(fdo);
    // The prepared flag and I/O acceptance are set only after the queues restart, so file creates,
    // which check this flag under the same mutex, succeed only for a fully started device.
    SetFdoFlags(fdo, FDO_FLAG_HARDWARE_PREPARED);
    SetIoAccepted(fdo, true);
    // A thread that cannot start is only traced: the serial stays all ones.
    if (repeatQuery) (void)CreateStmDfuQueryRepeatThread(device);
}

}  // namespace

NTSTATUS KX7BulkDeviceEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    PFDO_DATA fdo = FdoGetData(device);
    // The whole start holds the hardware mutex, so file creation and release wait until the start
    // has finished.
    HardwareMutexHold hold(fdo);
    // The flush request records that the framework flushed the device on its
    // way out; nothing acts on it, and a new start begins without one.
    ClearFdoFlags(fdo, FDO_FLAG_DEVICE_REACHABLE | FDO_FLAG_HARDWARE_PREPARED | FDO_FLAG_FLUSH_REQUESTED);
    // I/O stays refused until finishStart accepts it; a failed start leaves it refused with all
    // three flags clear.
    SetIoAccepted(fdo, false);

    ULONG step = 0;
    bool repeatQuery = false;
    // step is set before each step that can fail and is reset to 0 on success, so a failure
    // reports where it stopped.
    const NTSTATUS status = startDevice(device, fdo, &step, &repeatQuery);
    if (!NT_SUCCESS(status)) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, kTracePnp, "qzhbulk", "start failed at step {}: {:#x}", step,
                   ULONG(status));
        // The failure entry carries the step code and the status, for example kPrepareStepBulkOut
        // with STATUS_INVALID_DEVICE_STATE.
        LogStepResult(fdo->wdmDevice, kEventStartFailed, step, status);
        return status;
    }
    finishStart(device, fdo, repeatQuery);
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
