/*
 * Gathers everything `show` reports for a HID controller and writes each part twice: as text to
 * the command's stream and as keys of its JSON result. showHidController calls the printers in a
 * fixed order: HID descriptor, report descriptor, collections, identification answers, then the
 * filter record. Each printer writes only its own top-level key ("hidDescriptor",
 * "reportDescriptor", "collections", "identification", "filter"). The HID descriptor is found by
 * walking the raw configuration bytes. The filter record is read straight from the filter's device
 * context, which is found through the PnP node of the device's port.
 */
#include "tools/lab/commands/hid_show.h"

#include <fmt/format.h>

#include <algorithm>

#include "PelHidUsbDeviceLower/device/filter_context.h"
#include "PelHidUsbDeviceLower/lifecycle/driver_package.h"
#include "platform/core/guid.h"
#include "platform/core/ntstatus.h"
#include "platform/hid/report_descriptor.h"
#include "platform/wdf/device.h"
#include "tools/lab/caps_fields.h"
#include "tools/lab/commands/record_fields.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/hid_collection.h"

namespace lab {
namespace {

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// The HID descriptor in the configuration (type 0x21): bcdHID, country and
// the report descriptor's length.
void printHidDescriptor(std::ostream& out, nlohmann::json& result, const std::vector<UCHAR>& configuration) {
    // Steps from descriptor to descriptor by each one's own length byte. It stops when fewer than
    // two bytes are left, or when a length is below 2, since a length of 0 would never advance.
    for (std::size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2;
         at += configuration[at]) {
        const UCHAR length = configuration[at];
        // Skips descriptors of another type, ones too short to hold the fields read below, and
        // ones running past the end of the configuration; only the first one that passes is
        // reported.
        if (configuration[at + 1] != hid::kHidDescriptorType || length < 9 || at + length > configuration.size()) {
            continue;
        }
        const UCHAR* d = &configuration[at];
        // Fields are little-endian at fixed offsets: for 09 21 11 01 00 01 22 3F 00 this gives
        // bcdHID 0x0111, country 0, one descriptor and a 63-byte report descriptor.
        const USHORT bcdHid = USHORT(d[2] | d[3] << 8);
        const USHORT reportLength = USHORT(d[7] | d[8] << 8);
        out << fmt::format("HID descriptor\n  bcdHID 0x{:04X}  country {}  descriptors {}  report descriptor {} bytes\n",
                           bcdHid, d[4], d[5], reportLength);
        result["hidDescriptor"] = {{"bcdHID", bcdHid}, {"country", d[4]}, {"descriptors", d[5]},
                                   {"reportDescriptorLength", reportLength}};
        return;
    }
    // Reached only when no descriptor passed the checks; the JSON result then has no
    // "hidDescriptor" key.
    out << "HID descriptor\n  none in the configuration\n";
}

// One {"id","bytes"} object per report, in the order fields.lengths iterates; an empty map gives
// an empty array.
nlohmann::json reportLengths(const hid::ReportFields& fields) {
    nlohmann::json lengths = nlohmann::json::array();
    for (const auto& [id, bytes] : fields.lengths) lengths.push_back({{"id", id}, {"bytes", bytes}});
    return lengths;
}

// Joins reports as "0x01 (8 bytes), 0x02 (4 bytes)" and prints "none" when the collection declares
// no report of this kind.
std::string reportList(const hid::ReportFields& fields) {
    std::string text;
    for (const auto& [id, bytes] : fields.lengths) {
        text += fmt::format("{}0x{:02X} ({} bytes)", text.empty() ? "" : ", ", id, bytes);
    }
    return text.empty() ? "none" : text;
}

// The report descriptor as the device gives it, and the reports it declares.
void printReportDescriptor(std::ostream& out, nlohmann::json& result, const std::vector<UCHAR>& bytes) {
    // The hex dump is printed before parsing, so the bytes are shown even when the descriptor
    // cannot be parsed.
    out << fmt::format("Report descriptor ({} bytes)\n{}", bytes.size(), hexDump(bytes, "  "));
    nlohmann::json json = {{"bytes", formatHex(bytes)}, {"length", bytes.size()}};
    const hid::ParseResult parsed = hid::parseReportDescriptor(bytes);
    // On a parse failure the JSON keeps bytes, length and the error, with no "collections" or
    // "reportIds" keys.
    if (!parsed.descriptor) {
        out << fmt::format("  not readable: {}\n", parsed.error);
        json["error"] = parsed.error;
        result["reportDescriptor"] = std::move(json);
        return;
    }
    nlohmann::json collections = nlohmann::json::array();
    for (const hid::TopLevelCollection& c : parsed.descriptor->collections) {
        out << fmt::format("  collection usage page 0x{:04X} usage 0x{:04X}\n    input reports    {}\n"
                           "    output reports   {}\n    feature reports  {}\n",
                           c.usagePage, c.usage, reportList(c.input), reportList(c.output), reportList(c.feature));
        collections.push_back({{"usagePage", c.usagePage},
                               {"usage", c.usage},
                               {"inputReports", reportLengths(c.input)},
                               {"outputReports", reportLengths(c.output)},
                               {"featureReports", reportLengths(c.feature)}});
    }
    json["collections"] = std::move(collections);
    json["reportIds"] = parsed.descriptor->usesReportIds;
    result["reportDescriptor"] = std::move(json);
}

void printCollections(std::ostream& out, nlohmann::json& result, LabSession& session, const PluggedDevice& device) {
    // An empty list means no collection is enabled, and the header says so instead of printing a
    // count.
    const std::vector<CollectionFacts> collections = readCollections(session, device);
    out << fmt::format("HID collections (as an application opens them: {})\n",
                       collections.empty() ? "none is enabled" : std::to_string(collections.size()));
    nlohmann::json list = nlohmann::json::array();
    for (const CollectionFacts& c : collections) {
        out << fmt::format("  {}\n    path {}\n", c.instanceId, c.path);
        // The open status is stored as a plain ULONG number so failures stay visible in JSON as
        // well as by name in the text.
        nlohmann::json json = {{"instanceId", c.instanceId}, {"path", c.path}, {"openStatus", ULONG(c.openStatus)}};
        // A collection that cannot be opened gets only its instance ID, path and status;
        // attributes, caps and strings are not looked at.
        if (!NT_SUCCESS(c.openStatus)) {
            out << fmt::format("    cannot be opened: {}\n", core::statusName(c.openStatus));
            list.push_back(std::move(json));
            continue;
        }
        if (c.attributes) {
            out << fmt::format("    vendor 0x{:04X}  product 0x{:04X}  version 0x{:04X}\n", c.attributes->VendorID,
                               c.attributes->ProductID, c.attributes->VersionNumber);
            json["attributes"] = {{"vendorId", c.attributes->VendorID}, {"productId", c.attributes->ProductID},
                                  {"version", c.attributes->VersionNumber}};
        }
        if (c.caps) {
            const HIDP_CAPS& caps = *c.caps;
            out << fmt::format("    usage page 0x{:04X}  usage 0x{:04X}\n    report lengths: input {}  output {}  "
                               "feature {} bytes\n",
                               caps.UsagePage, caps.Usage, caps.InputReportByteLength, caps.OutputReportByteLength,
                               caps.FeatureReportByteLength);
            json["usagePage"] = caps.UsagePage;
            json["usage"] = caps.Usage;
            json["inputReportByteLength"] = caps.InputReportByteLength;
            json["outputReportByteLength"] = caps.OutputReportByteLength;
            json["featureReportByteLength"] = caps.FeatureReportByteLength;
        } else {
            // With no caps, the usage and report-length keys are left out of this collection's
            // JSON.
            out << "    no capabilities (the preparsed data cannot be read)\n";
        }
        // The name serves both as the printed label and as the JSON key; a missing string prints
        // "none" and adds no key.
        auto string = [&](const char* name, const std::optional<std::u16string>& text) {
            out << fmt::format("    {:<13} {}\n", name, text ? "\"" + narrow(*text) + "\"" : "none");
            if (text) json[name] = narrow(*text);
        };
        string("product", c.product);
        string("manufacturer", c.manufacturer);
        string("serialNumber", c.serial);
        list.push_back(std::move(json));
    }
    result["collections"] = std::move(list);
}

// The identification answers of the emulated controller (what the filter reads).
void printIdentification(std::ostream& out, nlohmann::json& result, const devices::HidController& controller) {
    const devices::HidControllerState s = controller.state();
    // The state's own wheel type wins when set; otherwise the controller's fixed facts supply it.
    const UCHAR wheelType = s.wheelType.value_or(controller.facts().wheelType);
    out << fmt::format("Identification answers (the device's)\n  serial 0x{:016X}  ID byte 0x{:02X}  flags 0x{:02X}\n"
                       "  version words 0x{:04X} 0x{:04X} 0x{:04X}  wheel-base versions 0x{:04X} 0x{:04X}  wheel type {}\n",
                       s.serial, s.idByte, s.flags, s.w1, s.w4, s.w6, s.v1, s.v2, wheelType);
    result["identification"] = {{"serial", s.serial}, {"idByte", s.idByte}, {"flags", s.flags}, {"w1", s.w1},
                                {"w4", s.w4},         {"w6", s.w6},         {"v1", s.v1},       {"v2", s.v2},
                                {"wheelType", wheelType}};
}

// The filter's device context on the controller's stack (the device object
// attached to the USB device's PDO), when the filter is there.
const pelhid::DEVICE_EXTENSION* filterContext(LabSession& session, const PluggedDevice& device) {
    // Without a port there is no PnP node to look up, so there is no filter to find.
    if (!device.port) return nullptr;
    const auto node = session.machine().pnp().node(device.port->instanceId());
    if (!node || node->pdo == nullptr || node->pdo->AttachedDevice == nullptr) return nullptr;
    // The device attached above the PDO is taken as the filter's only when the node lists the
    // filter service among its lower filters.
    if (std::find(node->lowerFilters.begin(), node->lowerFilters.end(), pelhid::kFilterServiceName) ==
        node->lowerFilters.end()) {
        return nullptr;
    }
    wdf::Device* filter = wdf::Device::of(node->pdo->AttachedDevice);
    // Maps the attached device object to its WDF device and then to the filter's context; either
    // step may yield null.
    return filter == nullptr ? nullptr : pelhid::FilterGetData(filter);
}

// The filter's capability record. No application path serves it in this
// lab yet: it is read from the filter's device context, and labelled so.
void printFilterRecord(std::ostream& out, nlohmann::json& result, LabSession& session, const PluggedDevice& device) {
    pelhid::DEVICE_EXTENSION* filter = const_cast<pelhid::DEVICE_EXTENSION*>(filterContext(session, device));
    if (filter == nullptr) {
        // A null context covers every case in filterContext: no port, no node or PDO, nothing
        // attached, or the filter not listed.
        out << "HID filter\n  not on the device's stack (the device has not started)\n";
        result["filter"] = {{"present", false}};
        return;
    }
    // The three flags are read through ReadFlag and turned into booleans.
    const bool valid = pelhid::ReadFlag(&filter->capsValid) != 0;
    const bool prepared = pelhid::ReadFlag(&filter->prepared) != 0;
    const bool interfaceEnabled = pelhid::ReadFlag(&filter->interfaceEnabled) != 0;
    // An unset interface GUID becomes an empty string, which prints "none" and is stored as "" in
    // JSON.
    const std::string guid = filter->interfaceGuidSet ? core::toString(filter->interfaceGuid) : std::string();
    out << fmt::format("HID filter ({})\n  product code {}  product ID 0x{:04X}  revision 0x{:04X}\n"
                       "  prepared {}  record valid {}  serial 0x{:016X}\n  interface {} {}\n",
                       pelhid::kFilterServiceName, filter->productCode, filter->productId, filter->revision,
                       prepared ? "yes" : "no", valid ? "yes" : "no", filter->currentSerial,
                       guid.empty() ? "none" : guid, interfaceEnabled ? "(enabled)" : "(not enabled)");
    nlohmann::json json = {{"present", true},
                           {"productCode", filter->productCode},
                           {"productId", filter->productId},
                           {"revision", filter->revision},
                           {"prepared", prepared},
                           {"capsValid", valid},
                           {"currentSerial", filter->currentSerial},
                           {"interfaceGuid", guid},
                           {"interfaceEnabled", interfaceEnabled}};
    // The capability record is decoded once, and the same fields feed both the text table and the
    // JSON.
    const std::vector<DecodedField> fields = decodeCaps2(filter->caps);
    printFields(out,
                "DEVICE_CAPS2 (3592 bytes), read from the filter's device context: no application path serves it "
                "in the lab yet",
                fields);
    json["caps2"] = fieldsJson(fields);
    json["caps2Source"] = "filter device context";
    result["filter"] = std::move(json);
}

}  // namespace

// Expects device.hid to be set, since it is dereferenced for the report descriptor and
// identification; configuration holds the device's raw configuration descriptor bytes.
void showHidController(LabSession& session, const PluggedDevice& device, const std::vector<UCHAR>& configuration,
                       CommandOutput& output) {
    std::ostream& out = output.text();
    nlohmann::json& result = output.result();
    printHidDescriptor(out, result, configuration);
    printReportDescriptor(out, result, device.hid->options().reportDescriptor);
    printCollections(out, result, session, device);
    printIdentification(out, result, *device.hid);
    printFilterRecord(out, result, session, device);
}

}  // namespace lab
