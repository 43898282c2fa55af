// reboot-dfu: a HID controller sent into its DFU bootloader through its raw
// channel, as an updater program starts a firmware update. The controller
// leaves the bus, the ST bootloader it leaves behind arrives on the same
// port and the DFU driver works out which product the chip belongs to; the
// lab keeps the chip in the controller's place from then on.
#include <fmt/format.h>

#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/control_code_text.h"
#include "tools/lab/device_control.h"
#include "tools/lab/dfu_view.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

// The raw channel's reboot to DFU.
constexpr ULONG kRawRebootToDfu = 0x00222008;
constexpr int kExitNoBootloader = 2;

}  // namespace

Command addRebootDfuCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("reboot-dfu", "send a HID controller into its DFU bootloader");
    auto reference = std::make_shared<std::string>();
    app->add_option("device", *reference, "the device's number or serial number")->required();
    return Command{app, [&options, reference](CommandOutput& output) {
        LabSession session(options, "reboot-dfu");
        PluggedDevice& device = session.find(*reference, true);
        if (device.dfuChip) {
            throw LabError(fmt::format("device {} is an ST bootloader already (DFU product {})", device.record.id,
                                       device.record.dfuProduct));
        }
        if (!device.hid) {
            throw LabError(fmt::format("device {} is a bulk-driver controller: its driver has no reboot to DFU (only "
                                       "the HID controllers' raw channel has one)",
                                       device.record.id));
        }
        std::ostream& out = output.text();
        nlohmann::json& result = output.result();
        result["before"] = deviceSummaryJson(session, device);
        out << "rebooting " << deviceSummaryLine(session, device) << "\n";
        ControlReply reply;
        {
            DeviceControl control(session, device);
            reply = control.call(kRawRebootToDfu, {}, 0);
        }
        session.machine().settle();
        session.adoptRebootedChips();
        out << fmt::format("reboot request 0x{:08X}: 0x{:08X} {}\n", kRawRebootToDfu, ULONG(reply.status),
                           statusSymbol(reply.status));
        result["reply"] = {{"status", ULONG(reply.status)}, {"statusName", statusSymbol(reply.status)}};
        if (!device.dfuChip) {
            // The channel answers success even when the product has no
            // reboot command: the device simply stays.
            out << fmt::format("device {} did not leave the bus: HID product code {} has no reboot command\n",
                               device.record.id, device.record.productCode);
            result["rebooted"] = false;
            reportCapture(session, output);
            session.save();
            return output.finish(kExitNoBootloader);
        }
        out << fmt::format("device {} left the bus; an ST bootloader (0x{:04X}:0x{:04X}) arrived on {}\n",
                           device.record.id, devices::DfuSeBootloaderDevice::kVendorId,
                           devices::DfuSeBootloaderDevice::kProductId, device.record.placement.text());
        result["rebooted"] = true;
        return showDfuDevice(session, device, output);
    }};
}

}  // namespace lab
