// Hardware preparation: the USB target and descriptors, the strings and the
// serial number, the instance string, the product's refinement, the
// capability record and the per-product identification step, the USB
// topology. It always reports success to the framework so that the HID
// stack starts; what went wrong only keeps the prepared flag at 0.
#include <cstring>

#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "PelHidUsbDeviceLower/identification/identification_reads.h"
#include "PelHidUsbDeviceLower/identification/wheel_type.h"
#include "PelHidUsbDeviceLower/identity/product_table.h"
#include "PelHidUsbDeviceLower/lifecycle/filter_lifecycle.h"
#include "driverutils/device_caps2.h"
#include "driverutils/device_context.h"
#include "driverutils/instance_string.h"
#include "driverutils/serial_string.h"
#include "driverutils/usb_descriptors.h"
#include "driverutils/usb_topology.h"
#include "platform/core/trace.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"
#include "platform/wdf/memory.h"

namespace pelhid {

namespace {

// The qualifier is the standard USB device-qualifier descriptor, type 6, 10 bytes long; the
// timeouts are in milliseconds.
constexpr ULONG kQualifierTimeoutMs = 500;
constexpr UCHAR kDeviceQualifierType = 6;
constexpr ULONG kDeviceQualifierBytes = 10;
// Attempt count and timeout handed to GetDeviceSupportedExFFBWheel during refinement.
constexpr ULONG kWheelTypeAttempts = 10;
constexpr ULONG kWheelTypeTimeoutMs = 500;
constexpr ULONG kFeatureBufferTag = MakeTag("PHfb");
constexpr ULONG kConfigurationTag = MakeTag("PHcf");

void traceStep(std::string_view what, NTSTATUS status) {
    // Failed steps are traced at error level and successful ones at information level, so one
    // helper serves both.
    FSIM_TRACE(NT_SUCCESS(status) ? core::trace::TRACE_LEVEL_INFORMATION : core::trace::TRACE_LEVEL_ERROR, kTracePnp,
               kTraceComponent, "prepare: {}: {:#x}", what, ULONG(status));
}

// The USB target, interface 0, the device and configuration descriptors.
NTSTATUS prepareUsbTarget(PDEVICE_EXTENSION extension) {
    WDFDEVICE device = extension->device;
    // The USB target and interface 0 are created once per device and reused when the hardware is
    // prepared again.
    if (extension->usbDevice == nullptr) {
        NTSTATUS status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &extension->usbDevice);
        if (!NT_SUCCESS(status)) {
            // Reset to null so that a later preparation tries the creation again.
            extension->usbDevice = nullptr;
            return status;
        }
        extension->interface0 = WdfUsbTargetDeviceGetInterface(extension->usbDevice, 0);
    }
    // Without a lower I/O target the preparation stops here, leaving prepared at 0.
    if (extension->ioTarget == nullptr) return STATUS_INVALID_DEVICE_STATE;

    WdfUsbTargetDeviceGetDeviceDescriptor(extension->usbDevice, &extension->deviceDescriptor);
    extension->deviceDescriptorRead = TRUE;
    if (PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device)) {
        utils->deviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);
    }

    USHORT size = 0;
    // The first call passes no buffer and only asks for the size. Anything but
    // STATUS_BUFFER_TOO_SMALL with a nonzero size counts as a bad device state.
    NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(extension->usbDevice, nullptr, &size);
    if (status != STATUS_BUFFER_TOO_SMALL || size == 0) return STATUS_INVALID_DEVICE_STATE;
    // The buffer from an earlier start is deleted before a new one is made, so repeated starts do
    // not pile up memory objects.
    if (extension->configurationMemory != nullptr) {
        WdfObjectDelete(extension->configurationMemory);
        extension->configurationMemory = nullptr;
        extension->configurationDescriptor = nullptr;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parented to the device, so the framework deletes it with the device when no later start
    // deletes it first.
    attributes.ParentObject = device;
    PVOID buffer = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPool, kConfigurationTag, size, &extension->configurationMemory,
                             &buffer);
    if (!NT_SUCCESS(status)) {
        extension->configurationMemory = nullptr;
        return status;
    }
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(extension->usbDevice, buffer, &size);
    if (!NT_SUCCESS(status)) return status;
    // The descriptor pointer is set only after the second read succeeds; on failure it stays null
    // from the reset above.
    extension->configurationDescriptor = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer);
    extension->numInterfaces = extension->configurationDescriptor->bNumInterfaces;
    return STATUS_SUCCESS;
}

void readQualifier(PDEVICE_EXTENSION extension) {
    // Cleared first, so a device below USB 2.0 or a failed read leaves it at 0.
    extension->highSpeedCapable = 0;
    if (extension->deviceDescriptor.bcdUSB < 0x0200) return;
    UCHAR qualifier[kDeviceQualifierBytes] = {};
    ULONG returned = 0;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    const NTSTATUS status =
        driverutils::GetUSBDescriptor(extension->device, kDeviceQualifierType, 0, 0, qualifier, sizeof(qualifier),
                                      &returned, kQualifierTimeoutMs, &usbd);
    // Only a complete 10-byte answer marks the device as high-speed capable.
    extension->highSpeedCapable = (NT_SUCCESS(status) && returned == kDeviceQualifierBytes) ? 1 : 0;
}

// A string of the device into `target`; index 0 (no such string) leaves it
// empty rather than reading the language table as text.
void readString(PDEVICE_EXTENSION extension, UCHAR index, WCHAR* target, std::string_view what) {
    std::memset(target, 0, kStringUnits * sizeof(WCHAR));
    if (index == 0) return;
    const NTSTATUS status = driverutils::kx7utils_GetStringDescString(
        &extension->deviceDescriptor, index, driverutils::kEnglishLanguageId, extension->ownDevice,
        extension->lowerDevice, target, kStringUnits * sizeof(WCHAR));
    // A failed read is only traced; the preparation goes on with whatever the target holds.
    if (!NT_SUCCESS(status)) traceStep(what, status);
}

void readSerialNumber(PDEVICE_EXTENSION extension) {
    const UCHAR index = extension->deviceDescriptor.iSerialNumber;
    ULONG64 serial = 0;
    if (index != 0) {
        readString(extension, index, extension->serialString, "serial-number string");
        // The serial is parsed from the string up to its first NUL.
        serial = driverutils::SerialFromSerialString(
            std::u16string_view(extension->serialString, std::char_traits<char16_t>::length(extension->serialString)));
    } else {
        std::memset(extension->serialString, 0, sizeof(extension->serialString));
    }
    // Both copies start from the same value; a device with no serial string gets serial 0 and an
    // empty string.
    extension->serialAsRead = serial;
    extension->currentSerial = serial;
}

void readInstanceString(PDEVICE_EXTENSION extension) {
    ULONG bytes = 0;
    PWSTR fresh = driverutils::QueryInstanceString(extension->device, extension->physicalDevice, &bytes);
    // A failed query stores a null string with size 0, and the swap still frees the previous one.
    if (fresh == nullptr) bytes = 0;
    SwapInstanceString(extension, fresh, bytes);
}

void refineProduct(PDEVICE_EXTENSION extension) {
    // For a wheel base, a successful query sets wheelQueryDone and refines the code from the
    // answer's type byte. A failure keeps the wheel-base code and is only traced, so
    // RerunProductRefinement can try again later.
    if (extension->productCode == kProductCodeWheelBase) {
        const NTSTATUS status = GetDeviceSupportedExFFBWheel(extension->device, 0, kWheelTypeAttempts,
                                                             kWheelTypeTimeoutMs, extension->wheelAnswer);
        if (NT_SUCCESS(status)) {
            extension->wheelQueryDone = 1;
            extension->productCode = RefineWheelBaseProductCode(extension->wheelAnswer[kWheelTypeByte]);
        } else {
            traceStep("wheel type", status);
        }
    } else if (extension->productCode == kProductCodeUnknownRim) {
        // A rim of unknown kind is refined from the descriptor's bcdDevice.
        extension->productCode = RefineRimProductCode(extension->deviceDescriptor.bcdDevice);
    }
    // The refined code is copied into the shared utils context as well.
    if (PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(extension->device)) {
        utils->productCode = extension->productCode;
    }
}

// The record, then (when it names a feature buffer) the per-product step.
NTSTATUS buildCapabilities(PDEVICE_EXTENSION extension) {
    // The record takes the refined product code and the instance string, so prepare runs both of
    // those steps before this one.
    NTSTATUS status = qzutils_GetDeviceCaps2(extension->device, &extension->deviceDescriptor, extension->productCode,
                                             extension->instanceString, &extension->caps);
    if (!NT_SUCCESS(status)) return status;
    const ULONG featureLength = extension->caps.featureReportSize;
    // A record naming no feature report fails the preparation, leaving capsValid at 0.
    if (featureLength == 0) return STATUS_INVALID_DEVICE_STATE;
    // capsValid is set here, before the allocation below, so a failed allocation returns with the
    // record still marked valid.
    InterlockedExchange(&extension->capsValid, 1);
    extension->caps.serialNumber = extension->currentSerial;
    std::memset(extension->caps.productName, 0, sizeof(extension->caps.productName));
    // Copies kProductNameUnits - 1 units; the last unit keeps the 0 from the memset, so the name
    // always ends in a NUL.
    std::memcpy(extension->caps.productName, extension->productString, (kProductNameUnits - 1) * sizeof(WCHAR));
    // A scratch buffer of the feature report's size, alive only for the per-product step.
    auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, featureLength, kFeatureBufferTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RunPerProductStep(extension, buffer, featureLength);
    ExFreePoolWithTag(buffer, kFeatureBufferTag);
    return STATUS_SUCCESS;
}

void readTopology(PDEVICE_EXTENSION extension) {
    const NTSTATUS status = driverutils::GetUsbTopologyAddress(extension->device, &extension->topology);
    if (!NT_SUCCESS(status)) {
        traceStep("topology", status);
        return;
    }
    // Starts with the root hub port; the scan from level 4 down keeps the deepest nonzero hub
    // port. HubPortNumber {3, 2, 0, 0, 0} gives 2, found at level 1, and all zeros keep the root
    // port.
    extension->downstreamPort = extension->topology.RootHubPortNumber;
    for (int level = 4; level >= 0; --level) {
        if (extension->topology.HubPortNumber[level] != 0) {
            extension->downstreamPort = extension->topology.HubPortNumber[level];
            break;
        }
    }
}

// The device descriptor comes first because the qualifier needs its bcdUSB and the string reads
// need its indices. Only a failed USB target or capability record aborts; the other steps are
// traced and the preparation continues.
NTSTATUS prepare(PDEVICE_EXTENSION extension) {
    NTSTATUS status = prepareUsbTarget(extension);
    if (!NT_SUCCESS(status)) {
        traceStep("USB target and descriptors", status);
        return status;
    }
    readQualifier(extension);
    readString(extension, extension->deviceDescriptor.iProduct, extension->productString, "product string");
    readString(extension, extension->deviceDescriptor.iManufacturer, extension->manufacturerString,
               "manufacturer string");
    readSerialNumber(extension);
    readInstanceString(extension);
    refineProduct(extension);
    status = buildCapabilities(extension);
    if (!NT_SUCCESS(status)) {
        traceStep("capability record", status);
        return status;
    }
    readTopology(extension);
    return STATUS_SUCCESS;
}

}  // namespace

void RerunProductRefinement(PDEVICE_EXTENSION extension) { refineProduct(extension); }

// Only the pointer exchange happens under the lock; the old string is freed after the lock is
// released, once no reader can still hold it.
void SwapInstanceString(PDEVICE_EXTENSION extension, PWSTR string, ULONG bytes) {
    PWSTR old = nullptr;
    {
        // Raw-channel requests read the string under the same lock.
        driverutils::DeviceIdLock lock(&extension->deviceId);
        old = extension->instanceString;
        extension->instanceString = string;
        extension->instanceStringBytes = bytes;
    }
    if (old != nullptr) driverutils::FreeInstanceString(old);
}

NTSTATUS FilterEvtPrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    PDEVICE_EXTENSION extension = FilterGetData(device);
    // prepared starts at 0 and is set to 1 only on the two successful paths below. present is set
    // because a start means the device is attached.
    InterlockedExchange(&extension->prepared, 0);
    InterlockedExchange(&extension->present, 1);
    // A record left from an earlier start is rebuilt below; until then it is
    // not valid.
    InterlockedExchange(&extension->capsValid, 0);
    // The vendor, product and version overrides are cleared, so device-information requests report
    // the descriptor's values again.
    extension->overrideVendorId = extension->overrideProductId = extension->overrideVersion = 0;

    // A nonzero ForceSuccessPrepareHW skips all USB work and still sets prepared to 1, with
    // capsValid 0 and the descriptors unread.
    if (extension->parameters.forceSuccessPrepareHW != 0) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTracePnp, kTraceComponent,
                   "prepare skipped (ForceSuccessPrepareHW {}), I/O target {}",
                   extension->parameters.forceSuccessPrepareHW, static_cast<const void*>(extension->ioTarget));
        InterlockedExchange(&extension->prepared, 1);
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = prepare(extension);
    if (NT_SUCCESS(status)) InterlockedExchange(&extension->prepared, 1);
    return STATUS_SUCCESS;
}

}  // namespace pelhid
