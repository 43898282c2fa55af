/*
 * Runs the test page of the property sheet. TestPageProc routes each message to a helper, and all
 * helpers share the single Page instance. WM_INITDIALOG resets the view, fixes the scale, finds
 * the controller, opens its HID channel and mode switches, builds and applies the layout and
 * captions, and starts the timer. Each timer tick reads the device state and hands it to draw,
 * which records the values and counts the element redraws. Radio, check box, apply and cancel
 * handling sends modes to the device through ModeSwitches. WM_DESTROY releases everything.
 * Page::mutex guards the view, because PageSnapshot and ScaleToPage can read it from other
 * threads.
 */
#include "qzhotascpl/test_page.h"

#include <algorithm>
#include <mutex>

#include "platform/win32/files_api.h"
#include "platform/win32/property_sheet.h"
#include "platform/win32/registry_api.h"
#include "platform/win32/shell_api.h"
#include "platform/win32/synch_api.h"
#include "qzhinstall/hotas_share_mem.h"
#include "qzhotascpl/com_server.h"
#include "qzhotascpl/controller_description.h"
#include "qzhotascpl/firmware_text.h"
#include "qzhotascpl/hid_channel.h"
#include "qzhotascpl/input_report_thread.h"
#include "qzhotascpl/mode_switches.h"
#include "qzhotascpl/string_table.h"

namespace pc = page_control;

namespace {

// Message and key codes defined locally for the Enter-to-Tab handling in notify.
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr WPARAM VK_RETURN = 13;
constexpr WPARAM VK_TAB = 9;
// Link hit areas on the reference grid. The mouse position is scaled back to the grid before it is
// compared with them.
constexpr RECT kWebLinkArea{382, 342, 527, 382};
constexpr RECT kSupportLinkArea{382, 395, 527, 415};
constexpr char kUpdaterKey[] = "Software\\Pellmar\\WebUpdater";
constexpr char kUpdaterProductKey[] = "Software\\Pellmar\\WebUpdater\\QarrowHotas";
constexpr char kBrowserKey[] = "Software\\Classes\\http\\shell\\open\\command";
constexpr char16_t kUpdaterProgram[] = u"\\plWebUpdater.exe";
constexpr char kUpdaterWindowTitle[] = "Pellmar WebUpdater";
// The size of the registry read buffers and the upper bound for the updater program's path.
constexpr size_t kPathUnits = 260;

// Exactly one instance, reached through page(). fullRedraw makes the next draw count every element
// as redrawn.
struct Page {
    std::mutex mutex;  // the view, for readers on other threads
    PageView view;
    int column = 0;
    bool fullRedraw = true;
    HidChannel channel;
    std::unique_ptr<ModeSwitches> switches;
    CQzHotasShareMem block;
    bool blockAttached = false;
    InputReportThread inputThread;
};

// A function-local static, created on first use.
Page& page() {
    static Page instance;
    return instance;
}

// Inclusive on all four edges.
bool contains(const RECT& r, LONG x, LONG y) { return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom; }

// A REG_SZ value from HKCU, then HKLM: the first key that opens and has it.
std::u16string readSetting(const char* key, const char* value) {
    // HKCU is tried first. A key that opens but lacks the value, or holds it with another type,
    // falls through to HKLM.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        HKEY opened = nullptr;
        if (RegOpenKeyExA(root, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) continue;
        char data[kPathUnits] = {};
        // One byte is held back so that a terminator always fits, even when the stored value has
        // none.
        DWORD size = sizeof data - 1;
        DWORD type = 0;
        LSTATUS status = RegQueryValueExA(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
        RegCloseKey(opened);
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        data[std::min<DWORD>(size, sizeof data - 1)] = 0;
        std::u16string text;
        // Bytes are widened one by one, so only single-byte characters survive as themselves.
        for (const char* c = data; *c; ++c) text.push_back(char16_t(static_cast<unsigned char>(*c)));
        return text;
    }
    return {};
}

// Any unit above 0xFF becomes '?', so such a path fails the file check below and the updater reads
// as unavailable.
std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x100 ? char(c) : '?');
    return out;
}

WebUpdaterSettings readWebUpdater() {
    WebUpdaterSettings s;
    s.msgPath = readSetting(kUpdaterKey, "msgPath");
    s.ftpServer = readSetting(kUpdaterProductKey, "ftpserver");
    s.ftpPath = readSetting(kUpdaterProductKey, "ftppath");
    const std::u16string program = s.msgPath + kUpdaterProgram;
    // The program's path must fit the platform's path length.
    s.available = !s.msgPath.empty() && !s.ftpServer.empty() && !s.ftpPath.empty() && program.size() < kPathUnits &&
                  GetFileAttributesA(narrow(program).c_str()) != INVALID_FILE_ATTRIBUTES;
    return s;
}

// The browser's executable from the http open command: the quoted part, or
// up to the first space; unknown (empty) for a quote that is never closed.
std::u16string browserPath() {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBrowserKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) return {};
    char data[kPathUnits] = {};
    DWORD size = sizeof data - 1;
    DWORD type = 0;
    LSTATUS status = RegQueryValueExA(opened, "", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS || type != REG_SZ) return {};
    data[std::min<DWORD>(size, sizeof data - 1)] = 0;
    std::string command(data);
    std::string path;
    // A quoted command such as "\"C:\\b\\x.exe\" -u \"%1\"" gives C:\b\x.exe. An unquoted "x.exe
    // %1" gives x.exe, and a command without spaces is taken whole.
    if (!command.empty() && command[0] == '"') {
        size_t end = command.find('"', 1);
        if (end == std::string::npos) return {};
        path = command.substr(1, end - 1);
    } else {
        path = command.substr(0, command.find(' '));
    }
    return std::u16string(path.begin(), path.end());
}

void startWebUpdater(const WebUpdaterSettings& s) {
    if (!s.available) return;
    // Nothing is started when a dialog-class window with the updater's title already exists.
    if (FindWindowA("#32770", kUpdaterWindowTitle) != nullptr) return;
    // The working directory is msgPath up to its last backslash. With no backslash, rfind gives
    // npos and the whole msgPath is used.
    const std::u16string directory = s.msgPath.substr(0, s.msgPath.rfind(u'\\'));
    const std::u16string parameters = u"\"" + s.ftpServer + u"\" \"" + s.ftpPath + u"\"";
    const std::u16string program = s.msgPath + kUpdaterProgram;
    ShellExecuteW(nullptr, u"open", program.c_str(), parameters.c_str(), directory.c_str(), SW_SHOWNORMAL);
}

bool openLink(const std::u16string& browser, const char16_t* address) {
    if (browser.empty()) return false;
    auto result = reinterpret_cast<std::uintptr_t>(ShellExecuteW(nullptr, u"open", browser.c_str(), address, nullptr,
                                                                  SW_SHOWNORMAL));
    // ShellExecute reports success with a value above 32.
    return result > 32;
}

// The block section of a product: its change flag, or 0 when it has none.
DWORD blockFlagOf(USHORT productId) {
    switch (productId) {
        case 0xB67B:
        case 0xB67C: return kSlot0AxisModeChanged;
        case 0xB683: return kSlot1AxisModeChanged;
        case 0xB68D: return kUpdateDeviceAxisModeChanged;
        default: return 0;
    }
}

// `userData` is the dialog handle given to the block in initDialog. Posting moves the work to the
// dialog's thread, where modeChanged handles it.
DWORD modeCallback(DWORD flags, PVOID userData) {
    // On the listener's thread: the page hears of it through its queue.
    PostMessageA(static_cast<HWND>(userData), kModeChangedMessage, flags, 0);
    return 0;
}

LONG valueOf(const PageView& v, Axis axis) { return v.axes[size_t(axis)].value_or(50); }

// Moves every template control present in the dialog to its grid box scaled to the page. IDs with
// no control are skipped.
void scaleControls(HWND dialog) {
    const DialogTemplate grid = PageTemplate();
    for (const DialogItem& item : grid.items) {
        HWND control = GetDlgItem(dialog, item.id);
        if (control == nullptr) continue;
        RECT r = ScaleToPage(item.rect);
        SetWindowPos(control, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER);
    }
}

// Because forcedHidden is applied last, it wins over shown for any ID listed in both.
void arrange(HWND dialog, const ControllerDescription& c) {
    Page& p = page();
    const PageLayout& layout = p.view.layout;
    for (const auto& [id, text] : layout.texts) SetWindowTextW(GetDlgItem(dialog, id), text.c_str());
    for (int id : layout.hidden) ShowWindow(GetDlgItem(dialog, id), SW_HIDE);
    for (int id : layout.shown) ShowWindow(GetDlgItem(dialog, id), SW_SHOW);
    for (int id : layout.forcedHidden) ShowWindow(GetDlgItem(dialog, id), SW_HIDE);

    // The mode radios.
    const bool enabled = layout.radiosEnabled;
    EnableWindow(GetDlgItem(dialog, pc::kRadio1), enabled);
    EnableWindow(GetDlgItem(dialog, pc::kRadio2), enabled);
    switch (layout.radios) {
        case ModeRadios::Variant:
            // For product 0x040E the radios are left as they are.
            if (c.productId != 0x040E) {
                CheckRadioButton(dialog, pc::kRadio1, pc::kRadio2, c.secondVariant ? pc::kRadio2 : pc::kRadio1);
            }
            break;
        case ModeRadios::AxisMode:
            // Only mode 1 selects the second radio; every other mode counts as 0.
            p.view.axisMode = c.mode == 1 ? 1 : 0;
            CheckRadioButton(dialog, pc::kRadio1, pc::kRadio2, p.view.axisMode == 1 ? pc::kRadio2 : pc::kRadio1);
            break;
        case ModeRadios::Handedness: {
            // Product 0xB10A asks the device. Any other product takes its description's mode,
            // where nonzero means the second radio. A failed device read leaves both radios as
            // they were.
            std::optional<bool> left = c.productId == 0xB10A && p.switches ? p.switches->ReadLeftHanded()
                                                                             : std::optional<bool>(c.mode != 0);
            if (left) CheckRadioButton(dialog, pc::kRadio1, pc::kRadio2, *left ? pc::kRadio2 : pc::kRadio1);
            break;
        }
        case ModeRadios::Hidden: break;
    }
    if (layout.throttleRadios && p.switches) {
        if (std::optional<int> mode = p.switches->ReadThrottleMode()) {
            // Throttle mode 1 checks the first radio; every other value checks the second.
            CheckRadioButton(dialog, pc::kThrottle1, pc::kThrottle2, *mode == 1 ? pc::kThrottle1 : pc::kThrottle2);
        }
    }

    // The check box.
    HWND box = GetDlgItem(dialog, pc::kCheckBox);
    std::optional<bool> state;
    // The box is enabled only when the device state could be read and, for 0x0412, the shown
    // version is above 276, or for 0x0413 the firmware is above 272. When it is not usable, the
    // state is dropped, so the box is not set and cancel has no initial state to restore.
    if (layout.checkBox == PageLayout::CheckBox::VirtualButtons && p.switches) {
        state = p.switches->ReadVirtualButtons();
        bool usable = state.has_value();
        if (c.productId == 0x0412) {
            usable = ShownVersion({c.productId, c.virtualDevice, c.firmwareVersion, c.secondVersion}) > 276;
        }
        if (c.productId == 0x0413) usable = c.firmwareVersion > 272;
        EnableWindow(box, usable && state.has_value());
        if (!usable) state.reset();
    } else if (layout.checkBox == PageLayout::CheckBox::DeadZone && p.switches) {
        state = p.switches->ReadDeadZone();
    }
    if (state) SendMessageW(box, BM_SETCHECK, *state ? BST_CHECKED : BST_UNCHECKED, 0);
    // Both start equal. notify compares them to decide whether to send the setting or revert it.
    p.view.checkInitial = state;
    p.view.checkApplied = state;
}

// Reads the device's state into the drawn values; false when the read failed.
bool readState(const ControllerDescription& c, std::array<LONG, kAxisCount>& axes, DWORD& pov, ULONG& low,
               ULONG& high) {
    // Extended products read device[1] with the DIJOYSTATE2 size. The others read device[0] with
    // the smaller DIJOYSTATE size into the same structure, whose leading fields it matches.
    const bool extended = UsesExtendedState(c.productId);
    IDirectInputDevice8W* device = c.device[extended ? 1 : 0];
    if (device == nullptr) return false;
    DIJOYSTATE2 state{};
    const DWORD size = extended ? sizeof(DIJOYSTATE2) : sizeof(DIJOYSTATE);
    if (FAILED(device->GetDeviceState(size, &state))) return false;
    const LONG raw[kAxisCount] = {state.lX, state.lY, state.lZ, state.lRx, state.lRy, state.lRz,
                                  state.rglSlider[0], state.rglSlider[1]};
    for (int i = 0; i < kAxisCount; ++i) axes[size_t(i)] = AxisPercent(raw[i]);
    pov = state.rgdwPOV[0];
    // The button count is capped at 128 or 32 here, and ButtonMasks caps it again at 64.
    const DWORD count = std::min<DWORD>(c.buttons, extended ? 128 : 32);
    ButtonMasks(state.rgbButtons, count, low, high);
    return true;
}

// `closing` is set before the close is posted, so ticks and notifications that arrive in between
// return at once.
void closeSheet(HWND dialog) {
    Page& p = page();
    KillTimer(dialog, kPageTimerId);
    {
        std::lock_guard lk(p.mutex);
        p.view.closing = true;
    }
    PostMessageA(GetParent(dialog), WM_CLOSE, 0, 0);
    p.inputThread.Stop();
}

// Draws what changed (everything on a full redraw) from the page's values.
void draw(const std::array<LONG, kAxisCount>& axes, DWORD pov, ULONG low, ULONG high, bool virtualButtons) {
    Page& p = page();
    std::lock_guard lk(p.mutex);
    PageView& v = p.view;
    const bool full = p.fullRedraw;
    if (full) ++v.fullRedraws;
    for (const PageElement& element : v.layout.elements) {
        bool changed = full;
        switch (element.kind) {
            case ElementKind::HorizontalBar:
            case ElementKind::VerticalBar:
                changed |= v.axes[size_t(element.axis)] != axes[size_t(element.axis)];
                break;
            case ElementKind::Stick:
                changed |= v.axes[size_t(element.axis)] != axes[size_t(element.axis)] ||
                           v.axes[size_t(element.secondAxis)] != axes[size_t(element.secondAxis)];
                break;
            case ElementKind::Hat: changed |= v.pov != pov; break;
            case ElementKind::Buttons:
                changed |= v.buttonsLow != low || v.buttonsHigh != high || v.virtualButtonState != virtualButtons;
                break;
        }
        if (changed) ++v.elementDraws;
    }
    for (int i = 0; i < kAxisCount; ++i) v.axes[size_t(i)] = axes[size_t(i)];
    v.pov = pov;
    v.buttonsLow = low;
    v.buttonsHigh = high;
    v.virtualButtonState = virtualButtons;
    p.fullRedraw = false;
}

// When the page is inactive there is no device read: the axes go back to 50, while the hat and
// buttons keep their last values. A failed read while active closes the whole sheet.
void tick(HWND dialog) {
    Page& p = page();
    const ControllerDescription& c = Controller();
    std::array<LONG, kAxisCount> axes;
    axes.fill(50);
    DWORD pov = 0xFFFFFFFF;
    ULONG low = 0, high = 0;
    bool active = false;
    {
        std::lock_guard lk(p.mutex);
        if (p.view.closing) return;
        active = p.view.active;
        low = p.view.buttonsLow.value_or(0);
        high = p.view.buttonsHigh.value_or(0);
        pov = p.view.pov.value_or(0xFFFFFFFF);
    }
    if (active && !readState(c, axes, pov, low, high)) {
        closeSheet(dialog);
        return;
    }
    if (c.productId == 0x0405 && p.switches) {
        if (std::optional<int> mode = p.switches->ReadThrottleMode()) {
            CheckRadioButton(dialog, pc::kThrottle1, pc::kThrottle2, *mode == 1 ? pc::kThrottle1 : pc::kThrottle2);
        }
    }
    if (c.productId == 0xB10A && p.switches) {
        if (std::optional<bool> left = p.switches->ReadLeftHanded()) {
            CheckRadioButton(dialog, pc::kRadio1, pc::kRadio2, *left ? pc::kRadio2 : pc::kRadio1);
        }
    }
    const bool virtualButtons = p.inputThread.virtualButtons();
    // For 0x0412 a change in the input thread's virtual-button state forces a full redraw.
    if (c.productId == 0x0412) {
        std::lock_guard lk(p.mutex);
        if (virtualButtons != p.view.virtualButtonState) p.fullRedraw = true;
    }
    draw(axes, pov, low, high, virtualButtons);
}

void initDialog(HWND dialog, LPARAM param) {
    Page& p = page();
    HWND sheet = GetParent(dialog);
    RECT client{};
    GetClientRect(dialog, &client);
    {
        std::lock_guard lk(p.mutex);
        p.view = PageView{};
        p.view.dialog = dialog;
        p.view.sheet = sheet;
        p.view.width = client.right;
        p.view.height = client.bottom;
        p.view.scaleNum = client.right;
        // The ratio is the client width over 532 when the page is wider than 537, otherwise over
        // 537: a client width of 800 gives 800/532, and 537 gives 1:1. A zero width falls back to
        // 1:1.
        p.view.scaleDen = client.right > kGridWidth ? kGridWidthWide : kGridWidth;
        if (p.view.scaleNum <= 0) p.view.scaleNum = p.view.scaleDen;
        p.fullRedraw = true;
    }
    p.column = SelectUILanguageIndex();
    WebUpdaterSettings updater = readWebUpdater();
    EnableWindow(GetDlgItem(dialog, pc::kUpdate), updater.available);
    p.blockAttached = p.block.Create(kAllAxisModeChanges, &modeCallback, dialog);
    std::u16string browser = browserPath();
    if (sheet != nullptr) {
        // Removes the context-help button from the sheet's title bar.
        SetWindowLongPtrW(sheet, GWL_EXSTYLE, GetWindowLongPtrW(sheet, GWL_EXSTYLE) & ~LONG_PTR(WS_EX_CONTEXTHELP));
    }
    auto* sheetObject = reinterpret_cast<IDIGameCntrlPropSheet*>(param);
    USHORT id = 0;
    if (sheetObject != nullptr) sheetObject->GetID(&id);

    ControllerDescription& c = Controller();
    DiscoverController(sheet != nullptr ? sheet : dialog, id, c);
    // The old channel and switches are dropped before reopening, so a repeated init never keeps
    // the previous device's.
    p.channel.close();
    p.switches.reset();
    // Switches exist only when the channel opens. Every later use checks p.switches.
    if (p.channel.open(c.hidPath)) p.switches = std::make_unique<ModeSwitches>(p.channel, c.productId);
    if (c.productId == 0x0412) p.inputThread.Start(c.hidPath);
    std::vector<ULONG> image = DecodeGrayImage(GrayImageCodes(), kGrayImagePixels);
    {
        std::lock_guard lk(p.mutex);
        p.view.webUpdater = updater;
        p.view.browserPath = browser;
        // The layout must be stored before scaleControls and arrange, which read it from the view.
        p.view.layout = LayoutFor(c, p.column);
        p.view.grayImage = std::move(image);
    }
    scaleControls(dialog);
    arrange(dialog, c);

    const FirmwareTextInput versions{c.productId, c.virtualDevice, c.firmwareVersion, c.secondVersion};
    SetWindowTextW(GetDlgItem(dialog, pc::kFirmware), FirmwareText(p.column, versions).c_str());
    SetWindowTextW(GetDlgItem(dialog, pc::kSerial), u"");
    SetWindowTextW(GetDlgItem(dialog, pc::kPanelVersion),
                   GetLocalizedString(p.column, 9, {int(c.packedFileVersion >> 24), int(c.packedFileVersion >> 16 & 0xFF)}));
    SetWindowTextW(GetDlgItem(dialog, pc::kUpdate), GetLocalizedString(p.column, 5));
    SetWindowTextW(GetDlgItem(dialog, pc::kSupportCaption), GetLocalizedString(p.column, 6));
    // The timer starts last, so the first tick sees a complete view.
    SetTimer(dialog, kPageTimerId, kPageTimerMs, nullptr);
}

void command(HWND dialog, int id) {
    Page& p = page();
    const ControllerDescription& c = Controller();
    // Product 0x0416 sends handedness instead of an axis mode and closes the sheet when that
    // succeeds. The other products send the axis mode, store it, and publish it to the shared
    // block when they have a section there.
    if (id == pc::kRadio1 || id == pc::kRadio2) {
        const DWORD mode = id == pc::kRadio2 ? 1 : 0;
        CheckRadioButton(dialog, pc::kRadio1, pc::kRadio2, id);
        if (!p.switches) return;
        if (c.productId == 0x0416) {
            if (p.switches->SendHandedness(mode == 1)) closeSheet(dialog);
            return;
        }
        p.switches->SendAxisMode(mode);
        {
            std::lock_guard lk(p.mutex);
            p.view.axisMode = mode;
        }
        if (DWORD flag = blockFlagOf(c.productId); flag != 0 && p.blockAttached) p.block.PublishAxisMode(flag, mode);
        return;
    }
    if (id == pc::kThrottle1 || id == pc::kThrottle2) {
        CheckRadioButton(dialog, pc::kThrottle1, pc::kThrottle2, id);
        if (p.switches) p.switches->SendThrottleMode(id == pc::kThrottle1 ? 1 : 2);
        return;
    }
    if (id == pc::kCheckBox) {
        const bool checked = IsDlgButtonChecked(dialog, pc::kCheckBox) == BST_CHECKED;
        // For these products a click only enables Apply when the box differs from the applied
        // state. An empty applied state always differs. The setting is sent on PSN_APPLY.
        if (c.productId == 0x0407 || c.productId == 0x0412 || c.productId == 0x0413) {
            std::optional<bool> applied;
            {
                std::lock_guard lk(p.mutex);
                applied = p.view.checkApplied;
            }
            if (applied != checked) EnableWindow(GetDlgItem(GetParent(dialog), IDC_PROPSHEET_APPLY), TRUE);
            return;
        }
        if (!p.switches) return;
        // The dead zone is sent at once and read back, and the box then shows what the device
        // reports.
        p.switches->SendDeadZone(checked);
        std::optional<bool> now = p.switches->ReadDeadZone();
        if (now) CheckDlgButton(dialog, pc::kCheckBox, *now ? BST_CHECKED : BST_UNCHECKED);
        std::lock_guard lk(p.mutex);
        p.view.checkApplied = now;
        return;
    }
    if (id == pc::kUpdate) {
        WebUpdaterSettings settings;
        {
            std::lock_guard lk(p.mutex);
            settings = p.view.webUpdater;
        }
        startWebUpdater(settings);
    }
}

// Every notification returns 0. Nothing is done once the page is closing.
INT_PTR notify(HWND dialog, const PSHNOTIFY* note) {
    Page& p = page();
    const ControllerDescription& c = Controller();
    {
        std::lock_guard lk(p.mutex);
        if (p.view.closing || note == nullptr) return 0;
    }
    const bool virtualButtons = c.productId == 0x0407 || c.productId == 0x0412 || c.productId == 0x0413;
    switch (note->hdr.code) {
        case PSN_APPLY: {
            if (!virtualButtons || !p.switches) return 0;
            const bool checked = IsDlgButtonChecked(dialog, pc::kCheckBox) == BST_CHECKED;
            std::optional<bool> applied;
            {
                std::lock_guard lk(p.mutex);
                applied = p.view.checkApplied;
            }
            // Sends only on a real change. Products other than 0x0407 also force a full redraw.
            if (applied != checked) {
                p.switches->SendVirtualButtons(checked);
                std::lock_guard lk(p.mutex);
                p.view.checkApplied = checked;
                if (c.productId != 0x0407) p.fullRedraw = true;
            }
            return 0;
        }
        case PSN_QUERYCANCEL: {
            if (!virtualButtons || !p.switches) return 0;
            std::optional<bool> initial, applied;
            {
                std::lock_guard lk(p.mutex);
                initial = p.view.checkInitial;
                applied = p.view.checkApplied;
            }
            // Cancel restores the initial state only when it was known and differs from the
            // applied one. Products other than 0x0407 then drop the cached state and read it back
            // from the device.
            if (initial && initial != applied) {
                p.switches->SendVirtualButtons(*initial);
                if (c.productId != 0x0407) {
                    p.switches->invalidate();
                    std::optional<bool> now = p.switches->ReadVirtualButtons();
                    std::lock_guard lk(p.mutex);
                    p.view.checkApplied = now;
                }
            }
            return 0;
        }
        case PSN_TRANSLATEACCELERATOR: {
            auto* msg = reinterpret_cast<MSG*>(note->lParam);
            // Enter is rewritten as Tab, so the key moves focus instead of reaching the sheet as
            // Enter.
            if (msg != nullptr && msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) msg->wParam = VK_TAB;
            return 0;
        }
        default: return 0;
    }
}

void modeChanged(HWND dialog, DWORD flags) {
    Page& p = page();
    const DWORD own = blockFlagOf(Controller().productId);
    // Ignores changes to sections other than this product's, and every change when the product has
    // no section or the block is not attached.
    if (own == 0 || (flags & own) == 0 || !p.blockAttached) return;
    ULONG mode = 0;
    if (!p.block.ReadAxisMode(own, mode)) return;
    {
        std::lock_guard lk(p.mutex);
        p.view.axisMode = mode;
    }
    CheckRadioButton(dialog, pc::kRadio1, pc::kRadio2, mode == 0 ? pc::kRadio1 : pc::kRadio2);
}

// The timer stops first, so no tick runs during teardown. The switches, made with the channel, are
// reset before the channel is closed.
void destroy(HWND dialog) {
    Page& p = page();
    KillTimer(dialog, kPageTimerId);
    if (p.blockAttached) p.block.Release();
    p.blockAttached = false;
    p.inputThread.Stop();
    p.switches.reset();
    p.channel.close();
    ReleaseController(Controller());
}

}  // namespace

// Maps 0..65535 to 0..100, truncating: 32767 gives 49 and 65535 gives 100. The 64-bit product
// keeps the multiplication from overflowing.
LONG AxisPercent(LONG value) { return LONG(std::int64_t(value) * 100 / 65535); }

// Only the first 64 states count. Bits 0–31 go to `low` and bits 32–63 to `high`.
void ButtonMasks(const BYTE* states, DWORD count, ULONG& low, ULONG& high) {
    low = high = 0;
    count = std::min<DWORD>(count, 64);
    for (DWORD i = 0; i < count; ++i) {
        if (!ButtonPressed(states[i])) continue;
        if (i < 32) {
            low |= 1u << i;
        } else {
            high |= 1u << (i - 32);
        }
    }
}

// A copy taken under the lock, so callers read it without holding the mutex.
PageView PageSnapshot() {
    Page& p = page();
    std::lock_guard lk(p.mutex);
    return p.view;
}

// Truncates toward zero. At a ratio of 800/532, grid x 382 becomes 574.
RECT ScaleToPage(const RECT& grid) {
    Page& p = page();
    LONG num = 1, den = 1;
    {
        std::lock_guard lk(p.mutex);
        num = p.view.scaleNum;
        den = p.view.scaleDen;
    }
    auto s = [&](LONG v) { return LONG(std::int64_t(v) * num / den); };
    return RECT{s(grid.left), s(grid.top), s(grid.right), s(grid.bottom)};
}

// Returns TRUE only for WM_INITDIALOG; every other message returns 0.
INT_PTR TestPageProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    Page& p = page();
    switch (message) {
        case WM_INITDIALOG: initDialog(dialog, lParam); return TRUE;
        // The timer runs only while the page is shown.
        case WM_SHOWWINDOW:
            if (wParam) {
                SetTimer(dialog, kPageTimerId, kPageTimerMs, nullptr);
            } else {
                KillTimer(dialog, kPageTimerId);
            }
            return 0;
        case WM_ACTIVATE: {
            const bool active = LOWORD(wParam) != WA_INACTIVE;
            // Every device is acquired or released together with the window's activation, and
            // activation forces a full redraw.
            for (IDirectInputDevice8W* device : Controller().device) {
                if (device == nullptr) continue;
                if (active) {
                    device->Acquire();
                } else {
                    device->Unacquire();
                }
            }
            std::lock_guard lk(p.mutex);
            p.view.active = active;
            if (active) p.fullRedraw = true;
            return 0;
        }
        case WM_PAINT: {
            {
                std::lock_guard lk(p.mutex);
                p.fullRedraw = true;
            }
            // Repeats draw with the stored values, so a paint counts as a full redraw without
            // reading the device.
            PageView v = PageSnapshot();
            std::array<LONG, kAxisCount> axes;
            for (int i = 0; i < kAxisCount; ++i) axes[size_t(i)] = valueOf(v, Axis(i));
            draw(axes, v.pov.value_or(0xFFFFFFFF), v.buttonsLow.value_or(0), v.buttonsHigh.value_or(0),
                 v.virtualButtonState);
            return 0;
        }
        case WM_TIMER:
            if (wParam == kPageTimerId) tick(dialog);
            return 0;
        case WM_COMMAND:
            if (HIWORD(wParam) == BN_CLICKED) command(dialog, LOWORD(wParam));
            return 0;
        case WM_NOTIFY: return notify(dialog, reinterpret_cast<const PSHNOTIFY*>(lParam));
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP: {
            PageView v = PageSnapshot();
            if (v.browserPath.empty() || v.scaleNum == 0) return 0;
            // The inverse of ScaleToPage, taking the page position back to the grid so it can be
            // compared with the link areas.
            const LONG x = LONG(std::int64_t(LOWORD(WPARAM(lParam))) * v.scaleDen / v.scaleNum);
            const LONG y = LONG(std::int64_t(HIWORD(WPARAM(lParam))) * v.scaleDen / v.scaleNum);
            const bool web = contains(kWebLinkArea, x, y);
            const bool support = contains(kSupportLinkArea, x, y);
            if (!web && !support) return 0;
            SetCursor(LoadCursorA(nullptr, IDC_HAND));
            // The hand cursor shows over either link. The link opens on button release, not on
            // press.
            if (message == WM_LBUTTONUP) openLink(v.browserPath, web ? kWebSiteAddress : kSupportAddress);
            return 0;
        }
        case kModeChangedMessage: modeChanged(dialog, DWORD(wParam)); return 0;
        case WM_DESTROY: destroy(dialog); return 0;
        default: return 0;
    }
}
