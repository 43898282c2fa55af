// The control codes of one driver, as an application sends them: the lab's
// machine with the driver's devices plugged once (built on the first
// input), and for each input a handle opened by a process, one control code
// with the input's buffers, the handle closed. The input picks the device,
// the code (one of the driver's, or any number), the output length and the
// input bytes, in that order from the front (see Request). Afterwards the request has ended (cancelled when it waits
// for an event), the process's buffers are unmapped and no IRP is left.
//
// FUZZ_DRIVER chooses the driver: 0 the bulk driver, 1 the HID filter's raw
// channel, 2 the flight-sim bus driver, 3 the DFU driver.
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PelDFUDevice_VST/control/control_codes.h"
#include "PelHidUsbDeviceLower/raw/raw_channel.h"
#include "fuzz/fuzz_machine.h"
#include "fuzz/lab_machine.h"
#include "kx7bulk/control/control_codes.h"
#include "platform/kernel/io_manager.h"
#include "qzHidFsimBus/control/control_codes.h"
#include "tools/lab/device_control.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/lab_session.h"

#ifndef FUZZ_DRIVER
#error "FUZZ_DRIVER names the driver whose control codes are fuzzed"
#endif

namespace {

struct DriverUnderTest {
    // What is plugged: products as the lab names them ("dfu:" a DFU chip).
    std::vector<std::string> products;
    std::vector<ULONG> codes;
    // Codes that take the device off the bus (a port cycle, a reboot into
    // the bootloader): the device would be gone for the inputs after.
    std::vector<ULONG> leaving;
    // Repetition tests: the input's first two words are a count and a pause
    // in milliseconds, run in the sender's thread for as long as they say
    // (by design); the harness keeps them short.
    std::vector<ULONG> repeating;
};

DriverUnderTest driverUnderTest() {
#if FUZZ_DRIVER == 0
    using namespace kx7bulk::control;
    std::vector<ULONG> codes = {
        kIoctlWriteBlocks, kIoctlWriteBlocksAlias, kIoctlCompanionVendorRequest, kIoctlStatisticsOrSerial,
        kIoctlRegisterNotifications, kIoctlUnregisterNotifications, kIoctlWaitForNotification, kIoctlReadBulkPacket,
        kIoctlWriteBulkOut, kIoctlModuleBusy, kIoctlQueueSectorWrite, kIoctlRepeatConfigurationRead,
        kIoctlRepeatConfigurationReadAlias, kIoctlSectorStatistics, kIoctlLogSectorStatistics, kIoctlQueueSectorRead,
        kIoctlStartReader, kIoctlStopReader, kIoctlReaderState, kIoctlResetStatistics, kIoctlBasicCaps,
        kIoctlProductCode, kIoctlBootloaderVersion, kIoctlUpdateFirmware, kIoctlSuccessfulUpdates,
        kIoctlInstanceStringLength, kIoctlInstanceString, kIoctlRepairStoredChecksum, kIoctlBootloaderPid,
        kIoctlSaveFlash, kIoctlSaveFlashAlias, kIoctlSaveFlashAndEeprom, kIoctlFinishRequest, kIoctlChecksum,
        kIoctlEraseUpperFlash, kIoctlModuleClockWord, kIoctlModuleHardwareRevision, kIoctlModuleBridgeStatus,
        kIoctlMcuEntries, kIoctlGetBulkMode, kIoctlSetBulkMode, kIoctlModuleLinkStress, kIoctlWriteSector,
        kIoctlWriteSectorAlias, kIoctlExtendedCaps, kIoctlModuleRedetect, kIoctlVersionTriple,
        kIoctlVendorRequestOut, kIoctlVendorRequestIn, kIoctlUsbDescriptor, kIoctlDeviceToken,
        kIoctlCompanionRecord, kIoctlDeviceCaps2, kIoctlReadDriverParameter};
    for (ULONG code = kIoctlModuleStoreFirst; code <= kIoctlModuleStoreLast; code += 4) codes.push_back(code);
    // A classic device, a second-family one, a display-module product and
    // the sector storage product.
    return {{"3", "23", "18", "31"},
            codes,
            {kIoctlCyclePort, kIoctlResetPort},
            {kIoctlRepeatConfigurationRead, kIoctlRepeatConfigurationReadAlias}};
#elif FUZZ_DRIVER == 1
    using namespace pelhid;
    return {{"hid:24", "hid:34"},
            {IOCTL_RAW_PRODUCT_CODE, IOCTL_RAW_NOT_IMPLEMENTED, IOCTL_RAW_VERSION, IOCTL_RAW_REPEAT_PROBE,
             IOCTL_RAW_INTERFACE, IOCTL_RAW_VENDOR_OUT, IOCTL_RAW_VENDOR_IN, IOCTL_RAW_DESCRIPTOR,
             IOCTL_RAW_DEVICE_TOKEN, IOCTL_RAW_DEVICE_INFORMATION, IOCTL_RAW_INSTANCE_SIZE,
             IOCTL_RAW_INSTANCE_STRING},
            {IOCTL_RAW_REBOOT_TO_DFU},
            {IOCTL_RAW_REPEAT_PROBE}};
#elif FUZZ_DRIVER == 2
    using namespace fsimbus;
    return {{"fsim:yoke", "fsim:pilot"},
            {IOCTL_BUS_GET_PRODUCT_CODE, IOCTL_BUS_GET_FIRMWARE_VERSION, IOCTL_BUS_GET_SERIAL_NUMBER,
             IOCTL_BUS_GET_TOPOLOGY_TYPE, IOCTL_BUS_GET_STATS, IOCTL_BUS_READ_EEPROM, IOCTL_BUS_WRITE_EEPROM,
             IOCTL_BUS_GET_VERSION, IOCTL_BUS_REPETITION_TEST, IOCTL_BUS_START_READER, IOCTL_BUS_STOP_READER,
             IOCTL_BUS_READER_STATE, IOCTL_BUS_RESET_STATS, IOCTL_BUS_GET_INTERFACE_RECORD,
             IOCTL_BUS_VENDOR_REQUEST_OUT, IOCTL_BUS_VENDOR_REQUEST_IN, IOCTL_BUS_GET_DESCRIPTOR,
             IOCTL_BUS_GET_DEVICE_IDENTITY, IOCTL_BUS_GET_DEVICE_INFORMATION, IOCTL_BUS_GET_CAPABILITIES,
             IOCTL_BUS_READ_REGISTRY, IOCTL_BUS_REPETITION_TEST_2, IOCTL_BUS_RESET_IN_PIPE,
             IOCTL_BUS_RESET_OUT_PIPE, IOCTL_BUS_GET_DEVICE_ID_RECORD},
            {IOCTL_BUS_REBOOT_TO_DFU, IOCTL_BUS_CYCLE_PORT},
            {IOCTL_BUS_REPETITION_TEST, IOCTL_BUS_REPETITION_TEST_2}};
#elif FUZZ_DRIVER == 3
    using namespace peldfu;
    return {{"dfu:throttle-quadrant-1"},
            {kIoctlDriverVersion, kIoctlRequestOut, kIoctlRequestIn, kIoctlUsbDescriptor, kIoctlBeginDfu,
             kIoctlDeviceObject, kIoctlDeviceInformation, kIoctlInstanceStringLength, kIoctlInstanceString,
             kIoctlCapabilityRecord, kIoctlSegmentStrings, kIoctlRegistryRead, kIoctlEraseEepromSection,
             kIoctlSetIdle, kIoctlBusyWaitCount},
            {kIoctlCyclePort, kIoctlResetPort, kIoctlDetach, kIoctlLeaveDfu},
            {}};
#else
#error "FUZZ_DRIVER is 0 to 3"
#endif
}

bool listed(const std::vector<ULONG>& codes, ULONG code) {
    for (ULONG listedCode : codes) {
        if (listedCode == code) return true;
    }
    return false;
}

// A repetition test's count and pause, made short.
void shorten(std::vector<UCHAR>& input) {
    const ULONG limits[2] = {8, 50};
    for (std::size_t word = 0; word < 2 && input.size() >= (word + 1) * sizeof(ULONG); ++word) {
        ULONG value = 0;
        std::memcpy(&value, input.data() + word * sizeof(ULONG), sizeof(value));
        value %= limits[word] + 1;
        std::memcpy(input.data() + word * sizeof(ULONG), &value, sizeof(value));
    }
}

// An input, read from the front: the device (1 byte, modulo the devices
// plugged), the code (1 byte: an index into the driver's codes, or beyond
// them a 4-byte little-endian code following), the output length (2 bytes,
// little-endian, modulo 8193), then the input buffer's bytes.
struct Request {
    std::size_t device = 0;
    ULONG code = 0;
    ULONG outputLength = 0;
    std::vector<UCHAR> input;
};

std::optional<Request> readRequest(const DriverUnderTest& driver, std::size_t devices, const std::uint8_t* data,
                                   std::size_t size) {
    std::size_t at = 0;
    auto take = [&](std::size_t count) -> std::optional<ULONG> {
        if (size - at < count) return std::nullopt;
        ULONG value = 0;
        for (std::size_t i = 0; i < count; ++i) value |= ULONG(data[at + i]) << (8 * i);
        at += count;
        return value;
    };
    Request request;
    const auto device = take(1);
    const auto pick = take(1);
    if (!device || !pick) return std::nullopt;
    request.device = *device % devices;
    if (*pick < driver.codes.size()) {
        request.code = driver.codes[*pick];
    } else if (const auto code = take(4)) {
        request.code = *code;
    } else {
        return std::nullopt;
    }
    const auto outputLength = take(2);
    if (!outputLength) return std::nullopt;
    request.outputLength = *outputLength % 8193;
    request.input.assign(data + at, data + size);
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const DriverUnderTest driver = driverUnderTest();
    fuzz::LabMachine& lab = fuzz::labMachine(driver.products);
    lab.renewWhenOld();
    std::optional<Request> request = readRequest(driver, lab.devices().size(), data, size);
    if (!request || listed(driver.leaving, request->code)) return 0;
    if (listed(driver.repeating, request->code)) shorten(request->input);
    lab::PluggedDevice& device = *lab.devices()[request->device];
    const ULONG code = request->code;
    const ULONG outputLength = request->outputLength;
    const std::vector<UCHAR>& bytes = request->input;

    sim::Machine& machine = lab.machine();
    const std::size_t irps = machine.kernel().io().liveIrps();
    try {
        lab::DeviceControl control(lab.session(), device);
        bool cancelled = false;
        const lab::ControlReply reply = control.callWithin(code, bytes, outputLength, std::chrono::seconds(30), cancelled);
        if (reply.information > outputLength && reply.information > bytes.size()) {
            fuzz::finding("more bytes reported than either buffer holds");
        }
        if (control.buffersMapped() != 0) fuzz::finding("the application's buffers are still mapped");
    } catch (const lab::LabError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        fuzz::finding("a request that does not end, or a device the driver left");
    }
    machine.settle();
    if (machine.scheduler().failed()) fuzz::finding("the machine failed (a verifier finding)");
    if (machine.kernel().io().liveIrps() != irps) fuzz::finding("an IRP left after the handle was closed");
    return 0;
}
