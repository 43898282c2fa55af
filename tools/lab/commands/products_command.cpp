// products: the bulk driver's products with the key fields of each one's
// capability profile, and whether the lab can plug it; then the HID
// controllers with the HID filter's product codes.
#include <fmt/format.h>

#include "devices/product_catalogue.h"
#include "kx7bulk/identity/product_table.h"
#include "platform/core/guid.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/hid_products.h"
#include "tools/lab/profile_records.h"

namespace lab {
namespace {

// One bulk-driver product code, with every nonzero product ID the product table gives it, in table
// order, and the device facts of the first of those IDs that FindProductDevice resolves.
struct ProductLine {
    ULONG code;
    std::vector<USHORT> productIds;
    const devices::ProductDeviceFacts* device;  // null: no device is ever identified as it
};

// Builds a line for every code from 1 through kLastProductCode, including codes no row names, so
// each code gets a row. The whole table is scanned once per code. For example, rows (code 5, ID
// 0x0010) and (code 5, ID 0) give code 5 the single ID 0x0010.
std::vector<ProductLine> productLines() {
    std::vector<ProductLine> lines;
    for (ULONG code = 1; code <= kx7bulk::kLastProductCode; ++code) {
        ProductLine line{code, {}, nullptr};
        for (const kx7bulk::ProductRow& row : kx7bulk::productTable()) {
            // Rows of other codes are skipped, and so are rows with product ID 0, which name no
            // ID.
            if (row.productCode != code || row.productId == 0) continue;
            line.productIds.push_back(row.productId);
            // Only the first ID that resolves sets the device. Later IDs are still listed but
            // never replace it.
            if (line.device == nullptr) line.device = devices::FindProductDevice(row.productId);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The short label for the HID filter's identification kind, shared by the text table and the JSON.
const char* identificationName(devices::HidIdentification identification) {
    using I = devices::HidIdentification;
    switch (identification) {
    case I::FeatureF2SerialAt8: return "feature F2";
    case I::FeatureF2IdAndSerial: return "feature F2, ID byte";
    case I::FeatureF1: return "feature F1";
    case I::Feature00: return "feature 0";
    case I::WheelBase: return "wheel base";
    case I::Rim: return "wheel rim";
    }
    // Reached only for a value outside the listed cases, which gets an empty label.
    return "";
}

// The HID controllers, by the HID filter's product code.
nlohmann::json listHidControllers(std::ostream& out) {
    // The header's widths match the row format below, so the columns line up.
    out << fmt::format("\nHID controllers (plug hid:CODE or the product ID; codes are the HID filter's)\n"
                       "{:>4}  {:<10}  {:<8}  {:<26}  {:<20}  {}\n",
                       "code", "product ID", "revision", "name", "identification", "plug");
    nlohmann::json list = nlohmann::json::array();
    for (const devices::HidProductFacts& facts : devices::hidProducts()) {
        const ULONG code = hidProductCode(facts);
        // A present reason means the lab cannot plug this controller. It follows "no:" in the text
        // and becomes the JSON "reason".
        const std::optional<std::string> reason = hidUnpluggableReason(facts);
        const std::u16string wide = facts.product;
        // Each UTF-16 code unit is narrowed to one char, which leaves plain ASCII names as they
        // are.
        const std::string name(wide.begin(), wide.end());
        out << fmt::format("{:>4}  0x{:04X}      0x{:04X}    {:<26}  {:<20}  {}\n", code, facts.productId,
                           facts.bcdDevice, name, identificationName(facts.identification),
                           reason ? "no: " + *reason : "yes");
        // productIds is a one-element array, so HID entries have the same member names as the bulk
        // entries.
        nlohmann::json entry = {{"kind", "hid"},
                                {"productCode", code},
                                {"productIds", {facts.productId}},
                                {"revision", facts.bcdDevice},
                                {"name", name},
                                {"identification", identificationName(facts.identification)},
                                {"pluggable", !reason}};
        if (reason) entry["reason"] = *reason;
        list.push_back(std::move(entry));
    }
    return list;
}

// The checks run in order: a bulk bootloader makes the product "classic" even when the module
// service is also enabled. Only a product with neither flag is "second family".
const char* familyOf(const ProfileRecords& profile) {
    if (profile.basic().bulkBootloader) return "classic";
    if (profile.module().moduleServiceEnabled) return "display module";
    return "second family";
}

}  // namespace

// The lambda captures options by reference, so the LabOptions must outlive the returned Command.
Command addProductsCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("products", "list the products and the key fields of their profiles");
    return Command{app, [&options](CommandOutput& output) {
                       // The machine takes the lab's seed and is created before any
                       // ProfileRecords. It stays alive until the lambda returns.
                       sim::MachineOptions machineOptions;
                       machineOptions.seed = options.seed;
                       sim::Machine machine(machineOptions);  // the records live in a machine's pool
                       output.text() << fmt::format("{:>4}  {:<14}  {:<14}  {:<23}  {:>10}  {:>6}  {:>6}  {:<6}  {}\n",
                                                    "code", "product IDs", "family", "flash", "app start", "EEPROM",
                                                    "serial", "update", "interface GUID");
                       nlohmann::json products = nlohmann::json::array();
                       // Every code gets a row, even a code without product IDs or device facts.
                       for (const ProductLine& line : productLines()) {
                           USB_DEVICE_DESCRIPTOR descriptor{};
                           descriptor.idVendor = kx7bulk::kVendorId;
                           // A code with no product ID gets idProduct 0.
                           descriptor.idProduct = line.productIds.empty() ? 0 : line.productIds.front();
                           // Without device facts the profile is built from default values: USB
                           // 1.1 (BCD 0x0110), device release 0x0100 and 64-byte bulk packets in
                           // both directions.
                           descriptor.bcdUSB = line.device ? line.device->bcdUSB : 0x0110;
                           descriptor.bcdDevice = line.device ? line.device->bcdDevice : 0x0100;
                           const ULONG in = line.device ? line.device->bulkInMaxPacket : 64;
                           const ULONG out = line.device ? line.device->bulkOutMaxPacket : 64;
                           // The profile is derived from the code, the descriptor built above and
                           // the two bulk packet sizes. Every column below comes from it.
                           const ProfileRecords profile(line.code, descriptor, in, out);
                           const BASIC_DEVICE_CAPS& c = profile.basic();

                           std::string ids;
                           nlohmann::json idList = nlohmann::json::array();
                           for (USHORT id : line.productIds) {
                               // A comma goes before every ID but the first. For example, 0x0010
                               // then 0x0020 give "0x0010,0x0020".
                               ids += fmt::format("{}0x{:04X}", ids.empty() ? "" : ",", id);
                               idList.push_back(id);
                           }
                           // When the serial number is readable the column shows its byte count,
                           // for example "16 B". Otherwise it shows "none".
                           const std::string serial =
                               c.serialNumberReadable ? fmt::format("{} B", c.serialNumberBytes) : "none";
                           output.text() << fmt::format(
                               "{:>4}  {:<14}  {:<14}  0x{:08X}-0x{:08X}  0x{:08X}  {:>6}  {:>6}  {:<6}  {}\n",
                               line.code, ids.empty() ? "none" : ids, familyOf(profile), c.flashStartAddress,
                               c.flashEndAddress, c.appStartAddress, c.eepromSize, serial,
                               c.firmwareUpdateSupported ? "yes" : "no", core::toString(c.interfaceGuid));
                           products.push_back({{"productCode", line.code},
                                               {"productIds", idList},
                                               {"pluggable", line.device != nullptr},
                                               {"family", familyOf(profile)},
                                               {"interfaceGuid", core::toString(c.interfaceGuid)},
                                               {"flashStartAddress", c.flashStartAddress},
                                               {"flashEndAddress", c.flashEndAddress},
                                               {"appStartAddress", c.appStartAddress},
                                               {"eepromSize", c.eepromSize},
                                               {"serialNumberReadable", c.serialNumberReadable != 0},
                                               {"serialNumberBytes", c.serialNumberBytes},
                                               {"firmwareUpdateSupported", c.firmwareUpdateSupported != 0},
                                               {"btDisplayModule", c.btDisplayModule != 0},
                                               {"extraMcuCount", c.extraMcuCount},
                                               {"caps2", profile.caps2().has_value()}});
                       }
                       output.text() << "Codes 13 and 26 have a profile but no product ID: they cannot be plugged.\n";
                       output.result()["products"] = std::move(products);
                       // The HID table is printed after the bulk table. Its JSON goes under
                       // "hidProducts", beside "products".
                       output.result()["hidProducts"] = listHidControllers(output.text());
                       return output.finish(0);
                   }};
}

}  // namespace lab
