// Dialog 106 and the per-product arrangement of the page: which captions
// the controls get, which are hidden or shown, and the drawn elements (axis
// bars, stick field, hat, button grid) with their boxes on the page's
// reference grid of 537 x 561 units.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/dialog_api.h"
#include "qzhotascpl/controller_description.h"

// The controls of dialog 106.
namespace page_control {
inline constexpr int kUpdate = 1002, kWebLink = 1026, kSupportLink = 1028, kFirmware = 1030, kPanelVersion = 1080,
                     kSupportCaption = 1081, kSerial = 1082, kHatGroup = 1084, kAxesGroup = 1105,
                     kButtonsGroup = 1106, kPedalsGroup = 1107, kCheckBox = 1112, kRadio1 = 1075, kRadio2 = 1076,
                     kThrottle1 = 1077, kThrottle2 = 1078, kThrottleCaption = 1119, kExtra1 = 1116, kExtra2 = 1117,
                     kExtra3 = 1118, kVirtualButtonsGroup = 1120, kButtonBoxGroup = 1121;
inline constexpr int kAxisCaptions[] = {1108, 1109, 1110, 1111};
inline constexpr int kPedalCaptions[] = {1113, 1114, 1115};
}  // namespace page_control

inline constexpr LONG kGridWidth = 537;
inline constexpr LONG kGridWidthWide = 532;
inline constexpr LONG kGridHeight = 561;

// Dialog 106 on the reference grid (the host makes it at the page's size).
DialogTemplate PageTemplate(LONG width = kGridWidth, LONG height = kGridHeight);
// The control's box on the reference grid.
RECT GridBoxOf(int controlId);

enum class Axis { X, Y, Z, RX, RY, RZ, S0, S1 };
inline constexpr int kAxisCount = 8;

enum class ElementKind { HorizontalBar, VerticalBar, Stick, Hat, Buttons };

struct PageElement {
    ElementKind kind;
    Axis axis = Axis::X;        // a bar's axis; a stick's horizontal axis
    Axis secondAxis = Axis::Y;  // a stick's vertical axis
    RECT box{};                 // on the reference grid
    int buttonCount = 0;
};

enum class ModeRadios { Hidden, Variant, Handedness, AxisMode };

struct PageLayout {
    std::vector<std::pair<int, std::u16string>> texts;
    // Applied in this order: hidden, then shown, then forcedHidden.
    std::vector<int> hidden;
    std::vector<int> shown;
    std::vector<int> forcedHidden;
    std::vector<PageElement> elements;
    int buttons = 0;
    ModeRadios radios = ModeRadios::Hidden;
    bool radiosEnabled = false;
    bool throttleRadios = false;
    enum class CheckBox { Hidden, VirtualButtons, DeadZone } checkBox = CheckBox::Hidden;
};

// The page of the controller (product IDs after remapping) in language `column`.
PageLayout LayoutFor(const ControllerDescription& controller, int column);
