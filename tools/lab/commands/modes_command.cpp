// modes: the axis modes the Hotas service keeps (each slot's saved mode,
// each update device's), what each controller with an axis mode is set to,
// and the shared block's values. mode N 0|1: controller N's own switch
// moved, then a second of the machine's time for the service to follow.
#include <fmt/format.h>

#include "driverutils/axis_mode.h"
#include "platform/kernel/registry.h"
#include "platform/machine/machine.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"
#include "qzhinstall/axis_modes/axis_mode_registry.h"
#include "qzhinstall/hotas_share_mem.h"
#include "tools/arguments/number_option.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/user_mode.h"

namespace lab {
namespace {

// Registry key that both the slot values and the update-device values are read from.
constexpr char kServiceKeyPath[] = "\\REGISTRY\\MACHINE\\SOFTWARE\\Orvane\\qzHInstall";
// Machine time the mode command waits after moving a switch before it reports again.
constexpr DWORD kFollowMs = 1000;

// Values 0 and 1 print as the mode itself; any other value, such as 2, prints as "0x00000002 (not
// a mode)".
std::string savedText(const std::optional<ULONG>& mode) {
    if (!mode) return "none";
    return *mode <= 1 ? std::to_string(*mode) : fmt::format("0x{:08X} (not a mode)", *mode);
}

// A missing value becomes JSON null, so the key stays present.
nlohmann::json savedJson(const std::optional<ULONG>& mode) { return mode ? nlohmann::json(*mode) : nlohmann::json(); }

bool hasAxisMode(const PluggedDevice& device) {
    return device.hid != nullptr && device.hid->facts().axisMode != devices::AxisModeKind::None;
}

// The block as a process attached for the read sees it; nothing without one.
std::optional<HotasSharedBlock> readBlock(LabSession& session) {
    win32::Process reader(session.userMode().system(), "modes reader");
    std::optional<HotasSharedBlock> block;
    win32::Process::Scope scope(reader);
    CQzHotasShareMem shareMem;
    // If Create fails or no view is given, the result is empty and the caller prints "not
    // readable".
    if (shareMem.Create(0, nullptr, nullptr)) {
        if (HotasSharedBlock* view = shareMem.GetAccessToShareMem()) {
            // The block is copied out before access is freed, so the caller never holds the view.
            block = *view;
            shareMem.FreeAccessToShareMem();
        }
    }
    shareMem.Release();
    return block;
}

int showModes(LabSession& session, CommandOutput& output) {
    const km::Registry& registry = session.machine().kernel().registry();
    nlohmann::json& result = output.result();
    output.text() << "saved axis modes (" << kAxisModeKey << ")\n";
    // Slots 0 to 2 are read; each JSON entry has "saved" as null when the registry has no value.
    for (DWORD slot = 0; slot < 3; ++slot) {
        std::optional<ULONG> saved = registry.getDword(kServiceKeyPath, slotAxisModeValueName(slot));
        result["slots"].push_back({{"slot", slot}, {"saved", savedJson(saved)}});
        output.text() << fmt::format("  slot {} ({})  {}\n", slot, slotAxisModeValueName(slot), savedText(saved));
    }
    output.text() << "controllers with an axis mode\n";
    // Set up front so "devices" is an empty array, not absent, when no controller has an axis
    // mode.
    result["devices"] = nlohmann::json::array();
    for (PluggedDevice& device : session.devices()) {
        if (!hasAxisMode(device)) continue;
        // Only update devices have a saved value of their own, named from their device ID and
        // sub-ID.
        const bool update = device.hid->facts().axisMode == devices::AxisModeKind::UpdateDeviceF2;
        const UCHAR mode = device.hid->axisMode();
        nlohmann::json entry = deviceSummaryJson(session, device);
        entry["axisMode"] = mode;
        std::string line = fmt::format("  {}: mode {}", deviceSummaryLine(session, device), mode);
        if (update) {
            const devices::HidControllerState state = device.hid->state();
            const std::string name = deviceAxisModeValueName(state.deviceId, state.deviceSubId);
            std::optional<ULONG> saved = registry.getDword(kServiceKeyPath, name);
            entry["savedName"] = name;
            entry["saved"] = savedJson(saved);
            line += fmt::format(", saved {} = {}", name, savedText(saved));
        }
        result["devices"].push_back(entry);
        output.text() << line << "\n";
    }
    if (std::optional<HotasSharedBlock> block = readBlock(session)) {
        result["block"] = {{"slot0AxisMode", block->slot0AxisMode},
                           {"slot1AxisMode", block->slot1AxisMode},
                           {"updateDeviceAxisMode", block->updateDeviceAxisMode},
                           {"changeFlags", block->changeFlags}};
        output.text() << fmt::format("shared block: slot 0 {}, slot 1 {}, update device {}, last change flags {}\n",
                                     savedText(block->slot0AxisMode), savedText(block->slot1AxisMode),
                                     savedText(block->updateDeviceAxisMode), block->changeFlags);
    } else {
        output.text() << "shared block: not readable\n";
    }
    // Always 0: missing registry values or an unreadable block are reported, not treated as
    // failures.
    return 0;
}

}  // namespace

Command addModesCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("modes", "the axis modes: saved by the service, set on the controllers, in the "
                                                "shared block");
    // options is captured by reference, so it must outlive the command's callback.
    return Command{app, [&options](CommandOutput& output) {
                       LabSession session(options, "modes");
                       int status = showModes(session, output);
                       // The session is saved after the report, so the next run starts from this
                       // machine state.
                       session.save();
                       return output.finish(status);
                   }};
}

Command addModeCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("mode", "move a controller's own axis-mode switch (0 = \"4/6\", 1 = \"5/8\")");
    // Kept in shared_ptrs so CLI writes into storage that the callback still reads after this
    // function returns.
    auto reference = std::make_shared<std::string>();
    auto mode = std::make_shared<unsigned>(0);
    app->add_option("device", *reference, "the device's number or serial number")->required();
    // Values outside 0 to 1 are turned away when the arguments are parsed.
    toolargs::addNumberOption(*app, "mode", *mode, "0 or 1", 0, 1)->required();
    return Command{app, [&options, reference, mode](CommandOutput& output) {
                       LabSession session(options, "mode");
                       PluggedDevice& device = session.find(*reference);
                       // Throws before anything is changed when the device has no axis-mode
                       // switch.
                       if (!hasAxisMode(device)) {
                           throw LabError(fmt::format("device {} has no axis mode", device.record.id));
                       }
                       device.hid->switchAxisMode(UCHAR(*mode));
                       output.text() << fmt::format("device {}: switch moved to mode {}\n", device.record.id, *mode);
                       output.result()["device"] = device.record.id;
                       output.result()["mode"] = *mode;
                       // The service's next poll or monitor period sees it.
                       {
                           // The sleep runs inside a process of the machine, so it passes the
                           // machine's time rather than the host's.
                           win32::Process waiter(session.userMode().system(), "mode waiter");
                           win32::Process::Scope scope(waiter);
                           Sleep(kFollowMs);
                       }
                       // Lets the machine finish pending work before the modes are read back and
                       // shown, so the report reflects what the service did.
                       session.machine().settle();
                       int status = showModes(session, output);
                       session.save();
                       return output.finish(status);
                   }};
}

}  // namespace lab
