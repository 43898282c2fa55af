// The preparation: the steps in their fixed order, each failure recorded
// by a step code that the final event reports. The preparation never fails
// towards the framework; a failed one leaves the prepared flag clear and
// registers no interface.
#include <cstring>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/dfuse/segments.h"
#include "PelDFUDevice_VST/identification/device_caps2_fill.h"
#include "PelDFUDevice_VST/identification/product_identification.h"
#include "PelDFUDevice_VST/lifecycle/dfu_driver.h"
#include "PelDFUDevice_VST/operations/device_operations.h"
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"
#include "driverutils/descriptor_walker.h"
#include "driverutils/device_context.h"
#include "driverutils/device_interface.h"
#include "driverutils/instance_string.h"
#include "driverutils/kernel_mutex_hold.h"
#include "driverutils/options.h"
#include "driverutils/registry.h"
#include "driverutils/serial_string.h"
#include "driverutils/usb_descriptors.h"
#include "driverutils/usb_topology.h"
#include "driverutils/usbdi_interface.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/usb_device.h"
#include "platform/wdf/usb_interface.h"

namespace peldfu {
namespace {

// Pool tag for the configuration descriptor memory.
constexpr ULONG kConfigurationTag = MakeTag("sd5f");
// English (United States) language ID for the string descriptor requests.
constexpr USHORT kEnglish = 0x0409;
// Bytes in each name buffer; readString clears this many bytes and then terminates at unit
// kNameUnits - 1.
constexpr ULONG kStringBytes = kNameUnits * sizeof(WCHAR);
// The DFU interface is found by this class and subclass, and its functional descriptor by this
// type.
constexpr UCHAR kDfuClass = 0xFE;
constexpr UCHAR kDfuSubClass = 0x01;
constexpr UCHAR kDfuFunctionalType = 0x21;
// The device qualifier descriptor type; its full length is 10 bytes, and a read counts only when
// all 10 arrive.
constexpr UCHAR kQualifierType = 6;
constexpr ULONG kQualifierBytes = 10;
constexpr ULONG kQualifierTimeoutMs = 500;
// Compared position by position with the bootloader's supported-commands reply in
// readSupportedCommands.
constexpr UCHAR kExpectedCommands[kSupportedCommandBytes] = {kDfuSeGet, kDfuSeSetAddressPointer, kDfuSeErase,
                                                             kDfuSeReadUnprotect};

enum PrepareStep : ULONG {
    kPrepStepDescriptors = 1,
    kPrepStepUsbdi = 4,
    kPrepStepInstanceString = 5,
    kPrepStepCapabilityRecord = 6,
    kPrepStepNotDfuProduct = 7,
    kPrepStepNoDfuInterface = 8,
    kPrepStepNoFunctionalDescriptor = 9,
    kPrepStepNoFlashSegment = 10,
};

// Drops the configuration descriptor of an earlier preparation and what
// points into it.
void forgetConfiguration(PFDO_DATA data, PUTILS_DEVICE_CONTEXT utils) {
    utils->configurationDescriptor = nullptr;
    utils->configurationDescriptorBytes = 0;
    utils->dfuInterfaceDescriptor = nullptr;
    utils->dfuFunctionalDescriptor = nullptr;
    data->dfuInterface = nullptr;
    if (data->configurationMemory != nullptr) {
        WdfObjectDelete(data->configurationMemory);
        data->configurationMemory = nullptr;
    }
}

NTSTATUS readAndSelectDescriptors(WDFDEVICE device, PFDO_DATA data, PUTILS_DEVICE_CONTEXT utils) {
    NTSTATUS status;
    // The USB target is created once and reused by later preparations.
    if (data->usbDevice == nullptr) {
        status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &data->usbDevice);
        if (!NT_SUCCESS(status)) {
            data->usbDevice = nullptr;
            return status;
        }
    }
    // The descriptor is copied into FDO_DATA; utils points at that copy, not at framework memory.
    WdfUsbTargetDeviceGetDeviceDescriptor(data->usbDevice, &data->deviceDescriptor);
    utils->deviceDescriptor = &data->deviceDescriptor;
    utils->deviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);

    forgetConfiguration(data, utils);
    USHORT size = 0;
    // The size query passes no buffer and expects STATUS_BUFFER_TOO_SMALL; success here means no
    // size was learnt.
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(data->usbDevice, nullptr, &size);
    if (status != STATUS_BUFFER_TOO_SMALL) return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status;
    if (size == 0) return STATUS_INVALID_DEVICE_STATE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parented to the device, so the memory goes with the device if forgetConfiguration never
    // deletes it.
    attributes.ParentObject = device;
    PVOID buffer = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, kConfigurationTag, size, &data->configurationMemory, &buffer);
    if (!NT_SUCCESS(status)) {
        data->configurationMemory = nullptr;
        return status;
    }
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(data->usbDevice, buffer, &size);
    if (!NT_SUCCESS(status)) return status;
    utils->configurationDescriptor = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer);
    utils->configurationDescriptorBytes = size;

    // One interface uses the single-interface selection. Otherwise every interface is selected at
    // alternate setting 0.
    const UCHAR interfaces = utils->configurationDescriptor->bNumInterfaces;
    if (WdfUsbTargetDeviceGetIoTarget(data->usbDevice) == nullptr || interfaces == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    if (interfaces == 1) {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    } else {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
    }
    status = WdfUsbTargetDeviceSelectConfig(data->usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) return status;
    // dfuInterfaceHandle walks this many framework interfaces.
    data->interfaceCount = WdfUsbTargetDeviceGetNumInterfaces(data->usbDevice);
    return STATUS_SUCCESS;
}

// The buffer is zeroed first, so a failed read leaves an empty string. The last unit is forced to
// 0, so even a full buffer ends. A failure is only traced.
void readString(PFDO_DATA data, PUTILS_DEVICE_CONTEXT utils, UCHAR index, WCHAR* buffer) {
    std::memset(buffer, 0, kStringBytes);
    NTSTATUS status = driverutils::kx7utils_GetStringDescString(&data->deviceDescriptor, index, kEnglish,
                                                       utils->ownDeviceObject, utils->lowerDeviceObject, buffer,
                                                       kStringBytes);
    buffer[kNameUnits - 1] = 0;
    if (!NT_SUCCESS(status)) {
        DFU_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceLifecycle, "string {} not read: 0x{:08X}", index,
                  static_cast<ULONG>(status));
    }
}

// The flag is cleared first, so an earlier result does not survive. A device reporting bcdUSB
// 0x0110 skips the read, since only USB 2.0 devices have a qualifier.
void readDeviceQualifier(WDFDEVICE device, PFDO_DATA data) {
    data->deviceQualifierRead = FALSE;
    if (data->deviceDescriptor.bcdUSB < 0x0200) return;
    UCHAR qualifier[kQualifierBytes] = {};
    ULONG returned = 0;
    NTSTATUS status = driverutils::GetUSBDescriptor(device, kQualifierType, 0, 0, qualifier, sizeof(qualifier),
                                                    &returned, kQualifierTimeoutMs, nullptr);
    data->deviceQualifierRead = NT_SUCCESS(status) && returned == kQualifierBytes;
}

// The interface the DFU descriptor belongs to, as the framework knows it.
WDFUSBINTERFACE dfuInterfaceHandle(PFDO_DATA data, const USB_INTERFACE_DESCRIPTOR* descriptor) {
    // Matches on the interface number, not on the position in the framework's list.
    for (UCHAR i = 0; i < data->interfaceCount; ++i) {
        WDFUSBINTERFACE candidate = WdfUsbTargetDeviceGetInterface(data->usbDevice, i);
        if (candidate != nullptr && WdfUsbInterfaceGetInterfaceNumber(candidate) == descriptor->bInterfaceNumber) {
            return candidate;
        }
    }
    return nullptr;
}

// The read holds the device-operation mutex, so no other operation interleaves with it. On failure
// the bootloader is set idle and the four flags keep their earlier values. Each flag becomes true
// only when its reply byte equals the expected command at that position.
void readSupportedCommands(WDFDEVICE device, PFDO_DATA data) {
    NTSTATUS status;
    {
        driverutils::KernelMutexHold hold(&data->deviceOperationMutex);
        status = ST32DfuGetBootloaderCommandsSupported(device, data->supportedCommands, kSupportedCommandBytes);
    }
    if (!NT_SUCCESS(status)) {
        (void)DfuOperationSetIdle(device);
        return;
    }
    data->getSupported = data->supportedCommands[0] == kExpectedCommands[0];
    data->setAddressPointerSupported = data->supportedCommands[1] == kExpectedCommands[1];
    data->eraseSupported = data->supportedCommands[2] == kExpectedCommands[2];
    data->readUnprotectSupported = data->supportedCommands[3] == kExpectedCommands[3];
}

// Steps 2 to 15; returns the step code (0 when all ran) with *status.
ULONG prepareSteps(WDFDEVICE device, PFDO_DATA data, PUTILS_DEVICE_CONTEXT utils, NTSTATUS* status) {
    *status = readAndSelectDescriptors(device, data, utils);
    if (!NT_SUCCESS(*status)) return kPrepStepDescriptors;

    // A missing or zero value keeps the iteration count already in data.
    ULONG busyWaits = 0;
    if (NT_SUCCESS(driverutils::ReadRegGlobalParameterDword(device, u"NumDfuBootIterBusyWaits", &busyWaits)) &&
        busyWaits != 0) {
        data->busyWaitIterations = busyWaits;
    }

    readString(data, utils, data->deviceDescriptor.iProduct, data->deviceProductString);
    readString(data, utils, data->deviceDescriptor.iManufacturer, data->deviceManufacturerString);
    readString(data, utils, data->deviceDescriptor.iSerialNumber, data->serialString);
    // The identity's names start as the device's own strings.
    std::memcpy(data->identity.productName, data->deviceProductString, kStringBytes);
    std::memcpy(data->identity.manufacturerName, data->deviceManufacturerString, kStringBytes);
    // An iSerialNumber of 0 means the device has no serial string, so the serial is 0.
    data->stringSerial = data->deviceDescriptor.iSerialNumber == 0
                             ? 0
                             : driverutils::SerialFromSerialString(std::u16string_view(data->serialString));

    readDeviceQualifier(device, data);

    *status = driverutils::ObtainAndReferenceHCDirectCallInterface(device);
    if (!NT_SUCCESS(*status)) return kPrepStepUsbdi;
    data->highSpeed = utils->usbdiInterface.IsDeviceHighSpeed != nullptr &&
                      utils->usbdiInterface.IsDeviceHighSpeed(utils->usbdiInterface.BusContext);

    // The instance string from an earlier preparation is freed before the new query; a null result
    // fails step 5.
    if (data->instanceString != nullptr) driverutils::FreeInstanceString(data->instanceString);
    data->instanceString = driverutils::QueryInstanceString(device, WdfDeviceWdmGetPhysicalDevice(device),
                                                            &data->instanceStringBytes);
    if (data->instanceString == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return kPrepStepInstanceString;
    }

    // dfuProduct was set at add only for the bootloader.
    if (!data->dfuProduct) {
        *status = STATUS_INVALID_DEVICE_STATE;
        return kPrepStepNotDfuProduct;
    }
    *status = kdjutils_GetDeviceCaps2(device, &data->deviceDescriptor, data->identity.productCode,
                                      data->instanceString, &data->caps);
    if (!NT_SUCCESS(*status)) return kPrepStepCapabilityRecord;
    // The serial taken from the string descriptor replaces the one in the capability record before
    // the record is marked complete.
    data->caps.serialNumber = data->stringSerial;
    SetDfuFlag(&data->capsComplete, true);

    // Any interface number, alternate setting and protocol is accepted; only class and subclass
    // must match. The functional descriptor is then searched from that interface descriptor.
    utils->dfuInterfaceDescriptor = driverutils::FindInterfaceDescriptor(
        device, nullptr, driverutils::kAnyValue, driverutils::kAnyValue, kDfuClass, kDfuSubClass, driverutils::kAnyValue);
    if (utils->dfuInterfaceDescriptor == nullptr) return kPrepStepNoDfuInterface;
    utils->dfuFunctionalDescriptor = driverutils::FindDescriptor(device, utils->dfuInterfaceDescriptor, kDfuFunctionalType);
    if (utils->dfuFunctionalDescriptor == nullptr) return kPrepStepNoFunctionalDescriptor;
    // With no matching framework interface the handle stays null and configuredSetting keeps its
    // value.
    data->dfuInterface = dfuInterfaceHandle(data, utils->dfuInterfaceDescriptor);
    if (data->dfuInterface != nullptr) {
        data->configuredSetting = WdfUsbInterfaceGetConfiguredSettingIndex(data->dfuInterface);
    }

    // A failure here is only traced and does not stop the preparation.
    NTSTATUS topology = driverutils::GetUsbTopologyAddress(device, &utils->topologyAddress);
    if (!NT_SUCCESS(topology)) {
        DFU_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceLifecycle, "topology not read: 0x{:08X}",
                  static_cast<ULONG>(topology));
    }
    (void)DfuOperationSetIdle(device);
    // The bootloader is set idle first, so the command request starts from the idle state.
    readSupportedCommands(device, data);

    // Segments are numbered from 1 while the array starts at 0. A base of 0 means the segment is
    // absent: no flash stops the preparation, while a missing OTP or option-byte segment clears
    // its flag.
    for (ULONG segment = 1; segment <= kSegmentCount; ++segment) {
        data->segmentBase[segment - 1] = GetSegmentBaseAddress(device, segment);
    }
    if (data->segmentBase[kSegmentInternalFlash - 1] == 0) return kPrepStepNoFlashSegment;
    if (data->segmentBase[kSegmentOneTimeProgrammable - 1] == 0) data->caps.otpPresent = 0;
    if (data->segmentBase[kSegmentOptionBytes - 1] == 0) data->optionBytesValid = FALSE;

    // Read protection is prepared before the product is identified.
    DfuOperationPrepareReadProtection(device);

    *status = IdentifyDfuProduct(device);
    // Step 0 is returned whatever IdentifyDfuProduct gave, so a failed identification is reported
    // with code 0 and its status.
    return 0;
}

// Only slots marked as wanted are registered; a failure is traced and the remaining slots are
// still tried.
void registerInterfaces(WDFDEVICE device, PFDO_DATA data) {
    for (DFU_INTERFACE_SLOT& slot : data->interfaceSlot) {
        if (!slot.registerWanted) continue;
        NTSTATUS status = driverutils::RegisterAndEnableGUID(device, &slot.guid, &slot.symbolicLink, &slot.enabled);
        if (!NT_SUCCESS(status)) {
            DFU_TRACE(core::trace::TRACE_LEVEL_WARNING, kTraceLifecycle, "interface not registered: 0x{:08X}",
                      static_cast<ULONG>(status));
        }
    }
}

}  // namespace

// Returns success on every path, including a missing context, so the framework keeps the device
// started even when the preparation fails.
NTSTATUS PDFUDeviceEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    PFDO_DATA data = DfuDataOf(device);
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    if (data == nullptr || utils == nullptr) return STATUS_SUCCESS;
    // The flag stays clear until every step has succeeded.
    SetDfuFlag(&data->prepared, false);
    SetDfuFlag(&data->present, true);
    // Each preparation identifies the chip afresh, from the identity it had
    // at add.
    ResetDfuIdentity(data);
    // The capability record and the cached OTP and option-byte data are invalidated, so nothing
    // from an earlier preparation is reused.
    SetDfuFlag(&data->capsComplete, false);
    data->otpBlockValid = FALSE;
    data->optionBytesValid = FALSE;
    LogDfuEvent(device, driverutils::kEventInfoCode, "PrepHW: pcode:%u", data->identity.productCode);

    NTSTATUS status = STATUS_SUCCESS;
    const ULONG step = prepareSteps(device, data, utils, &status);
    if (!NT_SUCCESS(status)) {
        DFU_TRACE(core::trace::TRACE_LEVEL_ERROR, kTraceLifecycle, "preparation failed at step {}: 0x{:08X}", step,
                  static_cast<ULONG>(status));
        LogDfuEvent(device, driverutils::kEventErrorCode, "PrepHW: Code:%u status:0x%x", step, ULONG(status));
        // A failed preparation stops here: prepared stays clear and no interface is registered.
        return STATUS_SUCCESS;
    }
    (void)DfuOperationSetIdle(device);
    LogDfuEvent(device, driverutils::kEventInfoCode, "PrepHW: Code:%u status:0x%x", step, ULONG(status));
    // Set before the interfaces are enabled, so an open through a newly enabled interface already
    // finds the device prepared.
    SetDfuFlag(&data->prepared, true);
    registerInterfaces(device, data);
    return STATUS_SUCCESS;
}

}  // namespace peldfu
