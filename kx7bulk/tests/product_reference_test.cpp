// docs/products.md, the reference of the driver's products, is generated
// from the driver's own tables: this test renders it and fails when the
// committed file differs. FSIM_UPDATE_PRODUCT_REFERENCE=1 rewrites the file
// instead (then commit it).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kx7bulk/identity/capability_profiles.h"
#include "kx7bulk/identity/product_table.h"

namespace {

using namespace kx7bulk;

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
    return out;
}

std::string family(ULONG code) {
    if (RowFor(transportProfiles(), code)->txUpdateFamily) return "second family";
    if (RowFor(transportProfiles(), code)->btDisplayModule) return "display module";
    if (RowFor(identificationProfiles(), code)->bulkBootloader) return "classic";
    return "other";
}

std::vector<std::string> services(ULONG code) {
    const IdentificationRow& id = *RowFor(identificationProfiles(), code);
    const FlashRow& flash = *RowFor(flashProfiles(), code);
    const EepromRow& eeprom = *RowFor(eepromProfiles(), code);
    const TransportRow& transport = *RowFor(transportProfiles(), code);
    const ExtendedRegionRow& region = *RowFor(extendedRegionProfiles(), code);
    const ExtendedProtocolRow& protocol = *RowFor(extendedProtocolProfiles(), code);
    const ModuleRow& module = *RowFor(moduleProfiles(), code);
    std::vector<std::string> out;
    // A product without its own firmware update updates its display module.
    out.push_back(flash.firmwareUpdateSupported ? "firmware update"
                  : module.moduleServiceEnabled  ? "display module firmware update"
                                                 : "no firmware update");
    if (flash.bootloaderAtStart) out.push_back("bootloader at start");
    if (eeprom.eepromSpaceSupported) out.push_back("EEPROM access");
    if (RowFor(space3Profiles(), code) != nullptr) out.push_back("memory space 3");
    out.push_back(id.serialNumberReadable ? fmt::format("{}-byte serial number", id.serialLength)
                                          : "no readable serial number");
    if (region.unlockHandshake) out.push_back("unlock handshake");
    if (transport.extraMcuCount) out.push_back(fmt::format("extra processors: {}", transport.extraMcuCount));
    if (transport.bulkModeSupported) out.push_back("bulk mode");
    if (module.moduleServiceEnabled) out.push_back("Bluetooth display module service");
    if (protocol.dfuRomCompanion) out.push_back("DFU ROM companion");
    if (protocol.bulkFsService) out.push_back("sector storage");
    if (DeviceCaps2RowFor(code) != nullptr) out.push_back("DEVICE_CAPS2");
    return out;
}

std::string render() {
    std::ostringstream out;
    out << "# Products of the bulk driver\n\n"
           "Generated from the driver's product and capability tables\n"
           "(`kx7bulk/identity/product_table.cpp`, `kx7bulk/identity/capability_profiles.cpp`) by\n"
           "`kx7bulk/tests/product_reference_test.cpp`; do not edit by hand. To\n"
           "refresh it, run that test with `FSIM_UPDATE_PRODUCT_REFERENCE=1`.\n\n"
           "The products have no model names here: a product is its product code.\n"
           "Product IDs are under the maker's vendor ID 0x3A9C (devices that describe\n"
           "themselves with the parent company's vendor ID 0x5B21 are recognised from\n"
           "their device descriptor too). Family: classic (bulk bootloader commands),\n"
           "second family (vendor-request update protocol) or display module (a\n"
           "Bluetooth display module behind the device).\n\n"
           "| code | product IDs | interface GUID | second interface GUID | family | services |\n"
           "|---|---|---|---|---|---|\n";
    for (ULONG code = 1; code <= kLastProductCode; ++code) {
        std::vector<std::string> ids;
        for (const ProductRow& row : productTable()) {
            if (row.productCode == code && row.productId != 0) ids.push_back(fmt::format("0x{:04X}", row.productId));
        }
        const bool companion = RowFor(extendedProtocolProfiles(), code)->dfuRomCompanion != 0;
        std::string second = "—";
        if (auto guid = SecondInterfaceGuidFor(code, companion, kDfuRomCompanionId)) {
            second = core::toString(*guid);
            if (!SecondInterfaceGuidFor(code, false, 0)) second += " when the DFU ROM companion answers";
        }
        out << fmt::format("| {} | {} | {} | {} | {} | {} |\n", code, ids.empty() ? "none" : join(ids, ", "),
                           core::toString(*InterfaceGuidFor(code)), second, family(code), join(services(code), ", "));
    }
    return out.str();
}

TEST(ProductReference, TheCommittedReferenceMatchesTheTables) {
    const std::string path = std::string(FSIM_SOURCE_DIR) + "/docs/products.md";
    const std::string expected = render();
    if (const char* update = std::getenv("FSIM_UPDATE_PRODUCT_REFERENCE"); update != nullptr && update[0] == '1') {
        std::ofstream(path, std::ios::binary) << expected;
    }
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path << " is missing; run this test with FSIM_UPDATE_PRODUCT_REFERENCE=1";
    std::stringstream committed;
    committed << file.rdbuf();
    EXPECT_EQ(committed.str(), expected) << path << " is stale; run this test with FSIM_UPDATE_PRODUCT_REFERENCE=1";
}

// Every code is in exactly one family, and the three families are the ones
// the reference names.
TEST(ProductReference, EveryCodeHasOneKnownFamily) {
    for (ULONG code = 1; code <= kLastProductCode; ++code) EXPECT_NE(family(code), "other") << code;
    EXPECT_EQ(family(1), "classic");
    EXPECT_EQ(family(24), "second family");
    EXPECT_EQ(family(29), "display module");
}

}  // namespace
