// show: one device in full: identity, Plug and Play node, descriptors and
// interfaces, serial number, versions and its capability records decoded
// field by field. The records are built from the product's profile the way
// the driver builds them at start (the driver's own copy is read through
// its control interface once that exists).
#include <fmt/format.h>

#include "platform/core/ntstatus.h"
#include "platform/usb/configuration.h"
#include "tools/lab/caps_fields.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/profile_records.h"

namespace lab {
namespace {

const char* endpointType(UCHAR attributes) {
    switch (attributes & 3) {
    case 0: return "control";
    case 1: return "isochronous";
    case 2: return "bulk";
    default: return "interrupt";
    }
}

nlohmann::json fieldsJson(const std::vector<DecodedField>& fields) {
    nlohmann::json object = nlohmann::json::object();
    for (const DecodedField& field : fields) {
        if (field.kind == DecodedField::Kind::Number) {
            object[field.name] = field.number;
        } else {
            object[field.name] = field.text;
        }
    }
    return object;
}

void printFields(std::ostream& out, const std::string& title, const std::vector<DecodedField>& fields) {
    out << title << "\n";
    for (const DecodedField& field : fields) {
        const std::string value = field.kind == DecodedField::Kind::Number ? formatNumber(field.number)
                                  : field.kind == DecodedField::Kind::Text ? "\"" + field.text + "\""
                                                                           : field.text;
        out << fmt::format("  {:>4}  {:<28} {}\n", field.offset, field.name, value);
    }
}

// The pipe sizes the driver passes to the record: the first bulk endpoint
// of each direction of the first interface.
std::pair<ULONG, ULONG> bulkPipeSizes(const std::optional<usb::ConfigurationInfo>& configuration) {
    ULONG in = 0, out = 0;
    if (configuration && !configuration->interfaces.empty()) {
        for (const usb::EndpointInfo& endpoint : configuration->interfaces.front().endpoints) {
            if ((endpoint.attributes & 3) != 2) continue;
            ULONG& size = (endpoint.address & 0x80) ? in : out;
            if (size == 0) size = endpoint.maxPacketSize;
        }
    }
    return {in, out};
}

}  // namespace

Command addShowCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("show", "show a device: identity, descriptors, interfaces, capability records");
    auto reference = std::make_shared<std::string>();
    app->add_option("device", *reference, "the device's number or serial number")->required();
    return Command{app, [&options, reference](CommandOutput& output) {
        LabSession session(options, "show");
        const PluggedDevice& device = session.find(*reference);
        std::ostream& out = output.text();
        nlohmann::json& result = output.result();
        out << deviceSummaryLine(session, device) << "\n";
        result["device"] = deviceSummaryJson(session, device);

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

        const USB_DEVICE_DESCRIPTOR d = device.model->deviceDescriptor();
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
        const std::string serialText = fmt::format("{:08X}", device.record.serial);
        out << fmt::format("Serial number\n  0x{:08X} (USB serial string \"{}\")\n", device.record.serial, serialText);
        result["serialString"] = serialText;

        const std::vector<UCHAR> bytes = device.model->configurationDescriptor();
        const auto configuration = usb::parseConfiguration(bytes);
        nlohmann::json interfaces = nlohmann::json::array();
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

        const DeviceVersions versions = deviceVersions(device);
        out << fmt::format("Versions\n  bootloader 0x{:04X}  firmware 0x{:04X}\n", versions.bootloader,
                           versions.firmware);

        const auto [in, outSize] = bulkPipeSizes(configuration);
        const ProfileRecords records(device.record.productCode, d, in, outSize);
        out << "Capability records (built from the product's profile, as the driver builds them at start; the "
               "versions are filled at start)\n";
        nlohmann::json caps = {{"source", "profile"}};
        const BASIC_DEVICE_CAPS application = BasicDeviceCapsForApplication(records.basic());
        printFields(out, "BASIC_DEVICE_CAPS (848 bytes)", decodeBasic(application));
        caps["basic"] = fieldsJson(decodeBasic(application));
        printFields(out, "EXTENDED_DEVICE_CAPS (2504 bytes)", decodeExtended(records.extended()));
        caps["extended"] = fieldsJson(decodeExtended(records.extended()));
        nlohmann::json mcu = nlohmann::json::array();
        for (ULONG i = 0; i < kMcuCapsEntries; ++i) {
            const MCU_CAPS_ENTRY& entry = records.extended().mcu[i];
            if (!entry.present) continue;
            printFields(out, fmt::format("MCU_CAPS_ENTRY {} (at {})", i, offsetof(EXTENDED_DEVICE_CAPS, mcu) + i * sizeof(MCU_CAPS_ENTRY)),
                        decodeMcuEntry(entry));
            nlohmann::json fields = fieldsJson(decodeMcuEntry(entry));
            fields["index"] = i;
            mcu.push_back(fields);
        }
        caps["mcu"] = mcu;
        printFields(out, "BT_MODULE_CAPS (80 bytes)", decodeModule(records.module()));
        caps["module"] = fieldsJson(decodeModule(records.module()));
        if (records.caps2()) {
            printFields(out, "DEVICE_CAPS2 (3592 bytes)", decodeCaps2(*records.caps2()));
            caps["caps2"] = fieldsJson(decodeCaps2(*records.caps2()));
        }
        result["capabilityRecords"] = caps;
        reportCapture(session, output);
        session.save();
        return output.finish(0);
    }};
}

}  // namespace lab
