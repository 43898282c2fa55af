// plug: a new emulated controller on the first free root port, kept in the
// state for the next commands.
#include <fmt/format.h>

#include "devices/dfuse_products.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

ULONG parseSerial(const std::string& text) {
    const std::optional<ULONG> value = parseNumber(text);
    if (!value) throw LabError(fmt::format("--serial {} is not a 32-bit number (decimal, or hexadecimal with 0x)", text));
    return *value;
}

}  // namespace

Command addPlugCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("plug", "plug an emulated controller into the machine");
    struct Arguments {
        std::string product;
        std::string serial;
    };
    auto arguments = std::make_shared<Arguments>();
    app->add_option("product", arguments->product, "product code (1 to 31), product ID (0xB363), or a DFU chip's product (sidestick-1)")->required();
    app->add_option("--serial", arguments->serial, "its serial number (default: product ID and device number)");
    return Command{app, [&options, arguments](CommandOutput& output) {
                       if (devices::FindDfuSeProduct(arguments->product) != nullptr) {
                           LabSession session(options, "plug");
                           PluggedDevice& device = session.plugDfuChip(arguments->product);
                           output.text() << "plugged " << deviceSummaryLine(session, device) << "\n";
                           output.result()["device"] = deviceSummaryJson(session, device);
                           reportCapture(session, output);
                           session.save();
                           return output.finish(0);
                       }
                       const ProductChoice product = resolveProduct(arguments->product);
                       std::optional<ULONG> serial;
                       if (!arguments->serial.empty()) serial = parseSerial(arguments->serial);
                       LabSession session(options, "plug");
                       PluggedDevice& device = session.plug(product, serial);
                       output.text() << "plugged " << deviceSummaryLine(session, device) << "\n";
                       output.result()["device"] = deviceSummaryJson(session, device);
                       reportCapture(session, output);
                       session.save();
                       return output.finish(0);
                   }};
}

}  // namespace lab
