// plug: a new emulated controller (or a hub, "hub[:PORTS]") on the
// shallowest free port of a host controller, kept in the state for the next
// commands.
#include <fmt/format.h>

#include "devices/dfuse_products.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

// Adds a hub, a DFU chip by its product name, or an emulated controller to the machine state, and
// reports what was plugged. The product text is tried in that order, so "hub" and "hub:N" are
// never taken as products. Each path starts its own LabSession only after its input has been
// parsed, reports the plugged item, and then saves the session. parseSerial accepts whatever
// parseNumber does and rejects anything else with a message.
ULONG parseSerial(const std::string& text) {
    const std::optional<ULONG> value = parseNumber(text);
    if (!value) throw LabError(fmt::format("--serial {} is not a 32-bit number (decimal, or hexadecimal with 0x)", text));
    return *value;
}

// "hub" or "hub:PORTS": the hub's port count; nothing for another product.
std::optional<USHORT> hubPorts(const std::string& product) {
    // A bare "hub" takes kAutomaticHubPorts; "hub:4" asks for 4 ports.
    if (product == "hub") return kAutomaticHubPorts;
    if (!product.starts_with("hub:")) return std::nullopt;
    const std::optional<ULONG> ports = parseNumber(product.substr(4));
    // A port count of 0, an unparsable count, or one above kMaxHubPorts throws, for example
    // "hub:0".
    if (!ports || *ports == 0 || *ports > kMaxHubPorts) {
        throw LabError(fmt::format("\"{}\": a hub has 1 to {} ports", product, kMaxHubPorts));
    }
    return USHORT(*ports);
}

}  // namespace

Command addPlugCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("plug", "plug an emulated controller into the machine");
    struct Arguments {
        std::string product;
        std::string serial;
        unsigned controller = 1;
    };
    auto arguments = std::make_shared<Arguments>();
    app->add_option("product", arguments->product,
                    "product code (1 to 31), product ID (0xB363), a DFU chip's product (sidestick-1), or hub[:PORTS]")
        ->required();
    // CLI11 rejects a number outside 1 to kMaxControllers before the command runs.
    app->add_option("--controller", arguments->controller,
                    fmt::format("the host controller (1 to {}; one more than the machine has adds it)", kMaxControllers))
        ->check(CLI::Range(1u, kMaxControllers));
    app->add_option("--serial", arguments->serial, "its serial number (default: product ID and device number)");
    return Command{app, [&options, arguments](CommandOutput& output) {
                       if (const std::optional<USHORT> ports = hubPorts(arguments->product)) {
                           LabSession session(options, "plug");
                           const PluggedHub& hub = session.plugHub(*ports, arguments->controller);
                           output.text() << "plugged " << hubSummaryLine(hub) << "\n";
                           output.result()["hub"] = hubSummaryJson(hub);
                           reportCapture(session, output);
                           session.save();
                           return output.finish(0);
                       }
                       // A DFU chip's product name is matched before resolveProduct, so those
                       // names never reach it.
                       if (devices::FindDfuSeProduct(arguments->product) != nullptr) {
                           LabSession session(options, "plug");
                           PluggedDevice& device = session.plugDfuChip(arguments->product, arguments->controller);
                           output.text() << "plugged " << deviceSummaryLine(session, device) << "\n";
                           output.result()["device"] = deviceSummaryJson(session, device);
                           reportCapture(session, output);
                           session.save();
                           return output.finish(0);
                       }
                       const ProductChoice product = resolveProduct(arguments->product);
                       std::optional<ULONG> serial;
                       // Without --serial the value stays empty, leaving the choice of serial
                       // number to the session.
                       if (!arguments->serial.empty()) serial = parseSerial(arguments->serial);
                       LabSession session(options, "plug");
                       PluggedDevice& device = session.plug(product, serial, arguments->controller);
                       output.text() << "plugged " << deviceSummaryLine(session, device) << "\n";
                       output.result()["device"] = deviceSummaryJson(session, device);
                       reportCapture(session, output);
                       session.save();
                       return output.finish(0);
                   }};
}

}  // namespace lab
