// serial: a HID controller's serial number as its raw channel gives it (the
// HID filter's capability record and device-ID record), whether the serial
// policy takes it as valid, and where the filter gets it from. With --reset
// the filter is told to reset the serial to invalid at the device's next
// start; the device is plugged again, and the filter draws a fresh serial,
// writes it into the device and reads it back.
#include <fmt/format.h>

#include <cstring>

#include "PelHidUsbDeviceLower/lifecycle/driver_package.h"
#include "driverutils/capability_records.h"
#include "driverutils/device_id_record.h"
#include "platform/kernel/registry.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/control_code_text.h"
#include "tools/lab/device_control.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

// These two codes are sent through DeviceControl; the capability reply is read as a DEVICE_CAPS2
// and the other as a DEVICE_ID_RECORD.
constexpr ULONG kRawCapabilities = 0x80882464;
constexpr ULONG kRawDeviceIdRecord = 0x80882548;
// validByPolicy treats this all-ones value as invalid, as it does 0.
constexpr ULONG64 kInvalidSerial = ~ULONG64(0);
// This exit status means the raw channel refused a read. It differs from 0, which follows a full
// read.
constexpr int kExitNotRead = 2;

// Where the filter takes a product's serial from.
const char* serialSource(ULONG productCode) {
    // Any product code not listed falls to the default, the USB serial-number string.
    switch (productCode) {
        case 4:
        case 7: return "the identification report (feature 0xF2, bytes 8 to 15)";
        case 8:
        case 9:
        case 10:
        case 21:
        case 28:
        case 29:
            return "the identification report (feature 0xF2, bytes 9 to 16); an invalid one is replaced by a random "
                   "serial the filter writes into the device";
        case 30:
        case 31:
        case 34: return "the identification report (feature 0xF2, bytes 9 to 16); reset to invalid only";
        case 5:
        case 16:
        case 38: return "none: the product reports no serial (all ones)";
        case 13:
        case 14:
        case 18:
        case 19:
        case 23:
        case 24:
        case 25:
        case 26: return "the rim's reports as they pass (all ones until a rim reports one)";
        default: return "the USB serial-number string";
    }
}

// The products whose serial the filter replaces when it is invalid.
bool generatesSerials(ULONG productCode) {
    // These codes must stay the same as the cases in serialSource whose text mentions a random
    // serial, because the --reset check relies on this list.
    return productCode == 8 || productCode == 9 || productCode == 10 || productCode == 21 || productCode == 28 ||
           productCode == 29;
}

// Both statuses start as STATUS_PENDING, so a call that was never made is not read as success. The
// serial and the record stay zero unless their own call succeeded.
struct SerialReading {
    NTSTATUS capsStatus = STATUS_PENDING;
    NTSTATUS recordStatus = STATUS_PENDING;
    ULONG64 serial = 0;
    driverutils::DEVICE_ID_RECORD record{};
};

SerialReading readSerial(LabSession& session, const PluggedDevice& device) {
    SerialReading reading;
    DeviceControl control(session, device);
    // The reply is sized to a whole DEVICE_CAPS2, and only the eight bytes at its serialNumber
    // offset are copied out of the raw byte buffer.
    const ControlReply caps = control.call(kRawCapabilities, {}, sizeof(DEVICE_CAPS2));
    reading.capsStatus = caps.status;
    if (NT_SUCCESS(caps.status)) {
        std::memcpy(&reading.serial, caps.output.data() + offsetof(DEVICE_CAPS2, serialNumber), sizeof(ULONG64));
    }
    // The record is asked for even when the capability call failed, so each status reflects its
    // own call.
    const ControlReply record = control.call(kRawDeviceIdRecord, {}, sizeof(driverutils::DEVICE_ID_RECORD));
    reading.recordStatus = record.status;
    if (NT_SUCCESS(record.status)) std::memcpy(&reading.record, record.output.data(), sizeof(reading.record));
    return reading;
}

// Only 0 and 0xFFFFFFFFFFFFFFFF are invalid; 0x0000000000000001, for example, counts as valid.
bool validByPolicy(ULONG64 serial) { return serial != 0 && serial != kInvalidSerial; }

nlohmann::json readingJson(const SerialReading& reading) {
    const driverutils::DEVICE_ID_RECORD& r = reading.record;
    // The length the device reports is capped at kDeviceIdDataBytes, so the hex span never reads
    // past data; the JSON still shows the uncapped dataLength.
    const ULONG dataLength = std::min<ULONG>(r.dataLength, driverutils::kDeviceIdDataBytes);
    return {{"serial", reading.serial},
            {"valid", validByPolicy(reading.serial)},
            {"deviceIdRecord",
             {{"idType", r.idType},
              {"idByte", r.idBytes[0]},
              {"dataLength", r.dataLength},
              {"data", formatHex(std::span<const UCHAR>(r.data, dataLength))}}}};
}

void printReading(std::ostream& out, const std::string& label, const SerialReading& reading) {
    const driverutils::DEVICE_ID_RECORD& r = reading.record;
    const ULONG dataLength = std::min<ULONG>(r.dataLength, driverutils::kDeviceIdDataBytes);
    // The label is padded to 14 columns to line up with the "source        " line above it.
    out << fmt::format("{:<14}0x{:016X} ({})\n", label, reading.serial,
                       validByPolicy(reading.serial) ? "valid" : "invalid: 0 or all ones");
    out << fmt::format("  device-ID record  type {}  ID byte 0x{:02X}  {} bytes {}\n", r.idType, r.idBytes[0],
                       r.dataLength, formatHex(std::span<const UCHAR>(r.data, dataLength)));
}

// The path is in kernel registry form, under the Parameters key of the filter's service.
std::string parametersKey() {
    return fmt::format("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\{}\\Parameters",
                       pelhid::kFilterServiceName);
}

}  // namespace

Command addSerialCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("serial", "show a HID controller's serial number, or have a new one written");
    // The parsed values live in shared_ptrs so that the handler, which runs after this function
    // returns, can capture them by value.
    auto reference = std::make_shared<std::string>();
    auto reset = std::make_shared<bool>(false);
    app->add_option("device", *reference, "the device's number or serial number")->required();
    app->add_flag("--reset", *reset, "reset the serial to invalid and let the HID filter write a fresh one");
    return Command{app, [&options, reference, reset](CommandOutput& output) {
        LabSession session(options, "serial");
        PluggedDevice& device = session.find(*reference);
        // The raw channel belongs to the HID filter, so any other device is rejected before
        // anything is printed.
        if (!device.hid) {
            throw LabError(fmt::format("device {} is not a HID controller: \"serial\" reads the HID filter's serial "
                                       "numbers",
                                       device.record.id));
        }
        const ULONG code = device.record.productCode;
        // --reset is refused up front for products whose serial the filter does not replace, so
        // such a device is never replugged for nothing.
        if (*reset && !generatesSerials(code)) {
            throw LabError(fmt::format("the HID filter writes no new serial into HID product code {} (only codes 8, "
                                       "9, 10, 21, 28 and 29)",
                                       code));
        }
        std::ostream& out = output.text();
        nlohmann::json& result = output.result();
        out << deviceSummaryLine(session, device) << "\n";
        result["device"] = deviceSummaryJson(session, device);
        out << "source        " << serialSource(code) << "\n";
        result["source"] = serialSource(code);

        SerialReading reading = readSerial(session, device);
        // When both calls failed, the capability status is the one reported. The state is still
        // saved before exiting with kExitNotRead.
        if (!NT_SUCCESS(reading.capsStatus) || !NT_SUCCESS(reading.recordStatus)) {
            const NTSTATUS failed = NT_SUCCESS(reading.capsStatus) ? reading.recordStatus : reading.capsStatus;
            out << fmt::format("the raw channel did not give the serial: 0x{:08X} {}\n", ULONG(failed),
                               statusSymbol(failed));
            result["statusName"] = statusSymbol(failed);
            session.save();
            return output.finish(kExitNotRead);
        }
        // With --reset, the first reading is labelled "before" in both the text and the JSON;
        // otherwise it is labelled "serial".
        printReading(out, *reset ? "before" : "serial", reading);
        result[*reset ? "before" : "serial"] = readingJson(reading);
        if (*reset) {
            // The filter reads its parameters when the device is added: the
            // value is there for this one start only.
            km::Registry& registry = session.machine().kernel().registry();
            const std::string key = parametersKey();
            // The key is created before the value is set, so the value has a key to live in.
            registry.createKey(key);
            if (!NT_SUCCESS(registry.setDword(key, "ResetSerialNumberToInvalid", 1))) {
                throw LabError("the HID filter's parameters cannot be written");
            }
            // The replug gives the filter the device start at which it reads the value. The value
            // is deleted right after, so later starts leave the serial alone.
            session.replug(device);
            registry.deleteValue(key, "ResetSerialNumberToInvalid");
            reading = readSerial(session, device);
            if (!NT_SUCCESS(reading.capsStatus) || !NT_SUCCESS(reading.recordStatus)) {
                out << "the raw channel did not give the new serial\n";
                session.save();
                return output.finish(kExitNotRead);
            }
            printReading(out, "after", reading);
            // This is the serial in the simulated device's own state, printed next to what the raw
            // channel returned so the two can be compared.
            out << fmt::format("the device holds 0x{:016X}\n", device.hid->state().serial);
            result["after"] = readingJson(reading);
            result["deviceHolds"] = device.hid->state().serial;
        }
        reportCapture(session, output);
        session.save();
        return output.finish(0);
    }};
}

}  // namespace lab
