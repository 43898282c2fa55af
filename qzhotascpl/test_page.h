// The "Test Input" page (dialog 106): its dialog procedure and the page's
// state, module-wide as the page keeps it. The state is what the page shows
// (the drawn values of every axis, POV and button mask, which elements were
// redrawn, the mode switches) and is what the page's picture is drawn from.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win32/dialog_api.h"
#include "qzhotascpl/page_layout.h"

inline constexpr UINT_PTR kPageTimerId = 1;
inline constexpr UINT kPageTimerMs = 30;
// Posted by the shared block's listener: the axis mode changed (wParam: flags).
inline constexpr UINT kModeChangedMessage = 0x8000 + 1;

inline constexpr char16_t kWebSiteAddress[] = u"https://www.orvane.example/";
inline constexpr char16_t kSupportAddress[] = u"https://support.orvane.example/";

// Axis value to percent: value x 100 / 65535.
LONG AxisPercent(LONG value);
// A button is pressed when its state byte is above 10.
constexpr bool ButtonPressed(BYTE state) { return state > 10; }
// Buttons 0-31 and 32 up to `count` (at most 64) as two masks.
void ButtonMasks(const BYTE* states, DWORD count, ULONG& low, ULONG& high);
// Decodes the page's run-length image (each code: low 3 bits a gray level of
// an 8-entry table, high 5 bits + 1 the run), stopping at `maxPixels`.
std::vector<ULONG> DecodeGrayImage(std::span<const UCHAR> codes, size_t maxPixels);
inline constexpr size_t kGrayImagePixels = 2920;
inline constexpr LONG kGrayImageWidth = 73;
std::span<const UCHAR> GrayImageCodes();

struct WebUpdaterSettings {
    std::u16string msgPath, ftpServer, ftpPath;
    bool available = false;  // all three set and the program there
};

struct PageView {
    HWND dialog = nullptr;
    HWND sheet = nullptr;
    LONG width = 0, height = 0;
    bool active = false;
    bool closing = false;
    PageLayout layout;
    // The drawn values: axes in percent (X, Y, Z, RX, RY, RZ, S0, S1), the
    // first POV, the two button masks; unset before the first draw.
    std::array<std::optional<LONG>, kAxisCount> axes;
    std::optional<DWORD> pov;
    std::optional<ULONG> buttonsLow, buttonsHigh;
    bool virtualButtonState = false;  // 0x0412's input-report flag as drawn
    // Elements redrawn since the page began (full redraws included).
    unsigned elementDraws = 0;
    unsigned fullRedraws = 0;
    std::optional<bool> checkInitial;  // the check box's state read at start
    std::optional<bool> checkApplied;
    DWORD axisMode = 0;
    WebUpdaterSettings webUpdater;
    std::u16string browserPath;
    std::vector<ULONG> grayImage;
    // The page's scale: pixels per reference unit, as num / den.
    LONG scaleNum = 1, scaleDen = 1;
};

// The page's state (a copy, taken on the page's thread).
PageView PageSnapshot();
// A reference-grid box in the page's pixels.
RECT ScaleToPage(const RECT& grid);

INT_PTR TestPageProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
