/*
 * Provides DirectInput 8 for HID joysticks. DirectInput8Create returns a DirectInput object whose
 * CreateDevice maps an instance GUID to an index in joysticks(). joysticks() opens every HID
 * device path and keeps the generic-desktop joystick and gamepad collections; it is enumerated
 * afresh on each call, so an index is only good while the devices stay the same. A Device needs
 * SetDataFormat before Acquire. Acquire opens the device and keeps one overlapped read in flight.
 * GetDeviceState then drains the finished reads, decoding each report into three axes and 16
 * buttons. Every COM object counts itself in gLive through Counted.
 */
#include "platform/win32/game_controller.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/le.h"
#include "platform/core/unicode.h"
#include "platform/hid/hid_user.h"
#include "platform/machine/machine.h"
#include "platform/win32/ansi.h"
#include "platform/win32/system.h"

// SetDataFormat identifies these formats by address, and GetDeviceState picks the state struct
// from their dwDataSize.
const DIDATAFORMAT c_dfDIJoystick{sizeof(DIDATAFORMAT), sizeof(DIJOYSTATE)};
const DIDATAFORMAT c_dfDIJoystick2{sizeof(DIDATAFORMAT), sizeof(DIJOYSTATE2)};

namespace {

// The number of Counted objects alive at the moment, of any interface.
std::atomic<long> gLive{0};

constexpr USAGE kGenericDesktop = 0x01;
constexpr USAGE kJoystick = 0x04;
constexpr USAGE kGamePad = 0x05;
constexpr DWORD kDecodedAxes = 3;
constexpr DWORD kDecodedButtons = 16;
// Every POV entry is reported as centred, since no hat is decoded.
constexpr DWORD kPovCentred = 0xFFFFFFFF;

// An instance GUID names a controller by its place in the enumeration.
GUID instanceGuid(UINT id) { return GUID{0x6A0C2000u + id, 0x5E2B, 0x4C1A, {0x9D, 0x10, 'J', 'O', 'Y', 'I', 'N', 'S'}}; }
// Copying Data1 into the base makes every other field of the GUID have to match exactly. Data1
// 0x6A0C2003 gives id 3, and at most 256 ids are accepted.
std::optional<UINT> idOfInstance(const GUID& guid) {
    GUID base = instanceGuid(0);
    base.Data1 = guid.Data1;
    if (!(base == guid) || guid.Data1 < 0x6A0C2000u || guid.Data1 > 0x6A0C20FFu) return std::nullopt;
    return guid.Data1 - 0x6A0C2000u;
}

win32::Process& process() {
    win32::Process* p = win32::Process::current();
    if (p == nullptr) throw std::logic_error("a game-controller call from a thread of no process");
    return *p;
}

struct Joystick {
    std::string path;
    HIDD_ATTRIBUTES attributes{};
    HIDP_CAPS caps{};
    std::u16string product;
};

// The machine's joysticks in enumeration order.
std::vector<Joystick> joysticks() {
    win32::Process& p = process();
    std::vector<Joystick> found;
    // Each path is opened and closed here, and paths that cannot be opened are skipped. Index
    // order follows hidDevicePaths.
    for (const std::string& path : hid::hidDevicePaths(p.system().machine().pnp())) {
        app::OpenResult opened = p.io().createFile(path);
        if (!opened.ok()) continue;
        Joystick joystick;
        joystick.path = path;
        std::vector<UCHAR> preparsed;
        // All three queries must succeed. A failed product string only leaves the name empty and
        // does not drop the device.
        bool good = hid::HidD_GetAttributes(p.io(), opened.handle, joystick.attributes).ok() &&
                    hid::HidD_GetPreparsedData(p.io(), opened.handle, preparsed).ok() &&
                    hid::HidP_GetCaps(preparsed, joystick.caps) == HIDP_STATUS_SUCCESS;
        if (good && !hid::HidD_GetProductString(p.io(), opened.handle, joystick.product).ok()) joystick.product.clear();
        // The handle is closed before filtering, so enumeration holds no device open.
        p.io().closeHandle(opened.handle);
        if (good && joystick.caps.UsagePage == kGenericDesktop &&
            (joystick.caps.Usage == kJoystick || joystick.caps.Usage == kGamePad)) {
            found.push_back(std::move(joystick));
        }
    }
    return found;
}

// Objects start with one reference, which belongs to whoever created them. Release deletes the
// object when the count reaches zero.
template <typename Interface>
class Counted : public Interface {
public:
    Counted() { ++gLive; }
    virtual ~Counted() { --gLive; }
    ULONG AddRef() override { return ULONG(++references_); }
    ULONG Release() override {
        long left = --references_;
        if (left == 0) delete this;
        return ULONG(left);
    }

protected:
    // Answers only IUnknown and the interface's own IID, adding a reference on success and nulling
    // the output otherwise.
    bool answers(REFIID riid, const GUID& own, void** object) {
        if (object == nullptr) return false;
        if (riid == IID_IUnknown || riid == own) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return true;
        }
        *object = nullptr;
        return false;
    }

private:
    std::atomic<long> references_{1};
};

class Device final : public Counted<IDirectInputDevice8W> {
public:
    Device(win32::Process& owner, UINT id, Joystick joystick) : owner_(owner), id_(id), joystick_(std::move(joystick)) {}
    // Destruction unacquires, which cancels and waits for any read still in flight.
    ~Device() override { unacquire(); }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answers(riid, IID_IDirectInputDevice8W, object) ? S_OK : E_NOINTERFACE;
    }

    HRESULT GetCapabilities(DIDEVCAPS* caps) override {
        // dwSize must match DIDEVCAPS exactly.
        if (caps == nullptr || caps->dwSize != sizeof(DIDEVCAPS)) return DIERR_INVALIDPARAM;
        *caps = DIDEVCAPS{};
        caps->dwSize = sizeof(DIDEVCAPS);
        caps->dwFlags = DIDC_ATTACHED;
        // These are the fixed counts the decoder fills, not the counts from the HID caps.
        caps->dwAxes = kDecodedAxes;
        caps->dwButtons = kDecodedButtons;
        caps->dwPOVs = 0;
        return DI_OK;
    }

    HRESULT GetProperty(DIPROP property, DIPROPHEADER* header) override {
        if (header == nullptr) return DIERR_INVALIDPARAM;
        switch (property) {
            case DIPROP::VIDPID:
                if (header->dwSize < sizeof(DIPROPDWORD)) return DIERR_INVALIDPARAM;
                // Vendor 0x1234 and product 0x5678 give 0x56781234.
                reinterpret_cast<DIPROPDWORD*>(header)->dwData =
                    DWORD(joystick_.attributes.VendorID) | DWORD(joystick_.attributes.ProductID) << 16;
                return DI_OK;
            case DIPROP::JOYSTICKID:
                if (header->dwSize < sizeof(DIPROPDWORD)) return DIERR_INVALIDPARAM;
                reinterpret_cast<DIPROPDWORD*>(header)->dwData = id_;
                return DI_OK;
            case DIPROP::PRODUCTNAME: {
                if (header->dwSize < sizeof(DIPROPSTRING)) return DIERR_INVALIDPARAM;
                auto* text = reinterpret_cast<DIPROPSTRING*>(header);
                copyText(joystick_.product, text->wsz);
                return DI_OK;
            }
            case DIPROP::GUIDANDPATH: {
                if (header->dwSize < sizeof(DIPROPGUIDANDPATH)) return DIERR_INVALIDPARAM;
                auto* record = reinterpret_cast<DIPROPGUIDANDPATH*>(header);
                record->guidClass = GUID{};
                // The path is widened byte by byte with no code-page conversion.
                copyText(std::u16string(joystick_.path.begin(), joystick_.path.end()), record->wszPath);
                return DI_OK;
            }
        }
        return DIERR_UNSUPPORTED;
    }

    HRESULT Acquire() override {
        std::lock_guard lk(mutex_);
        // The format must be set first, and a second Acquire while acquired returns S_FALSE.
        if (format_ == nullptr) return DIERR_INVALIDPARAM;
        if (handle_ != nullptr) return S_FALSE;
        win32::Process::Scope scope(owner_);
        app::OpenResult opened = owner_.io().createFile(joystick_.path);
        if (!opened.ok()) return DIERR_INPUTLOST;
        handle_ = opened.handle;
        // At least one byte is allocated even when the report length is 0.
        buffer_ = owner_.io().allocate(std::max<USHORT>(joystick_.caps.InputReportByteLength, 1));
        lost_ = false;
        // One read is kept in flight from here until unacquire.
        issueRead();
        return DI_OK;
    }

    HRESULT Unacquire() override {
        unacquire();
        return DI_OK;
    }

    HRESULT GetDeviceState(DWORD size, LPVOID state) override {
        std::lock_guard lk(mutex_);
        if (format_ == nullptr || state == nullptr || size != format_->dwDataSize) return DIERR_INVALIDPARAM;
        if (handle_ == nullptr) return DIERR_NOTACQUIRED;
        // Every report that arrived since the last read, the newest counting.
        while (!lost_ && pending_ && pending_->done()) {
            app::IoResult result = *pending_->result();
            pending_.reset();
            if (!result.ok()) {
                lost_ = true;
                break;
            }
            // The transferred count is clamped to the buffer's size.
            decode(buffer_.bytes.first(std::min<size_t>(result.information, buffer_.bytes.size())));
            issueRead();
        }
        if (lost_) return DIERR_INPUTLOST;
        DIJOYSTATE2 full{};
        full.lX = LONG(axes_[0]);
        full.lY = LONG(axes_[1]);
        full.lZ = LONG(axes_[2]);
        std::fill(std::begin(full.rgdwPOV), std::end(full.rgdwPOV), kPovCentred);
        // Bit i of buttons_ sets button i to 0x80: 0x0005 presses buttons 0 and 2.
        for (DWORD i = 0; i < kDecodedButtons; ++i) full.rgbButtons[i] = (buttons_ >> i & 1) ? 0x80 : 0x00;
        if (size == sizeof(DIJOYSTATE)) {
            DIJOYSTATE basic{};
            // DIJOYSTATE gets the leading fields up to its buttons, then only as many buttons as
            // its smaller array holds.
            std::memcpy(&basic, &full, offsetof(DIJOYSTATE, rgbButtons));
            std::memcpy(basic.rgbButtons, full.rgbButtons, sizeof basic.rgbButtons);
            std::memcpy(state, &basic, sizeof basic);
        } else {
            std::memcpy(state, &full, sizeof full);
        }
        return DI_OK;
    }

    HRESULT SetDataFormat(const DIDATAFORMAT* format) override {
        // Only the two global formats are accepted, by address, so a copy of either one is
        // refused.
        if (format != &c_dfDIJoystick && format != &c_dfDIJoystick2) return DIERR_INVALIDPARAM;
        std::lock_guard lk(mutex_);
        // The format cannot change while the device is acquired.
        if (handle_ != nullptr) return DIERR_OTHERAPPHASPRIO;
        format_ = format;
        return DI_OK;
    }

    HRESULT SetCooperativeLevel(HWND window, DWORD flags) override {
        // Exclusive access is granted only for a window of the process.
        bool exclusive = (flags & DISCL_EXCLUSIVE) != 0;
        // Exactly one flag of each pair must be set. EXCLUSIVE|FOREGROUND passes with a window and
        // fails with E_INVALIDARG without one.
        if (exclusive == ((flags & DISCL_NONEXCLUSIVE) != 0)) return DIERR_INVALIDPARAM;
        if (((flags & DISCL_FOREGROUND) != 0) == ((flags & DISCL_BACKGROUND) != 0)) return DIERR_INVALIDPARAM;
        if (exclusive && window == nullptr) return E_INVALIDARG;
        return DI_OK;
    }

private:
    static void copyText(const std::u16string& text, WCHAR (&out)[260]) {
        // Text longer than 259 characters is cut off, and the result is always terminated.
        size_t n = std::min<size_t>(text.size(), 259);
        std::copy_n(text.begin(), n, out);
        out[n] = 0;
    }

    void issueRead() {
        // Each read asks for a whole buffer, which is one input report.
        pending_.emplace(owner_.io().readFileOverlapped(handle_, buffer_.address,
                                                        ULONG(buffer_.bytes.size())));
    }

    void decode(std::span<const UCHAR> report) {
        // ID, X, Y, Z, buttons.
        if (report.size() < 1 + 2 * (kDecodedAxes + 1)) return;
        // Byte 0 is the report ID. The axes are at bytes 1, 3 and 5 and the buttons at byte 7,
        // each little-endian.
        for (DWORD i = 0; i < kDecodedAxes; ++i) axes_[i] = core::loadLe<USHORT>(&report[1 + 2 * i]);
        buttons_ = core::loadLe<USHORT>(&report[1 + 2 * kDecodedAxes]);
    }

    void unacquire() {
        std::lock_guard lk(mutex_);
        // Does nothing when not acquired, so the destructor after an explicit Unacquire is
        // harmless.
        if (handle_ == nullptr) return;
        win32::Process::Scope scope(owner_);
        if (pending_ && !pending_->done()) {
            // Cancelling and waiting first keeps a completion from writing into the buffer after
            // it is unmapped.
            pending_->cancel();
            pending_->wait();
        }
        pending_.reset();
        owner_.io().closeHandle(handle_);
        owner_.io().memory().unmap(buffer_.address);
        handle_ = nullptr;
        buffer_ = {};
    }

    win32::Process& owner_;
    const UINT id_;
    const Joystick joystick_;
    std::mutex mutex_;
    const DIDATAFORMAT* format_ = nullptr;
    HANDLE handle_ = nullptr;
    app::UserBuffer buffer_;
    std::optional<app::PendingIo> pending_;
    bool lost_ = false;
    // Axes start at 0x8000, the middle of the 16-bit range, until a report arrives.
    USHORT axes_[kDecodedAxes] = {0x8000, 0x8000, 0x8000};
    USHORT buttons_ = 0;
};

class JoyConfig final : public Counted<IDirectInputJoyConfig8> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answers(riid, IID_IDirectInputJoyConfig8, object) ? S_OK : E_NOINTERFACE;
    }
    HRESULT GetConfig(UINT id, DIJOYCONFIG* config, DWORD flags) override {
        if (config == nullptr || config->dwSize != sizeof(DIJOYCONFIG)) return DIERR_INVALIDPARAM;
        // The id is checked against a fresh enumeration.
        if (id >= joysticks().size()) return DIERR_DEVICENOTREG;
        // Only guidInstance is written, and only with DIJC_GUIDINSTANCE; the other fields are left
        // as the caller set them.
        if ((flags & DIJC_GUIDINSTANCE) != 0) config->guidInstance = instanceGuid(id);
        return DI_OK;
    }
};

class DirectInput final : public Counted<IDirectInput8W> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object != nullptr && riid == IID_IDirectInputJoyConfig8) {
            *object = static_cast<IDirectInputJoyConfig8*>(new JoyConfig);
            return S_OK;
        }
        return answers(riid, IID_IDirectInput8W, object) ? S_OK : E_NOINTERFACE;
    }
    HRESULT CreateDevice(const GUID& instance, IDirectInputDevice8W** device, IUnknown* outer) override {
        // Aggregation through an outer object is refused.
        if (device == nullptr || outer != nullptr) return DIERR_INVALIDPARAM;
        *device = nullptr;
        std::optional<UINT> id = idOfInstance(instance);
        if (!id) return DIERR_DEVICENOTREG;
        std::vector<Joystick> all = joysticks();
        if (*id >= all.size()) return DIERR_DEVICENOTREG;
        *device = new Device(process(), *id, std::move(all[*id]));
        return DI_OK;
    }
};

}  // namespace

HRESULT DirectInput8Create(HINSTANCE, DWORD version, REFIID riid, void** out, IUnknown* outer) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // *out is cleared first, so it is null on every failure that follows.
    if (version != DIRECTINPUT_VERSION || outer != nullptr) return DIERR_INVALIDPARAM;
    // An injected failure is checked after the version and aggregation, but before the IID.
    if (auto injected = process().system().takeInjectedFailure("DirectInput8Create")) return HRESULT(*injected);
    if (!(riid == IID_IDirectInput8W)) return E_NOINTERFACE;
    *out = static_cast<IDirectInput8W*>(new DirectInput);
    return DI_OK;
}

namespace win32 {
// Returns how many game-controller COM objects are alive at the moment.
long liveGameControllerObjects() { return gLive.load(); }

std::optional<UINT> gameControllerIdOf(const std::string& path) {
    std::vector<Joystick> all = joysticks();
    for (UINT id = 0; id < all.size(); ++id) {
        // Paths are compared without regard to ASCII case. The id matches CreateDevice only while
        // the enumeration stays the same.
        if (upperAscii(all[id].path) == upperAscii(path)) return id;
    }
    return std::nullopt;
}
}  // namespace win32
