// Hardware preparation in numbered steps; a failing step ends it with its
// step code in the "FAILURE PrepHW" event, and the framework then calls
// release, which undoes what was done.
//
// "DeviceStats" is loaded once the per-device key is open (after it is
// created), so saved statistics survive a replug; the reset stays where
// preparation begins.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "driverutils/device_caps2.h"
#include "driverutils/device_context.h"
#include "driverutils/device_interface.h"
#include "driverutils/instance_string.h"
#include "driverutils/options.h"
#include "driverutils/registry.h"
#include "driverutils/serial_string.h"
#include "driverutils/usb_descriptors.h"
#include "driverutils/usb_topology.h"
#include "driverutils/usbdi_interface.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/time.h"
#include "platform/pnp/pnp_api.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/usb_pipe.h"
#include "qzHidFsimBus/children/bus_children.h"
#include "qzHidFsimBus/device/driver_globals.h"
#include "qzHidFsimBus/lifecycle/bus_lifecycle.h"
#include "qzHidFsimBus/reader/bus_reader.h"
#include "qzHidFsimBus/requests/device_requests.h"
#include "qzHidFsimBus/routing/input_routing.h"

namespace fsimbus {
namespace {

// The tag for the configuration descriptor memory allocated in readAndSelectDescriptors.
constexpr ULONG kConfigurationTag = MakeTag("QZcf");
// The USB device qualifier descriptor has type 6 and is 10 bytes long. readQualifier asks for
// exactly this size.
constexpr UCHAR kDeviceQualifierType = 6;
constexpr ULONG kDeviceQualifierBytes = 10;
// 1024 bytes hold 512 UTF-16 units for the override name read from the registry.
constexpr ULONG kOverrideNameBytes = 1024;
constexpr ULONG kProductNameUnits = 128;
// The idle timeout default (10 s) passed to SetPowerPolicy, used when "EnableIdleTimeoutMs" is
// absent.
constexpr ULONG kDefaultIdleTimeoutMs = 10000;

// The step code goes into the "FAILURE PrepHW" event, and the status is returned to the framework.
struct StepFailure {
    ULONG step;
    NTSTATUS status;
};

// The USB target, descriptors, configuration and the two interrupt pipes.
NTSTATUS readAndSelectDescriptors(PFDO_DATA fdo) {
    NTSTATUS status = STATUS_SUCCESS;
    // The USB target is created at the first preparation only and then reused on later ones.
    if (fdo->usbDevice == nullptr) {
        status = WdfUsbTargetDeviceCreate(fdo->device, WDF_NO_OBJECT_ATTRIBUTES, &fdo->usbDevice);
        if (!NT_SUCCESS(status)) {
            fdo->usbDevice = nullptr;
            return status;
        }
    }
    WdfUsbTargetDeviceGetDeviceDescriptor(fdo->usbDevice, &fdo->deviceDescriptor);
    if (PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(fdo->device)) {
        utils->deviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);
    }
    USHORT size = 0;
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(fdo->usbDevice, nullptr, &size);
    // The first call, with no buffer, only asks for the size. Any result other than
    // STATUS_BUFFER_TOO_SMALL with a nonzero size counts as an invalid device state.
    if (status != STATUS_BUFFER_TOO_SMALL || size == 0) return STATUS_INVALID_DEVICE_STATE;
    // The buffer from an earlier preparation is deleted before a new one is sized.
    if (fdo->configurationMemory != nullptr) {
        WdfObjectDelete(fdo->configurationMemory);
        fdo->configurationMemory = nullptr;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = fdo->device;
    PVOID buffer = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPool, kConfigurationTag, size, &fdo->configurationMemory, &buffer);
    if (!NT_SUCCESS(status)) {
        fdo->configurationMemory = nullptr;
        return status;
    }
    // The second call fills the buffer using the size from the first call.
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(fdo->usbDevice, buffer, &size);
    if (!NT_SUCCESS(status)) return status;

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(fdo->usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) return status;
    fdo->usbInterface = WdfUsbTargetDeviceGetInterface(fdo->usbDevice, 0);
    // The pipes are cleared first, so pipes from a previous preparation do not survive if this
    // configuration lacks them. identifyProduct checks for the IN pipe afterwards.
    fdo->inPipe = fdo->outPipe = nullptr;
    fdo->inPipeHandle = fdo->outPipeHandle = nullptr;
    const UCHAR pipes = fdo->usbInterface != nullptr ? WdfUsbInterfaceGetNumConfiguredPipes(fdo->usbInterface) : 0;
    for (UCHAR i = 0; i < pipes; ++i) {
        WDF_USB_PIPE_INFORMATION information;
        WDF_USB_PIPE_INFORMATION_INIT(&information);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(fdo->usbInterface, i, &information);
        if (pipe == nullptr) continue;
        // Turns off the maximum-packet-size check, so reads whose length is not a multiple of the
        // maximum packet size are accepted.
        WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
        // If several pipes go the same way, the last one enumerated is kept.
        if (WdfUsbTargetPipeIsInEndpoint(pipe)) {
            fdo->inPipe = pipe;
            fdo->inPipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
            fdo->inMaxPacket = information.MaximumPacketSize;
        } else {
            fdo->outPipe = pipe;
            fdo->outPipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
            fdo->outMaxPacket = information.MaximumPacketSize;
        }
    }
    return STATUS_SUCCESS;
}

// Sets the product's values; STATUS_INVALID_DEVICE_STATE with its step code
// for a product outside the table (5) or without the interrupt IN pipe.
std::optional<StepFailure> identifyProduct(PFDO_DATA fdo) {
    const ParentProduct* product =
        FindParentProduct(fdo->deviceDescriptor.idVendor, fdo->deviceDescriptor.idProduct);
    // An unknown vendor or product fails as step 5, before any product field is set.
    if (product == nullptr) return StepFailure{5, STATUS_INVALID_DEVICE_STATE};
    fdo->product = product;
    fdo->productCode = product->productCode;
    fdo->topologyType = product->topologyType;
    fdo->interfaceGuid = product->interfaceGuid;
    for (ULONG slot = 0; slot < kHardwareIdSlots; ++slot) fdo->hardwareIds[slot] = product->hardwareIds[slot];
    for (ULONG i = 0; i < 2; ++i) {
        // Each name is zero-filled and then truncated to kQuadrantNameUnits - 1 units, so it
        // always stays terminated.
        std::memset(fdo->quadrantNames[i], 0, sizeof(fdo->quadrantNames[i]));
        const std::u16string_view name = product->quadrantNames[i];
        std::memcpy(fdo->quadrantNames[i], name.data(),
                    std::min<std::size_t>(name.size(), kQuadrantNameUnits - 1) * sizeof(WCHAR));
    }
    if (PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(fdo->device)) utils->productCode = fdo->productCode;
    // Children take their input from the parent's IN pipe. The OUT pipe is not shared with them.
    fdo->inPipeUsedByChildren = 1;
    fdo->outPipeUsedByChildren = 0;
    if (fdo->inPipe == nullptr || fdo->inPipeHandle == nullptr) {
        // The step code depends on the product: 2 for the yoke, 3 for the pilot sidestick, 4 for
        // the copilot sidestick.
        return StepFailure{product->missingPipeStep, STATUS_INVALID_DEVICE_STATE};
    }
    return std::nullopt;
}

// The read's status is dropped. Callers pass the field itself, so whatever it held before the call
// is its starting value, for example VerboseContReaderSeq set to 1 at add.
void readParameter(PFDO_DATA fdo, PCWSTR name, ULONG* value) {
    driverutils::ReadRegGlobalParameterDword(fdo->device, name, value);
}

void readParameters(PFDO_DATA fdo) {
    BUS_PARAMETERS& p = fdo->parameters;
    readParameter(fdo, u"PreprocWDMPnp", &p.preprocWdmPnp);
    readParameter(fdo, u"PreprocWDMGen", &p.preprocWdmGen);
    readParameter(fdo, u"UseManuSerialNumberForRegistry", &p.useManuSerialNumberForRegistry);
    readParameter(fdo, u"WppTracePassthroughIntOutput", &p.wppTracePassthroughIntOutput);
    readParameter(fdo, u"WppTracePassthroughIntInput", &p.wppTracePassthroughIntInput);
    readParameter(fdo, u"VerboseContReaderSeq", &p.verboseContReaderSeq);
    readParameter(fdo, u"OverrideDeviceName", &p.overrideDeviceName);
}

void readString(PFDO_DATA fdo, UCHAR index, WCHAR* target) {
    // The buffer is cleared before the index check, so a descriptor without this string (index 0)
    // leaves it empty.
    std::memset(target, 0, kStringUnits * sizeof(WCHAR));
    if (index == 0) return;
    driverutils::kx7utils_GetStringDescString(&fdo->deviceDescriptor, index, driverutils::kEnglishLanguageId,
                                              fdo->ownDevice, fdo->lowerDevice, target, kStringUnits * sizeof(WCHAR));
    // Forces a terminator even if the string descriptor filled the whole buffer.
    target[kStringUnits - 1] = 0;
}

// The product string (the override when set and readable; at most 511
// units so it stays terminated), the manufacturer and the serial string,
// and the serial parsed from it.
void readStrings(PFDO_DATA fdo) {
    bool overridden = false;
    // readParameters must have run first, because it sets overrideDeviceName.
    if (fdo->parameters.overrideDeviceName != 0) {
        WCHAR name[kOverrideNameBytes / sizeof(WCHAR)] = {};
        ULONG needed = 0;
        ULONG copied = 0;
        if (NT_SUCCESS(driverutils::ReadRegGlobalParameterSZValue(fdo->device, u"OverrideDeviceNameData", name,
                                                                   sizeof(name), &needed, &copied))) {
            std::memset(fdo->productString, 0, sizeof(fdo->productString));
            // Copies kStringUnits - 1 units, and the memset leaves the last unit as the
            // terminator.
            std::memcpy(fdo->productString, name, (kStringUnits - 1) * sizeof(WCHAR));
            overridden = true;
        }
    }
    if (!overridden) readString(fdo, fdo->deviceDescriptor.iProduct, fdo->productString);
    readString(fdo, fdo->deviceDescriptor.iManufacturer, fdo->manufacturerString);
    readString(fdo, fdo->deviceDescriptor.iSerialNumber, fdo->serialString);
    fdo->parsedSerial = 0;
    // The serial is parsed only when the descriptor has a serial index and the string read back is
    // non-empty; otherwise parsedSerial stays 0.
    if (fdo->deviceDescriptor.iSerialNumber != 0 && fdo->serialString[0] != 0) {
        fdo->parsedSerial = driverutils::SerialFromSerialString(
            std::u16string_view(fdo->serialString, std::char_traits<char16_t>::length(fdo->serialString)));
    }
}

void readProperties(PFDO_DATA fdo) {
    ULONG length = 0;
    ULONG value = 0;
    // If a property query fails, the value from the previous preparation is kept.
    if (NT_SUCCESS(IoGetDeviceProperty(fdo->physicalDevice, DevicePropertyAddress, sizeof(value), &value, &length))) {
        fdo->deviceAddress = value;
    }
    if (NT_SUCCESS(IoGetDeviceProperty(fdo->physicalDevice, DevicePropertyUINumber, sizeof(value), &value, &length))) {
        fdo->uiNumber = value;
    }
    // The port is the one the last preparation found (0 at the first).
    const std::u16string text = core::toUtf16(fmt::format("Port_#{:04}.Hub_#{:04}", fdo->deviceAddress,
                                                          unsigned(fdo->downstreamPort)));
    std::memset(fdo->locationBuffer, 0, sizeof(fdo->locationBuffer));
    // For example, address 3 with port 2 gives "Port_#0003.Hub_#0002", truncated to kLocationUnits
    // - 1 units.
    std::memcpy(fdo->locationBuffer, text.data(), std::min<std::size_t>(text.size(), kLocationUnits - 1) * 2);
    fdo->locationValid = TRUE;
}

void readQualifier(PFDO_DATA fdo) {
    fdo->highSpeedCapable = 0;
    // Devices below USB 2.0 have no device qualifier descriptor, so they are never marked
    // high-speed capable.
    if (fdo->deviceDescriptor.bcdUSB < 0x0200) return;
    UCHAR qualifier[kDeviceQualifierBytes] = {};
    ULONG returned = 0;
    USBD_STATUS usbd = 0;
    const NTSTATUS status = driverutils::GetUSBDescriptor(fdo->device, kDeviceQualifierType, 0, 0, qualifier,
                                                          sizeof(qualifier), &returned, kDeviceRequestTimeoutMs, &usbd);
    // Both a successful request and exactly 10 returned bytes are required.
    fdo->highSpeedCapable = NT_SUCCESS(status) && returned == kDeviceQualifierBytes ? 1 : 0;
}

// The instance string; once more in the other parsing mode when that fails.
NTSTATUS readInstanceString(PFDO_DATA fdo) {
    // The instance string from an earlier preparation is released first.
    if (fdo->instanceString != nullptr) driverutils::FreeInstanceString(fdo->instanceString);
    fdo->instanceString = driverutils::QueryInstanceString(fdo->device, fdo->physicalDevice, &fdo->instanceStringBytes);
    if (fdo->instanceString != nullptr) return STATUS_SUCCESS;
    const UCHAR stored = fdo->deviceDescriptor.iSerialNumber;
    fdo->deviceDescriptor.iSerialNumber = stored != 0 ? 0 : 3;
    fdo->instanceString = driverutils::QueryInstanceString(fdo->device, fdo->physicalDevice, &fdo->instanceStringBytes);
    fdo->deviceDescriptor.iSerialNumber = stored;
    if (fdo->instanceString == nullptr) {
        fdo->instanceStringBytes = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS buildCapabilities(PFDO_DATA fdo) {
    // capsValid stays 0 while the record is rebuilt. If the build fails it is left at 0.
    InterlockedExchange(&fdo->capsValid, 0);
    NTSTATUS status = qzutils_GetDeviceCaps2(fdo->device, &fdo->deviceDescriptor, fdo->productCode,
                                             fdo->instanceString, &fdo->caps);
    if (!NT_SUCCESS(status)) return status;
    // This parsed serial holds only until childIdentifiers replaces it with the EEPROM serial.
    fdo->caps.serialNumber = fdo->parsedSerial;
    InterlockedExchange(&fdo->capsValid, 1);
    std::memset(fdo->caps.productName, 0, sizeof(fdo->caps.productName));
    std::memcpy(fdo->caps.productName, fdo->productString, (kProductNameUnits - 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void readTopology(PFDO_DATA fdo) {
    if (!NT_SUCCESS(driverutils::GetUsbTopologyAddress(fdo->device, &fdo->topology))) return;
    fdo->downstreamPort = fdo->topology.RootHubPortNumber;
    // Takes the deepest nonzero hub port, searching from level 4 down, and otherwise the root hub
    // port. For example, HubPortNumber {2, 5, 0, 0, 0} gives 5. If the topology query fails,
    // downstreamPort keeps its previous value.
    for (int level = 4; level >= 0; --level) {
        if (fdo->topology.HubPortNumber[level] != 0) {
            fdo->downstreamPort = fdo->topology.HubPortNumber[level];
            break;
        }
    }
}

// Replaces only the lowest byte. For example, 0x1122334455667788 with low byte 0x32 gives
// 0x1122334455667732.
ULONG64 withLowByte(ULONG64 serial, UCHAR low) { return (serial & ~ULONG64(0xFF)) | low; }

// The parent's number, its serial from the EEPROM and the identifiers.
std::optional<StepFailure> childIdentifiers(PFDO_DATA fdo) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(&fdo->caps);
    // These are the offsets FillBusCaps2Values sets to 1. If any of them differs, the step is
    // skipped without a failure and no identifiers are set.
    if (bytes[1414] != 1 || bytes[1415] != 1 || bytes[3088] != 1) return std::nullopt;
    const ULONG stepCode = 9;
    // The number is taken once per device context and kept across re-preparations. If none is
    // free, preparation fails with step 9.
    if (!fdo->identifierTaken) {
        const std::optional<ULONG> number = TakeIdentifierNumber();
        if (!number) return StepFailure{stepCode, STATUS_INSUFFICIENT_RESOURCES};
        fdo->identifierTaken = TRUE;
        fdo->identifierNumber = *number;
    }
    fdo->currentSerial = kUnreadableSerial;
    ULONG64 serial = kUnreadableSerial;
    // If the EEPROM read fails, the serial and the caps record both keep kUnreadableSerial.
    if (NT_SUCCESS(ReadDeviceEEPROM(fdo, 0, 0, &serial, sizeof(serial)))) fdo->currentSerial = serial;
    fdo->caps.serialNumber = fdo->currentSerial;
    if (fdo->topologyType != kTopologyYoke && fdo->topologyType != kTopologyPilotSidestick &&
        fdo->topologyType != kTopologyCopilotSidestick) {
        return StepFailure{stepCode, STATUS_INVALID_DEVICE_STATE};
    }
    // Only the low 4 bits of the number are added to each base. For example, on the yoke (bases
    // 0x00, 0x10, 0x20), number 0x13 gives n = 3 and low bytes 0x03, 0x13 and 0x23.
    const UCHAR n = UCHAR(fdo->identifierNumber & 0xF);
    fdo->childIds.mainUnit = withLowByte(fdo->currentSerial, UCHAR(fdo->product->mainBase + n));
    fdo->childIds.firstQuadrant = withLowByte(fdo->currentSerial, UCHAR(fdo->product->firstQuadrantBase + n));
    fdo->childIds.secondQuadrant = withLowByte(fdo->currentSerial, UCHAR(fdo->product->secondQuadrantBase + n));
    return std::nullopt;
}

void loadSavedStatistics(PFDO_DATA fdo) {
    if (fdo->parameters.loadAndStoreStatsFromRegistry == 0) return;
    BUS_STATISTICS saved{};
    ULONG length = 0;
    ULONG copied = 0;
    const NTSTATUS status = driverutils::ReadDeviceKeyRegBinaryData(
        fdo->device, driverutils::kSerialNamedDeviceKey, u"DeviceStats", &saved, sizeof(saved), &length, &copied);
    // Only a full-size read replaces the statistics. A shorter one leaves the freshly reset
    // values.
    if (NT_SUCCESS(status) && copied == sizeof(saved)) std::memcpy(&fdo->statistics, &saved, sizeof(saved));
}

std::optional<StepFailure> prepare(PFDO_DATA fdo) {
    NTSTATUS status = readAndSelectDescriptors(fdo);
    if (!NT_SUCCESS(status)) return StepFailure{1, status};
    if (auto failure = identifyProduct(fdo)) return failure;

    LogBusEvent(fdo, driverutils::kEventInfoCode,
                fmt::format("PrepHW: pc:{}, rd:{}, wt:{}, dt:{}, pt:{}, cc:{}", fdo->productCode,
                            unsigned(fdo->inPipeUsedByChildren), unsigned(fdo->outPipeUsedByChildren),
                            fdo->topologyType, 3, 0));

    ResetAllStats(&fdo->statistics);
    readParameter(fdo, u"LoadAndStoreStatsFromRegistry", &fdo->parameters.loadAndStoreStatsFromRegistry);

    status = driverutils::ObtainAndReferenceHCDirectCallInterface(fdo->device);
    if (!NT_SUCCESS(status)) return StepFailure{6, status};

    WDF_USB_DEVICE_INFORMATION information;
    WDF_USB_DEVICE_INFORMATION_INIT(&information);
    if (NT_SUCCESS(WdfUsbTargetDeviceRetrieveInformation(fdo->usbDevice, &information))) {
        fdo->atHighSpeed = (information.Traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) != 0;
        fdo->remoteWakeCapable = (information.Traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE) != 0;
    }
    // Only remote-wake-capable devices get a policy. With an enable-idle default of 0, idling
    // happens only when "EnableIdle" is set, and the status is ignored.
    if (fdo->remoteWakeCapable) SetPowerPolicy(fdo, 0, kDefaultIdleTimeoutMs);

    readParameters(fdo);
    readStrings(fdo);
    readProperties(fdo);
    readQualifier(fdo);
    // The instance string must exist before buildCapabilities, which passes it to
    // qzutils_GetDeviceCaps2.
    status = readInstanceString(fdo);
    if (!NT_SUCCESS(status)) return StepFailure{7, status};
    status = buildCapabilities(fdo);
    if (!NT_SUCCESS(status)) return StepFailure{8, status};

    ULONG version = 0;
    if (NT_SUCCESS(GetFirmwareVersion(fdo, &version))) fdo->firmwareVersion = version;
    readTopology(fdo);

    // Must follow buildCapabilities, because it reads bytes of fdo->caps.
    if (auto failure = childIdentifiers(fdo)) return failure;

    const UCHAR idBytes[4] = {0x80, 0, 0, 0};
    driverutils::SetDeviceIdRecord(&fdo->deviceId, 1, idBytes, reinterpret_cast<const UCHAR*>(&fdo->currentSerial),
                                   sizeof(fdo->currentSerial));

    driverutils::CreateDeviceParamRegistryKey(fdo->device, fdo->currentSerial, FALSE);
    // The second key is named by vendor and product. For example, 0x3A9C and 0x0409 give
    // 0x3A9C0409.
    driverutils::CreateDeviceParamRegistryKey(
        fdo->device, (ULONG64(fdo->deviceDescriptor.idVendor) << 16) | fdo->deviceDescriptor.idProduct, TRUE);
    driverutils::ReadDeviceKeyRegDWORDValue(fdo->device, driverutils::kSerialNamedDeviceKey,
                                            u"ForwardUSBInterfaceToParent",
                                            &fdo->parameters.forwardUsbInterfaceToParent);
    loadSavedStatistics(fdo);

    status = WdfDeviceCreateDeviceInterface(fdo->device, &fdo->interfaceGuid, nullptr);
    if (!NT_SUCCESS(status)) return StepFailure{10, status};

    // Both flags are set before the reader is configured and started.
    InterlockedExchange(&fdo->readerConfigured, 1);
    InterlockedExchange(&fdo->present, 1);
    status = ConfigContReaderForDevice(fdo, fdo->inPipe, &EvtUsbPipeReadCompleteHidFsim, &EvtUsbBulkPipeReadersFailed);
    if (!NT_SUCCESS(status)) return StepFailure{11, status};
    status = StartContinuousReader(fdo);
    if (!NT_SUCCESS(status)) {
        // A start failure stops the reader before returning step 12.
        StopContinuousReader(fdo);
        return StepFailure{12, status};
    }

    // The step code depends on the topology: 13 for the yoke, 14 for the pilot sidestick, 15 for
    // the copilot sidestick.
    const ULONG plugStep = fdo->topologyType == kTopologyYoke ? 13 : fdo->topologyType == kTopologyPilotSidestick ? 14 : 15;
    // Only the main unit is plugged in here, under the identifier childIdentifiers built.
    status = Bus_PlugInDevice(fdo, fdo->product->mainChildType, fdo->childIds.mainUnit);
    if (!NT_SUCCESS(status)) return StepFailure{plugStep, status};

    // childrenReady is set only after the main child has been plugged in.
    InterlockedExchange(&fdo->childrenReady, 1);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    fdo->startTick = ULONG64(ticks.QuadPart);
    // The shared interface is registered last, and its result does not affect preparation.
    driverutils::RegisterAndEnableGUID(fdo->device, &kSharedInterfaceGuid, &fdo->sharedInterfaceLink,
                                       &fdo->sharedInterfaceEnabled);
    return std::nullopt;
}

}  // namespace

NTSTATUS BusEnumDeviceEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    PFDO_DATA fdo = FdoGetData(device);
    // childrenReady is cleared at the start, so it reads 0 for the whole of preparation and stays
    // 0 if any step fails.
    InterlockedExchange(&fdo->childrenReady, 0);
    InterlockedExchange(&fdo->present, 1);
    const std::optional<StepFailure> failure = prepare(fdo);
    if (failure) {
        LogBusEvent(fdo, driverutils::kEventErrorCode,
                    fmt::format("FAILURE PrepHW: Code:{}, prod:{}, status:0x{:x}", failure->step, fdo->productCode,
                                ULONG(failure->status)));
        return failure->status;
    }
    LogBusEvent(fdo, driverutils::kEventInfoCode,
                fmt::format("SUCCESS PrepHW: Code:{}, prod:{}, status:0x{:x}", 0, fdo->productCode, 0));
    return STATUS_SUCCESS;
}

}  // namespace fsimbus
