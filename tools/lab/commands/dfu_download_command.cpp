// dfu-download: an image from a file on the host downloaded into a plugged
// ST bootloader's internal flash through the DFU driver, as a DFU
// application does it (dfu_download.h). Exit status 0 when the chip took
// the image, 2 when the download ran and the chip refused a step (named),
// 1 when it could not be run at all (no such chip, a missing file, an image
// that does not fit the flash).
#include <fmt/format.h>

#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/dfu_download.h"
#include "tools/lab/firmware_update_run.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/host_file.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

constexpr int kExitChipRefused = 2;

}  // namespace

Command addDfuDownloadCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand(
        "dfu-download", "download an image into an ST bootloader's flash through the DFU driver");
    struct Arguments {
        std::string device;
        std::filesystem::path file;
        std::string address;
    };
    auto arguments = std::make_shared<Arguments>();
    app->add_option("device", arguments->device, "the ST bootloader's device number")->required();
    app->add_option("file", arguments->file, "the image: bytes as they go into the flash")->required();
    app->add_option("--address", arguments->address, "where the image goes (default: the flash's start)");
    return Command{app, [&options, arguments](CommandOutput& output) {
        std::optional<ULONG> address;
        if (!arguments->address.empty()) {
            address = parseNumber(arguments->address);
            if (!address) {
                throw LabError(fmt::format("--address {} is not a 32-bit number (decimal, or hexadecimal with 0x)",
                                           arguments->address));
            }
        }
        const std::vector<UCHAR> image = readHostFile(arguments->file);
        LabSession session(options, "dfu-download");
        PluggedDevice& device = session.find(arguments->device, true);
        if (!device.dfuChip) {
            throw LabError(fmt::format("device {} is a controller, not an ST bootloader: \"fsim-lab update\" "
                                       "updates it",
                                       device.record.id));
        }
        std::ostream& out = output.text();
        const std::string summary = deviceSummaryLine(session, device);
        nlohmann::json& result = output.result();
        result["device"] = deviceSummaryJson(session, device);
        result["file"] = arguments->file.string();
        int status = 0;
        try {
            const DfuDownloadResult done = downloadToDfuChip(session, device, image, address);
            out << summary << "\n";
            out << fmt::format("downloaded {} ({} bytes) to 0x{:08X}\n", arguments->file.string(), done.bytes,
                               done.address);
            out << fmt::format("  {} pages erased, {} blocks of up to {} bytes, {} DFU_GETSTATUS requests\n",
                               done.pagesErased, done.blocks, done.transferSize, done.statusRequests);
            out << fmt::format("  {:.3f} s of virtual time, {:.3f} s of it the waits the chip asked for\n",
                               virtualSeconds(done.elapsed), virtualSeconds(done.pollWaits));
            result["download"] = {{"address", done.address},
                                  {"bytes", done.bytes},
                                  {"transferSize", done.transferSize},
                                  {"pagesErased", done.pagesErased},
                                  {"blocks", done.blocks},
                                  {"statusRequests", done.statusRequests},
                                  {"pollWaitNs", done.pollWaits.count()},
                                  {"virtualNs", done.elapsed.count()}};
        } catch (const DfuChipRefusal& refusal) {
            out << summary << "\n" << refusal.what() << "\n";
            result["refused"] = refusal.what();
            status = kExitChipRefused;
        }
        reportCapture(session, output);
        // What the chip took before it refused stays in its memory.
        session.save();
        return output.finish(status);
    }};
}

}  // namespace lab
