// The game-controller input layer of user mode: the machine's joysticks (the
// HID collections of the Generic Desktop page whose usage is a joystick or a
// game pad, in the HID stack's enumeration order, numbered from 0 as the
// control panel's controller IDs), each reached through a device object with
// its capabilities, properties (vendor and product ID, joystick ID, product
// name, HID path) and state (axes, POVs, buttons). The interfaces keep the
// platform's calling conventions: COM objects with reference counts, HRESULT
// results, state records of the platform's layout.
//
// The state comes from the collection's input reports: while acquired the
// device keeps one read pending and every state read takes the reports that
// arrived since the last one. The stand-in decodes the joystick report the
// machine's controllers send: report ID, then X, Y and Z as unsigned 16-bit
// values, then a 16-button bitmap; POVs read centred.
#pragma once

#include <optional>
#include <string>

#include "platform/win32/com.h"

inline constexpr DWORD DIRECTINPUT_VERSION = 0x0800;

inline constexpr HRESULT DI_OK = S_OK;
inline constexpr HRESULT DIERR_NOTACQUIRED = HRESULT(0x8007000C);
inline constexpr HRESULT DIERR_INPUTLOST = HRESULT(0x8007001E);
inline constexpr HRESULT DIERR_DEVICENOTREG = HRESULT(0x80040154);
inline constexpr HRESULT DIERR_INVALIDPARAM = E_INVALIDARG;
inline constexpr HRESULT DIERR_NOTINITIALIZED = HRESULT(0x80070015);
inline constexpr HRESULT DIERR_UNSUPPORTED = E_NOTIMPL;
inline constexpr HRESULT DIERR_OTHERAPPHASPRIO = HRESULT(0x80070005);

inline constexpr DWORD DISCL_EXCLUSIVE = 0x01;
inline constexpr DWORD DISCL_NONEXCLUSIVE = 0x02;
inline constexpr DWORD DISCL_FOREGROUND = 0x04;
inline constexpr DWORD DISCL_BACKGROUND = 0x08;

inline constexpr DWORD DIJC_GUIDINSTANCE = 0x01;
inline constexpr DWORD DIPH_DEVICE = 0;

// The layer's interface IDs (its own values).
inline constexpr GUID IID_IDirectInput8W = {0x6A0C1F01, 0x5E2B, 0x4C1A, {0x9D, 0x10, 0x47, 0x61, 0x6D, 0x65, 0x49, 0x31}};
inline constexpr GUID IID_IDirectInputJoyConfig8 = {0x6A0C1F02, 0x5E2B, 0x4C1A, {0x9D, 0x10, 0x47, 0x61, 0x6D, 0x65, 0x49, 0x32}};
inline constexpr GUID IID_IDirectInputDevice8W = {0x6A0C1F03, 0x5E2B, 0x4C1A, {0x9D, 0x10, 0x47, 0x61, 0x6D, 0x65, 0x49, 0x33}};

struct DIDEVCAPS {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwDevType;
    DWORD dwAxes;
    DWORD dwButtons;
    DWORD dwPOVs;
    DWORD dwFFSamplePeriod;
    DWORD dwFFMinTimeResolution;
    DWORD dwFirmwareRevision;
    DWORD dwHardwareRevision;
    DWORD dwFFDriverVersion;
};
static_assert(sizeof(DIDEVCAPS) == 44);
inline constexpr DWORD DIDC_ATTACHED = 0x01;

struct DIJOYSTATE {
    LONG lX, lY, lZ, lRx, lRy, lRz;
    LONG rglSlider[2];
    DWORD rgdwPOV[4];
    BYTE rgbButtons[32];
};
static_assert(sizeof(DIJOYSTATE) == 80);

struct DIJOYSTATE2 {
    LONG lX, lY, lZ, lRx, lRy, lRz;
    LONG rglSlider[2];
    DWORD rgdwPOV[4];
    BYTE rgbButtons[128];
    LONG lVX, lVY, lVZ, lVRx, lVRy, lVRz;
    LONG rglVSlider[2];
    LONG lAX, lAY, lAZ, lARx, lARy, lARz;
    LONG rglASlider[2];
    LONG lFX, lFY, lFZ, lFRx, lFRy, lFRz;
    LONG rglFSlider[2];
};
static_assert(sizeof(DIJOYSTATE2) == 272);

// The two state formats a device can be set to.
struct DIDATAFORMAT {
    DWORD dwSize;
    DWORD dwDataSize;  // the state record's size
};
extern const DIDATAFORMAT c_dfDIJoystick;
extern const DIDATAFORMAT c_dfDIJoystick2;

struct DIPROPHEADER {
    DWORD dwSize;
    DWORD dwHeaderSize;
    DWORD dwObj;
    DWORD dwHow;
};
struct DIPROPDWORD {
    DIPROPHEADER diph;
    DWORD dwData;
};
struct DIPROPSTRING {
    DIPROPHEADER diph;
    WCHAR wsz[260];
};
struct DIPROPGUIDANDPATH {
    DIPROPHEADER diph;
    GUID guidClass;
    WCHAR wszPath[260];
};

// Property IDs (the platform passes them as small integers in a GUID
// reference; here they are plain numbers).
enum class DIPROP : int { JOYSTICKID = 15, GUIDANDPATH = 12, PRODUCTNAME = 13, VIDPID = 24 };

struct DIJOYCONFIG {
    DWORD dwSize;
    GUID guidInstance;
    DWORD dwGain;
    WCHAR wszType[256];
    WCHAR wszCallout[256];
    GUID guidGameport;
};

struct IDirectInputDevice8W : IUnknown {
    virtual HRESULT GetCapabilities(DIDEVCAPS* caps) = 0;
    virtual HRESULT GetProperty(DIPROP property, DIPROPHEADER* header) = 0;
    virtual HRESULT Acquire() = 0;
    virtual HRESULT Unacquire() = 0;
    virtual HRESULT GetDeviceState(DWORD size, LPVOID state) = 0;
    virtual HRESULT SetDataFormat(const DIDATAFORMAT* format) = 0;
    virtual HRESULT SetCooperativeLevel(HWND window, DWORD flags) = 0;

protected:
    ~IDirectInputDevice8W() = default;
};

struct IDirectInputJoyConfig8 : IUnknown {
    // The configuration of controller `id`; DIERR_DEVICENOTREG when there is
    // no such controller.
    virtual HRESULT GetConfig(UINT id, DIJOYCONFIG* config, DWORD flags) = 0;

protected:
    ~IDirectInputJoyConfig8() = default;
};

struct IDirectInput8W : IUnknown {
    virtual HRESULT CreateDevice(const GUID& instance, IDirectInputDevice8W** device, IUnknown* outer) = 0;

protected:
    ~IDirectInput8W() = default;
};

// Version 0x0800 only; the interface asked for is IDirectInput8W.
HRESULT DirectInput8Create(HINSTANCE instance, DWORD version, REFIID riid, void** out, IUnknown* outer);

namespace win32 {
// Objects of the layer still alive (tests check every one is released).
long liveGameControllerObjects();
// The controller ID of the joystick whose HID path is `path` (the calling
// process's machine); nothing when it is no joystick.
std::optional<UINT> gameControllerIdOf(const std::string& path);
}  // namespace win32
