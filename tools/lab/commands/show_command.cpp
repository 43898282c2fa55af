// show: one device in full: identity, Plug and Play node, descriptors and
// interfaces, serial number, versions and its capability records decoded
// field by field, and on a device with the sector storage its counters. The
// records, the serial number, the versions and the counters are the
// running driver's, read through its control codes; a device the driver
// has not started on gets the records built from the product's profile.
// A HID controller gets its HID side instead (hid_show.h).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "platform/core/ntstatus.h"
#include "platform/usb/configuration.h"
#include "tools/lab/capability_view.h"
#include "tools/lab/caps_fields.h"
#include "tools/lab/commands/bus_show.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/commands/hid_show.h"
#include "tools/lab/commands/record_fields.h"
#include "tools/lab/control_code_text.h"
#include "tools/lab/dfu_view.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/sector_statistics.h"

namespace lab {
namespace {

// The low two bits of bmAttributes give the USB transfer type: 0 control, 1 isochronous, 2 bulk, 3
// interrupt.
const char* endpointType(UCHAR attributes) {
    switch (attributes & 3) {
    case 0: return "control";
    case 1: return "isochronous";
    case 2: return "bulk";
    default: return "interrupt";
    }
}

// The pipe sizes the driver passes to the record: the first bulk endpoint
// of each direction of the first interface.
std::pair<ULONG, ULONG> bulkPipeSizes(const std::optional<usb::ConfigurationInfo>& configuration) {
    // A size stays 0 when there is no parsed configuration, no interface, or no bulk endpoint in
    // that direction.
    ULONG in = 0, out = 0;
    if (configuration && !configuration->interfaces.empty()) {
        for (const usb::EndpointInfo& endpoint : configuration->interfaces.front().endpoints) {
            if ((endpoint.attributes & 3) != 2) continue;
            // Bit 7 of the endpoint address set means IN; clear means OUT.
            ULONG& size = (endpoint.address & 0x80) ? in : out;
            // Only the first bulk endpoint in each direction is kept. With bulk endpoints 0x81 at
            // 64 bytes and then 0x82 at 512 bytes, in is 64.
            if (size == 0) size = endpoint.maxPacketSize;
        }
    }
    return {in, out};
}

const DriverRead& readOf(const CapabilityView& view, ULONG code) {
    // A code that was never sent gets this static entry with STATUS_NOT_FOUND, so callers can
    // always hold the returned reference.
    static const DriverRead kNotSent{0, STATUS_NOT_FOUND, 0};
    const auto it =
        std::find_if(view.reads.begin(), view.reads.end(), [&](const DriverRead& r) { return r.code == code; });
    return it == view.reads.end() ? kNotSent : *it;
}

// Every code show sent and its answer; the plain values among them.
void printReads(std::ostream& out, nlohmann::json& caps, const CapabilityView& view) {
    out << "Control codes sent\n";
    nlohmann::json reads = nlohmann::json::array();
    for (const DriverRead& read : view.reads) {
        out << fmt::format("  {:<40} {}, {} bytes\n", formatControlCode(read.code), statusSymbol(read.status),
                           read.information);
        reads.push_back({{"code", read.code},
                         {"codeName", controlCodeName(read.code).value_or("")},
                         {"status", ULONG(read.status)},
                         {"statusName", statusSymbol(read.status)},
                         {"information", read.information}});
    }
    caps["reads"] = reads;
    // The product code and the version record are printed only when the view holds them.
    if (view.productCode) {
        out << fmt::format("Product code (0x{:X})\n  {}\n", kx7bulk::control::kIoctlProductCode, *view.productCode);
        caps["productCode"] = *view.productCode;
    }
    if (const auto& v = view.versionRecord) {
        out << fmt::format("Version record (0x{:X})\n  {}, {}, {}, {}, {}\n", kx7bulk::control::kIoctlVersionTriple,
                           v->first, v->second, v->third, ULONG64(v->fourth), v->zero);
        caps["versionRecord"] = {{"first", v->first}, {"second", v->second}, {"third", v->third},
                                 {"fourth", ULONG64(v->fourth)}, {"zero", v->zero}};
    }
}

// The serial number as the driver read it at start, where it serves it.
void printDriverSerial(std::ostream& out, nlohmann::json& result, const CapabilityView& view) {
    // Records built from the profile have no driver serial, and nothing is printed for them.
    if (!view.fromDriver) return;
    if (!view.serialNumber) {
        // Without a serial, the output shows the status of the statistics-or-serial code's read,
        // or STATUS_NOT_FOUND if that code was never sent.
        const DriverRead& read = readOf(view, kx7bulk::control::kIoctlStatisticsOrSerial);
        out << fmt::format("  the driver gives none: {}\n", statusSymbol(read.status));
        return;
    }
    const std::vector<UCHAR>& bytes = *view.serialNumber;
    // Four bytes print as one ULONG in host byte order; on a little-endian host, bytes 78 56 34 12
    // give 0x12345678. Any other length prints as a hex byte string.
    if (bytes.size() == sizeof(ULONG)) {
        ULONG value;
        std::memcpy(&value, bytes.data(), sizeof(value));
        out << fmt::format("  read by the driver: 0x{:08X}\n", value);
        result["driverSerial"] = value;
    } else {
        out << fmt::format("  read by the driver: bytes {}\n", formatHex(bytes));
        result["driverSerial"] = formatHex(bytes);
    }
}

// The driver's versions are the ones it read at start; without the driver,
// the ones the device answers.
void printVersions(std::ostream& out, nlohmann::json& result, const PluggedDevice& device,
                   const CapabilityView& view) {
    const DeviceVersions answered = deviceVersions(device);
    // Each version is picked by fromDriver; the device is asked for its versions either way.
    const ULONG bootloader = view.fromDriver ? view.basic.bootloaderVersion : answered.bootloader;
    const ULONG firmware = view.fromDriver ? view.basic.firmwareVersion : answered.firmware;
    out << fmt::format("Versions ({})\n  bootloader 0x{:04X}  firmware 0x{:04X}\n",
                       view.fromDriver ? "read by the driver at start" : "the device's", bootloader, firmware);
    result["versions"] = {{"bootloader", bootloader}, {"firmware", firmware},
                          {"source", view.fromDriver ? "driver" : "device"}};
}

nlohmann::json printRecords(std::ostream& out, const CapabilityView& view) {
    // "source" tells a JSON reader whether the records came from the running driver or from the
    // profile.
    nlohmann::json caps = {{"source", view.fromDriver ? "driver" : "profile"}};
    if (view.fromDriver) {
        out << "Capability records (read from the running driver through its control codes)\n";
    } else {
        out << fmt::format("Capability records ({}: built from the product's profile, as the driver builds them "
                           "at start; the versions and the instance name are filled at start)\n",
                           view.profileReason);
        caps["reason"] = view.profileReason;
    }
    // Each record is decoded twice: once for the printed fields and once for the JSON.
    printFields(out, "BASIC_DEVICE_CAPS (848 bytes)", decodeBasic(view.basic));
    caps["basic"] = fieldsJson(decodeBasic(view.basic));
    printFields(out, "EXTENDED_DEVICE_CAPS (2504 bytes)", decodeExtended(view.extended));
    caps["extended"] = fieldsJson(decodeExtended(view.extended));
    nlohmann::json mcu = nlohmann::json::array();
    // Entries that are not present are skipped, so each JSON entry keeps its index; the printed
    // position is the entry's byte offset within EXTENDED_DEVICE_CAPS.
    for (ULONG i = 0; i < kMcuCapsEntries; ++i) {
        const MCU_CAPS_ENTRY& entry = view.extended.mcu[i];
        if (!entry.present) continue;
        const std::size_t at = offsetof(EXTENDED_DEVICE_CAPS, mcu) + i * sizeof(MCU_CAPS_ENTRY);
        printFields(out, fmt::format("MCU_CAPS_ENTRY {} (at {})", i, at), decodeMcuEntry(entry));
        nlohmann::json fields = fieldsJson(decodeMcuEntry(entry));
        fields["index"] = i;
        mcu.push_back(fields);
    }
    caps["mcu"] = mcu;
    if (view.fromDriver) {
        // No control code returns the whole module record. The heading names the fields the driver
        // supplied, and the rest are the profile's values.
        printFields(out,
                    view.moduleFieldsFromDriver.empty()
                        ? std::string("BT_MODULE_CAPS (80 bytes): no code returns it, the profile's")
                        : fmt::format("BT_MODULE_CAPS (80 bytes): no code returns it whole, {} from the driver, the "
                                      "rest the profile's",
                                      fmt::join(view.moduleFieldsFromDriver, ", ")),
                    decodeModule(view.module));
        caps["moduleFromDriver"] = view.moduleFieldsFromDriver;
    } else {
        printFields(out, "BT_MODULE_CAPS (80 bytes)", decodeModule(view.module));
    }
    caps["module"] = fieldsJson(decodeModule(view.module));
    // DEVICE_CAPS2 is shown only when the view holds one.
    if (view.caps2) {
        printFields(out, "DEVICE_CAPS2 (3592 bytes)", decodeCaps2(*view.caps2));
        caps["caps2"] = fieldsJson(decodeCaps2(*view.caps2));
    }
    // The control-code list, the product code and the version record appear only when some codes
    // were sent.
    if (!view.reads.empty()) printReads(out, caps, view);
    return caps;
}

}  // namespace

Command addShowCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand(
        "show", "show a device: identity, descriptors, interfaces, capability records, sector statistics");
    auto reference = std::make_shared<std::string>();
    app->add_option("device", *reference, "the device's number or serial number")->required();
    return Command{app, [&options, reference](CommandOutput& output) {
        LabSession session(options, "show");
        const PluggedDevice& device = session.find(*reference, true);
        // A device with a DFU chip gets its own view, and that view's exit status is returned;
        // nothing below runs for it.
        if (device.dfuChip) return showDfuDevice(session, device, output);
        std::ostream& out = output.text();
        nlohmann::json& result = output.result();
        out << deviceSummaryLine(session, device) << "\n";
        result["device"] = deviceSummaryJson(session, device);

        // The Plug and Play section is printed only when a node exists for the port's instance ID.
        if (auto node = session.machine().pnp().node(device.port->instanceId())) {
            out << fmt::format("Plug and Play\n  instance ID     {}\n  hardware IDs    {}\n  compatible IDs  {}\n"
                               "  location        {}\n  state           {} (problem {})\n",
                               node->instanceId, fmt::join(node->hardwareIds, " "), fmt::join(node->compatibleIds, " "),
                               node->location, pnp::toString(node->state), core::statusName(node->problem));
            result["pnp"] = {{"instanceId", node->instanceId},    {"hardwareIds", node->hardwareIds},
                             {"compatibleIds", node->compatibleIds}, {"location", node->location},
                             {"state", pnp::toString(node->state)}, {"problem", ULONG(node->problem)},
                             {"driver", node->service}};
        }

        const std::shared_ptr<devices::UsbDevice> model = device.usbModel();
        const USB_DEVICE_DESCRIPTOR d = model->deviceDescriptor();
        const std::vector<UCHAR> bytes = model->configurationDescriptor();
        const auto configuration = usb::parseConfiguration(bytes);
        // The pipe sizes feed only readCapabilityView, which uses them to build the bulk driver's
        // record.
        const auto [in, outSize] = bulkPipeSizes(configuration);
        // The bulk driver's records; a HID controller has the HID filter's.
        std::optional<CapabilityView> view;
        // The view is read only for devices that are neither HID nor fsim, and its presence also
        // picks the closing section below.
        if (!device.hid && !device.fsim) view = readCapabilityView(session, device, d, in, outSize);

        out << fmt::format("Device descriptor\n  bcdUSB 0x{:04X}  class 0x{:02X}/0x{:02X}/0x{:02X}  bMaxPacketSize0 {}\n"
                           "  idVendor 0x{:04X}  idProduct 0x{:04X}  bcdDevice 0x{:04X}  configurations {}\n"
                           "  strings: manufacturer {}, product {}, serial number {}\n",
                           d.bcdUSB, d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0,
                           d.idVendor, d.idProduct, d.bcdDevice, d.bNumConfigurations, d.iManufacturer, d.iProduct,
                           d.iSerialNumber);
        result["deviceDescriptor"] = {{"bcdUSB", d.bcdUSB},         {"bDeviceClass", d.bDeviceClass},
                                      {"bMaxPacketSize0", d.bMaxPacketSize0}, {"idVendor", d.idVendor},
                                      {"idProduct", d.idProduct},   {"bcdDevice", d.bcdDevice},
                                      {"iManufacturer", d.iManufacturer}, {"iProduct", d.iProduct},
                                      {"iSerialNumber", d.iSerialNumber}, {"bNumConfigurations", d.bNumConfigurations}};
        // The serial string is the record's serial as eight upper-case hex digits; for example,
        // 0x1A2B becomes "00001A2B".
        const std::string serialText = fmt::format("{:08X}", device.record.serial);
        out << fmt::format("Serial number\n  0x{:08X} (USB serial string \"{}\")\n", device.record.serial, serialText);
        result["serialString"] = serialText;
        if (view) printDriverSerial(out, result, *view);

        nlohmann::json interfaces = nlohmann::json::array();
        // When parsing fails, the configuration value prints as 0, but the descriptor's byte count
        // is still shown.
        out << fmt::format("Configuration {} ({} bytes)\n", configuration ? configuration->value : 0, bytes.size());
        if (configuration) {
            for (const usb::InterfaceInfo& i : configuration->interfaces) {
                out << fmt::format("  interface {} setting {}  class 0x{:02X}/0x{:02X}/0x{:02X}\n", i.number,
                                   i.alternateSetting, i.interfaceClass, i.subClass, i.protocol);
                nlohmann::json endpoints = nlohmann::json::array();
                for (const usb::EndpointInfo& e : i.endpoints) {
                    out << fmt::format("    endpoint 0x{:02X} {:<9} {} {:>4} bytes, interval {}\n", e.address,
                                       endpointType(e.attributes), (e.address & 0x80) ? "IN " : "OUT",
                                       e.maxPacketSize, e.interval);
                    endpoints.push_back({{"address", e.address}, {"type", endpointType(e.attributes)},
                                         {"maxPacketSize", e.maxPacketSize}, {"interval", e.interval}});
                }
                interfaces.push_back({{"number", i.number}, {"alternateSetting", i.alternateSetting},
                                      {"class", i.interfaceClass}, {"subClass", i.subClass},
                                      {"protocol", i.protocol}, {"endpoints", endpoints}});
            }
        }
        result["interfaces"] = interfaces;

        if (view) {
            printVersions(out, result, device, *view);
            result["capabilityRecords"] = printRecords(out, *view);
            // Sector statistics are printed only when readSectorStatistics returns a value, that
            // is, on a device with the sector storage.
            if (const auto statistics = readSectorStatistics(session, device)) {
                printSectorStatistics(out, result["sectorStatistics"], *statistics);
            }
        } else if (device.fsim) {
            showBusParent(session, device, output);
        } else {
            showHidController(session, device, bytes, output);
        }
        reportCapture(session, output);
        session.save();
        return output.finish(0);
    }};
}

}  // namespace lab
