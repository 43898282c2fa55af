/*
 * Builds the shared description of the controller behind a DirectInput joystick id.
 * DiscoverController first drops any earlier objects and reads the module's own file version. It
 * then creates two DirectInput objects and two devices on the configured instance GUID, reads
 * capabilities and properties, and remaps the vendor and product ids. Finally it opens the HID
 * path and lets ReadVersions read the firmware, second version and mode. Each failure goes through
 * ReleaseController, so no partial set of objects is left in the description.
 */
#include "qzhotascpl/controller_description.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/win32/version_api.h"
#include "qzhotascpl/hid_channel.h"

namespace {

// Products in this list take the first branch of ReadVersions and never fall back to the 0xF1
// feature.
constexpr std::array<USHORT, 12> kStatusF2Products = {0x0405, 0x0407, 0x0409, 0x040A, 0x040B, 0x040E,
                                                      0x0412, 0x0413, 0x0415, 0x0416, 0xB10A, 0xB68D};
constexpr USHORT kStatusF2Length = 64;

bool readsF2(USHORT productId) {
    return std::find(kStatusF2Products.begin(), kStatusF2Products.end(), productId) != kStatusF2Products.end();
}

// Looks up the version resource of kModuleFileName in the system directory; any failed step
// returns 0.
DWORD readOwnFileVersion() {
    char folder[260];
    UINT n = GetSystemDirectoryA(folder, sizeof folder);
    // A return of 260 or more means the directory did not fit in the buffer.
    if (n == 0 || n >= sizeof folder) return 0;
    std::string path = std::string(folder) + kModuleFileName;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) return 0;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data())) return 0;
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return 0;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
    return PackFileVersion(WORD(info->dwFileVersionMS >> 16), WORD(info->dwFileVersionMS),
                           WORD(info->dwFileVersionLS >> 16), WORD(info->dwFileVersionLS));
}

}  // namespace

// A function-local static: every caller shares this one description, created on first use.
ControllerDescription& Controller() {
    static ControllerDescription description;
    return description;
}

// Only ids from kMakerVendorId are remapped. For example, 0x04FB becomes 0x0407 with both flags
// set, 0x04FC becomes 0x0407 with only the second flag set, and any unlisted id is returned with
// both flags false.
RemappedProduct RemapProductId(USHORT vendorId, USHORT productId) {
    if (vendorId != kMakerVendorId) return {productId, false, false};
    switch (productId) {
        case 0x0406: return {0x0405, true, false};
        case 0x040B: return {0x040B, true, false};
        case 0x040F: return {0x040E, true, false};
        case 0x0417: return {0x0416, true, false};
        case 0x0408: return {0x0407, true, false};
        case 0x04FB: return {0x0407, true, true};
        case 0x04FC: return {0x0407, false, true};
        case 0x04FD: return {0x040A, false, true};
        case 0x04FE: return {0x040B, true, true};
        default: return {productId, false, false};
    }
}

bool UsesExtendedState(USHORT productId) { return productId == 0x0412 || productId == 0x0413 || productId == 0x0416; }

// The fields are reset first, so any path that reads nothing leaves firmware and second version at
// -1 and the mode at 0.
void ReadVersions(HidChannel& channel, ControllerDescription& d) {
    d.firmwareVersion = -1;
    d.secondVersion = -1;
    d.mode = 0;
    std::vector<UCHAR> report;
    if (readsF2(d.productId)) {
        // The 0xF2 feature is read only when the device's feature length is exactly 64; a reply
        // shorter than 24 bytes leaves the reset values.
        if (d.featureLength == kStatusF2Length) {
            if (channel.getFeature(0xF2, report) && report.size() >= 24) {
                // Little-endian, low byte first: bytes 6 and 7 holding 0x34 and 0x12 give 0x1234.
                d.firmwareVersion = LONG(report[6] | report[7] << 8);
                d.secondVersion = LONG(report[4] | report[5] << 8);
                d.mode = report[23];
            }
        } else if (d.productId == 0xB10A && d.inputLength > 17 && channel.getInputReport(0x01, report) &&
                   report.size() > 17) {
            d.firmwareVersion = report[7];
        }
        return;
    }
    // Byte 4 is the last one read: a shorter report leaves everything unknown.
    if (channel.getFeature(0xF1, report) && report.size() >= 5) {
        d.firmwareVersion = report[1];
        d.secondVersion = report[2];
        d.mode = report[4];
    }
}

// Each pointer is nulled after release, so a second call, or a call on a fresh description, does
// nothing.
void ReleaseController(ControllerDescription& d) {
    for (IDirectInputDevice8W*& device : d.device) {
        if (device == nullptr) continue;
        device->Unacquire();
        device->Release();
        device = nullptr;
    }
    for (IDirectInput8W*& input : d.input) {
        if (input == nullptr) continue;
        input->Release();
        input = nullptr;
    }
}

// Releases the previous objects first, so rediscovering into the shared description does not keep
// old references.
HRESULT DiscoverController(HWND window, USHORT controllerId, ControllerDescription& d) {
    ReleaseController(d);
    d.packedFileVersion = readOwnFileVersion();
    HRESULT hr = S_OK;
    auto fail = [&](HRESULT result) {
        ReleaseController(d);
        return result;
    };
    for (IDirectInput8W*& input : d.input) {
        hr = DirectInput8Create(nullptr, DIRECTINPUT_VERSION, IID_IDirectInput8W, reinterpret_cast<void**>(&input),
                                nullptr);
        if (FAILED(hr)) return fail(hr);
    }
    IDirectInputJoyConfig8* config = nullptr;
    // The joystick configuration interface is taken from the first DirectInput object only and
    // released as soon as the instance GUID is read.
    hr = d.input[0]->QueryInterface(IID_IDirectInputJoyConfig8, reinterpret_cast<void**>(&config));
    if (FAILED(hr)) return fail(hr);
    DIJOYCONFIG joy{};
    joy.dwSize = sizeof joy;
    hr = config->GetConfig(controllerId, &joy, DIJC_GUIDINSTANCE);
    config->Release();
    if (FAILED(hr)) return fail(hr);
    // Both devices open the same instance and differ only in the data format, the basic joystick
    // or the extended one.
    for (int i = 0; i < 2; ++i) {
        hr = d.input[i]->CreateDevice(joy.guidInstance, &d.device[i], nullptr);
        if (FAILED(hr)) return fail(hr);
        hr = d.device[i]->SetDataFormat(i == 0 ? &c_dfDIJoystick : &c_dfDIJoystick2);
        if (FAILED(hr)) return fail(hr);
    }
    hr = d.device[0]->SetCooperativeLevel(window, DISCL_EXCLUSIVE | DISCL_BACKGROUND);
    if (FAILED(hr)) return fail(hr);
    DIDEVCAPS caps{};
    caps.dwSize = sizeof caps;
    hr = d.device[0]->GetCapabilities(&caps);
    if (FAILED(hr)) return fail(hr);
    d.axes = caps.dwAxes;
    d.buttons = caps.dwButtons;
    d.povs = caps.dwPOVs;
    d.flags = caps.dwFlags;

    // The VIDPID value keeps the vendor id in the low word and the product id in the high word.
    DIPROPDWORD vidpid{{sizeof(DIPROPDWORD), sizeof(DIPROPHEADER), 0, DIPH_DEVICE}, 0};
    if (SUCCEEDED(d.device[0]->GetProperty(DIPROP::VIDPID, &vidpid.diph))) {
        d.vendorId = USHORT(vidpid.dwData);
        const RemappedProduct remapped = RemapProductId(d.vendorId, USHORT(vidpid.dwData >> 16));
        d.productId = remapped.productId;
        d.secondVariant = remapped.secondVariant;
        d.virtualDevice = remapped.virtualDevice;
    }
    DIPROPDWORD joystickId{{sizeof(DIPROPDWORD), sizeof(DIPROPHEADER), 0, DIPH_DEVICE}, 0};
    // A property that cannot be read keeps whatever value the description held before.
    if (SUCCEEDED(d.device[0]->GetProperty(DIPROP::JOYSTICKID, &joystickId.diph))) d.joystickId = joystickId.dwData;
    DIPROPSTRING name{};
    name.diph = {sizeof(DIPROPSTRING), sizeof(DIPROPHEADER), 0, DIPH_DEVICE};
    if (SUCCEEDED(d.device[0]->GetProperty(DIPROP::PRODUCTNAME, &name.diph))) d.productName = name.wsz;
    DIPROPGUIDANDPATH path{};
    path.diph = {sizeof(DIPROPGUIDANDPATH), sizeof(DIPROPHEADER), 0, DIPH_DEVICE};
    if (SUCCEEDED(d.device[0]->GetProperty(DIPROP::GUIDANDPATH, &path.diph))) d.hidPath = path.wszPath;

    HidChannel channel;
    // If the HID path does not open, the report lengths and versions are left as they were.
    if (channel.open(d.hidPath)) {
        d.featureLength = channel.featureLength();
        d.inputLength = channel.inputLength();
        ReadVersions(channel, d);
    }
    // Devices are acquired only after every step has succeeded; the results of Acquire are not
    // checked.
    for (IDirectInputDevice8W* device : d.device) device->Acquire();
    return S_OK;
}
