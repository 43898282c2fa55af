// panel: the control panel's page of a HID controller, opened by the game
// controllers' control panel in a process of the machine while the
// controller moves; its live axes, hat and buttons shown in the terminal
// (redrawn in place on a terminal, one frame a second elsewhere), and with
// --png the page drawn as a picture at the end.
#include <fmt/format.h>
#include <unistd.h>

#include "platform/core/unicode.h"
#include "platform/machine/machine.h"
#include "platform/win32/control_panel_host.h"
#include "platform/win32/game_controller.h"
#include "platform/win32/system.h"
#include "platform/win32/version_api.h"
#include "qzhotascpl/com_server.h"
#include "qzhotascpl/page_picture.h"
#include "qzhotascpl/test_page.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/hid_collection.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/user_mode.h"

namespace lab {
namespace {

// Opens a HID device's page through the control panel host inside an emulated rundll32 process,
// with the controller in motion unless --still is set. It then steps the host in 100 ms frames of
// virtual time. Each frame that is shown rebuilds its lines from the page's own controls plus a
// PageSnapshot of axes, hat and buttons. At the end it stops the motion, records the final values
// as JSON, optionally draws a PNG, and closes the host before the process's threads are joined.
constexpr ULONG kFrameMs = 100;
// The upper bound for --seconds, which gives at most 36000 frames.
constexpr ULONG kLongestSeconds = 3600;
// The largest accepted page width or height; the smallest accepted is 200.
constexpr LONG kLargestPage = 4096;

// Numbers are kept as text so that runPanel can check each of them against its range through
// numberArgument.
struct Arguments {
    std::string device;
    std::string png;
    std::string seconds = "2";
    std::string period = "20";
    std::string width = "537";
    std::string height = "561";
    bool still = false;
    bool live = false;
};

// The table is indexed by the Axis value, so its order must follow that enum.
const char* axisName(Axis axis) {
    static const char* names[] = {"X", "Y", "Z", "RX", "RY", "RZ", "S0", "S1"};
    return names[int(axis)];
}

std::string bar(LONG percent) {
    // Twenty cells, one per 5%; for example, 57 gives 11 '#' and 9 '-', and values outside 0..100
    // are clamped first.
    const int filled = int(std::clamp<LONG>(percent, 0, 100) / 5);
    return std::string(size_t(filled), '#') + std::string(size_t(20 - filled), '-');
}

// A control's text as shown: "&&" is one ampersand.
std::string utf8(HWND page, int id) {
    std::string text = core::toUtf8(GetWindowTextW(GetDlgItem(page, id)));
    // Searching on from at + 1 after each erase turns "&&&&" into "&&", so each pair becomes a
    // single character.
    for (size_t at = text.find("&&"); at != std::string::npos; at = text.find("&&", at + 1)) text.erase(at, 1);
    return text;
}

// One frame of the page: its lines, as many each time.
std::vector<std::string> frame(HWND page, const PageView& v, const std::string& title, double seconds) {
    // The first line holds the title, the page's firmware and panel-version texts, and the virtual
    // time.
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{}  {}  {}  t={:.1f} s", title, utf8(page, page_control::kFirmware),
                                utf8(page, page_control::kPanelVersion), seconds));
    for (const PageElement& e : v.layout.elements) {
        switch (e.kind) {
            case ElementKind::HorizontalBar:
            case ElementKind::VerticalBar: {
                // An axis that the snapshot lacks is drawn at 50%.
                const LONG value = v.axes[size_t(e.axis)].value_or(50);
                lines.push_back(fmt::format("  {:<3} [{}] {:3}%{}", axisName(e.axis), bar(value), value,
                                            e.kind == ElementKind::VerticalBar ? " (vertical)" : ""));
                break;
            }
            case ElementKind::Stick:
                lines.push_back(fmt::format("  stick X {:3}% Y {:3}%", v.axes[size_t(e.axis)].value_or(50),
                                            v.axes[size_t(e.secondAxis)].value_or(50)));
                break;
            case ElementKind::Hat: {
                // No hat value, or a low word of 0xFFFF, counts as centred; any other value is in
                // hundredths of a degree, so 9000 shows as 90 degrees.
                const DWORD pov = v.pov.value_or(0xFFFFFFFF);
                lines.push_back((pov & 0xFFFF) == 0xFFFF ? "  hat centred" : fmt::format("  hat {} degrees", pov / 100));
                break;
            }
            case ElementKind::Buttons: {
                std::string row = "  buttons ";
                for (int i = 0; i < e.buttonCount; ++i) {
                    // Buttons 1 to 32 come from buttonsLow and buttons 33 onward from buttonsHigh,
                    // one bit each.
                    const bool pressed = i < 32 ? (v.buttonsLow.value_or(0) >> i & 1) != 0
                                                : (v.buttonsHigh.value_or(0) >> (i - 32) & 1) != 0;
                    // An unpressed slot is a dot padded to the width of its number, so "10 " and
                    // ".  " line up.
                    row += pressed ? fmt::format("{} ", i + 1) : std::string(i + 1 >= 10 ? 3 : 2, ' ').replace(0, 1, ".");
                }
                lines.push_back(row);
                break;
            }
        }
    }
    std::string modes;
    // Only the mode controls the page shows are listed, with '*' marking checked radios and 'x'
    // marking a checked box.
    for (int id : {page_control::kRadio1, page_control::kRadio2, page_control::kThrottle1, page_control::kThrottle2}) {
        if (!IsWindowVisible(GetDlgItem(page, id))) continue;
        modes += fmt::format("({}) {}  ", IsDlgButtonChecked(page, id) == BST_CHECKED ? '*' : ' ', utf8(page, id));
    }
    if (IsWindowVisible(GetDlgItem(page, page_control::kCheckBox))) {
        modes += fmt::format("[{}] {}", IsDlgButtonChecked(page, page_control::kCheckBox) == BST_CHECKED ? 'x' : ' ',
                             utf8(page, page_control::kCheckBox));
    }
    lines.push_back("  modes " + modes);
    return lines;
}

int runPanel(const Arguments& arguments, const LabOptions& options, CommandOutput& output) {
    // Each value is checked against its range before the session starts, so bad input fails early.
    const ULONG seconds = numberArgument("--seconds", arguments.seconds, 0, kLongestSeconds);
    const ULONG periodMs = numberArgument("--period", arguments.period, 1, 60000);
    const LONG width = LONG(numberArgument("--width", arguments.width, 200, kLargestPage));
    const LONG height = LONG(numberArgument("--height", arguments.height, 200, kLargestPage));
    LabSession session(options, "panel");
    PluggedDevice& device = session.find(arguments.device);
    if (!device.hid) {
        throw LabError(fmt::format("device {} is not a HID controller: the control panel shows game controllers",
                                   device.record.id));
    }
    const std::vector<CollectionFacts> collections = readCollections(session, device);
    win32::System& system = session.userMode().system();
    win32::ProcessOptions processOptions;
    processOptions.imagePath = "C:\\Windows\\System32\\rundll32.exe";
    win32::Process panel(system, "control panel", processOptions);
    int status = 0;
    {
        win32::Process::Scope scope(panel);
        std::optional<UINT> id;
        // Takes the first collection that maps to a game-controller id.
        for (const CollectionFacts& c : collections) {
            if (!id) id = win32::gameControllerIdOf(c.path);
        }
        if (!id) throw LabError(fmt::format("device {} has no game-controller collection", device.record.id));
        DllProcessAttach(reinterpret_cast<HINSTANCE>(0x180000000));
        win32::setFileVersion(system, std::string(win32::kSystemDirectory) + kModuleFileName, 1, 12, 0, 0);
        win32::ControlPanelHost host(&DllGetClassObject, &ModuleDialogResource, CLSID_QzHotasPropSheet);
        // A failed open is reported with its HRESULT as hex.
        if (HRESULT hr = host.open(*id, width, height); FAILED(hr)) {
            throw LabError(fmt::format("the control panel could not open the page: 0x{:08X}", ULONG(hr)));
        }
        if (!arguments.still) device.hid->startMotion(std::chrono::milliseconds(periodMs));
        // Redraws in place when --live is given, or when the output is text and stdout is a
        // terminal.
        const bool live = arguments.live || (!output.json() && ::isatty(STDOUT_FILENO) == 1);
        const std::string title = fmt::format("{} (0x{:04X}), controller {}",
                                              core::toUtf8(devices::findHidProduct(device.record.productId)
                                                               ? devices::findHidProduct(device.record.productId)->product
                                                               : u"HID controller"),
                                              device.record.productId, *id);
        // Ten frames a second; for example, the default 2 seconds gives frames 0 to 20, which is
        // 21 in all.
        const ULONG frames = seconds * 1000 / kFrameMs;
        size_t drawnLines = 0;
        // Frame 0 draws the page as opened; each later frame first runs the host for 100 ms. The
        // loop stops early if the page asks to close the sheet.
        for (ULONG f = 0; f <= frames && !host.closeRequested(); ++f) {
            if (f > 0) host.run(kFrameMs);
            // Off a terminal, only every tenth frame and the last one are printed, which is one a
            // second.
            const bool shown = live || f % (1000 / kFrameMs) == 0 || f == frames;
            if (!shown) continue;
            std::vector<std::string> lines = frame(host.page(), PageSnapshot(), title, double(f * kFrameMs) / 1000.0);
            // In place: back to the frame's first line, each line cleared.
            if (live && drawnLines > 0) output.text() << fmt::format("\x1b[{}A", drawnLines);
            for (const std::string& line : lines) output.text() << (live ? "\x1b[2K" : "") << line << "\n";
            // A blank line separates the frames printed one after another.
            if (!live) output.text() << "\n";
            output.text().flush();
            drawnLines = lines.size();
        }
        device.hid->stopMotion();
        const PageView v = PageSnapshot();
        nlohmann::json& result = output.result();
        result["device"] = device.record.id;
        result["productId"] = device.record.productId;
        result["controllerId"] = *id;
        result["firmware"] = utf8(host.page(), page_control::kFirmware);
        result["sheetClosed"] = host.closeRequested();
        nlohmann::json axes = nlohmann::json::object();
        for (int a = 0; a < kAxisCount; ++a) {
            if (v.axes[size_t(a)]) axes[axisName(Axis(a))] = *v.axes[size_t(a)];
        }
        result["axes"] = axes;
        // Buttons go out as two words: bits for buttons 1 to 32, then for 33 onward.
        result["buttons"] = {v.buttonsLow.value_or(0), v.buttonsHigh.value_or(0)};
        if (host.closeRequested()) output.text() << "the page closed the sheet (the controller could not be read)\n";
        if (!arguments.png.empty()) {
            std::string error;
            // Closes the host before throwing, so the page is shut down before the process scope
            // ends.
            if (!DrawPagePicture(arguments.png, nullptr, error)) {
                host.close();
                throw LabError(error);
            }
            result["png"] = arguments.png;
            output.text() << fmt::format("page drawn into {} ({} x {})\n", arguments.png, width, height);
        }
        host.close();
        // Exit 2 when the page closed the sheet itself, and 0 otherwise.
        status = host.closeRequested() ? 2 : 0;
    }
    // Joins the panel process's threads only after the scope has ended and the host is closed,
    // then saves the session.
    panel.joinThreads();
    session.save();
    return output.finish(status);
}

}  // namespace

Command addPanelCommand(CLI::App& lab, const LabOptions& options) {
    // Shared with the lambda so that the parsed values are still alive when the command runs.
    auto arguments = std::make_shared<Arguments>();
    CLI::App* app = lab.add_subcommand("panel", "the control panel's page of a HID controller, live, or drawn as a PNG");
    app->add_option("device", arguments->device, "the device (number or serial)")->required();
    app->add_option("--png", arguments->png, "draw the page into this PNG file at the end");
    app->add_option("--seconds", arguments->seconds, "virtual seconds to watch the page (default 2)");
    app->add_option("--period", arguments->period, "the controller's report period in ms while it moves (default 20)");
    app->add_option("--width", arguments->width, "the page's width in pixels (default 537)");
    app->add_option("--height", arguments->height, "the page's height in pixels (default 561)");
    app->add_flag("--still", arguments->still, "the controller does not move");
    app->add_flag("--live", arguments->live, "redraw in place as on a terminal");
    return Command{app, [arguments, &options](CommandOutput& output) { return runPanel(*arguments, options, output); }};
}

}  // namespace lab
