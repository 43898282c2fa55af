/*
 * Lays out the controller page. A fixed table places every control on a reference grid, and
 * PageTemplate turns that table into a dialog template. LayoutFor picks, from the product ID, the
 * texts, shown and hidden controls, bars, hat, radio and check-box kinds, and button count. It
 * starts from a baseline that hides every optional control, then each product's case adds
 * captions, forced hides and elements. A tail common to all products settles the radios, check
 * box, hat group and button grid.
 */
#include "qzhotascpl/page_layout.h"

#include <algorithm>
#include <map>

#include "qzhotascpl/string_table.h"

namespace pc = page_control;

namespace {

// One grid row: the control ID, its kind, and its box as left, top, right, bottom on the reference
// grid.
struct Placement {
    int id;
    ControlKind kind;
    RECT box;
};

// Where each control sits on the reference grid.
const std::vector<Placement>& placements() {
    // Built once on first use. Several groups share a box: the pedals group, kExtra3 and the
    // button-box group all use 270,8-529,150, and kExtra1 and kExtra2 cover the virtual-buttons
    // group. Which of them appears is left to LayoutFor's shown and hidden lists.
    static const std::vector<Placement> all = {
        {pc::kAxesGroup, ControlKind::GroupBox, {8, 8, 262, 262}},
        {pc::kPedalsGroup, ControlKind::GroupBox, {270, 8, 529, 150}},
        {pc::kHatGroup, ControlKind::GroupBox, {270, 156, 396, 262}},
        {pc::kExtra1, ControlKind::GroupBox, {402, 156, 529, 206}},
        {pc::kExtra2, ControlKind::GroupBox, {402, 210, 529, 262}},
        {pc::kExtra3, ControlKind::GroupBox, {270, 8, 529, 150}},
        {pc::kVirtualButtonsGroup, ControlKind::GroupBox, {402, 156, 529, 262}},
        {pc::kButtonBoxGroup, ControlKind::GroupBox, {270, 8, 529, 150}},
        {pc::kButtonsGroup, ControlKind::GroupBox, {8, 268, 372, 440}},
        {1108, ControlKind::Static, {20, 24, 130, 38}},
        {1109, ControlKind::Static, {20, 54, 130, 68}},
        {1110, ControlKind::Static, {20, 84, 130, 98}},
        {1111, ControlKind::Static, {20, 114, 130, 128}},
        {1113, ControlKind::Static, {278, 126, 350, 140}},
        {1114, ControlKind::Static, {354, 126, 426, 140}},
        {1115, ControlKind::Static, {430, 126, 502, 140}},
        {pc::kRadio1, ControlKind::RadioButton, {16, 450, 200, 468}},
        {pc::kRadio2, ControlKind::RadioButton, {16, 472, 200, 490}},
        {pc::kThrottleCaption, ControlKind::Static, {210, 446, 372, 462}},
        {pc::kThrottle1, ControlKind::RadioButton, {210, 466, 372, 484}},
        {pc::kThrottle2, ControlKind::RadioButton, {210, 488, 372, 506}},
        {pc::kCheckBox, ControlKind::CheckBox, {16, 500, 200, 518}},
        {pc::kSerial, ControlKind::Static, {382, 300, 527, 316}},
        {pc::kWebLink, ControlKind::Static, {382, 342, 527, 382}},
        {pc::kSupportCaption, ControlKind::Static, {382, 384, 527, 394}},
        {pc::kSupportLink, ControlKind::Static, {382, 395, 527, 415}},
        {pc::kFirmware, ControlKind::Static, {382, 420, 527, 436}},
        {pc::kPanelVersion, ControlKind::Static, {382, 438, 527, 454}},
        {pc::kUpdate, ControlKind::Button, {382, 470, 527, 510}},
    };
    return all;
}

// Bars laid out in the axes group (horizontal, from `top`) and in the pedals
// group (vertical).
void addBars(PageLayout& layout, std::initializer_list<Axis> horizontal, std::initializer_list<Axis> vertical,
             bool stick) {
    // Each horizontal bar under its caption (1108 to 1111); the stick
    // field below them; vertical bars above the pedal captions.
    LONG y = 40;
    // Horizontal bars step 30 units down from y 40. Three axes give bars at 40-52, 70-82 and
    // 100-112, each just below captions 1108 to 1110 at 24, 54 and 84.
    for (Axis axis : horizontal) {
        layout.elements.push_back({ElementKind::HorizontalBar, axis, axis, {20, y, 228, y + 12}, 0});
        y += 30;
    }
    // The stick element always pairs X and Y, whatever axes the bars list.
    if (stick) layout.elements.push_back({ElementKind::Stick, Axis::X, Axis::Y, {140, 150, 250, 256}, 0});
    LONG x = 290;
    // Vertical bars step 60 units right from x 290. Four bars start at 290, 350, 410 and 470, and
    // the last ends at 486, inside the pedals group's right edge at 529.
    for (Axis axis : vertical) {
        layout.elements.push_back({ElementKind::VerticalBar, axis, axis, {x, 26, x + 16, 106}, 0});
        x += 60;
    }
}

// The hat has a fixed box (298,176-368,246) inside the hat group's box 270,156-396,262.
void addHat(PageLayout& layout) { layout.elements.push_back({ElementKind::Hat, Axis::X, Axis::X, {298, 176, 368, 246}, 0}); }

}  // namespace

// Every placement becomes an item in table order with empty text, the same for any product;
// per-product texts come from LayoutFor.
DialogTemplate PageTemplate(LONG width, LONG height) {
    DialogTemplate dialog{106, width, height, {}};
    for (const Placement& p : placements()) dialog.items.push_back({p.id, p.kind, p.box, u"", true});
    return dialog;
}

// A linear search; an unknown ID gives an all-zero rectangle rather than an error.
RECT GridBoxOf(int controlId) {
    for (const Placement& p : placements()) {
        if (p.id == controlId) return p.box;
    }
    return RECT{0, 0, 0, 0};
}

PageLayout LayoutFor(const ControllerDescription& c, int column) {
    auto text = [&](int number) { return LocalizedTemplate(column, number); };
    PageLayout layout;
    // texts keeps every pair in order. An ID set twice therefore appears twice, with the product's
    // text last: the axes group gets text(1) below and text(15) again for 0x0405.
    auto set = [&](int id, std::u16string value) { layout.texts.emplace_back(id, std::move(value)); };
    // What every page has.
    set(pc::kAxesGroup, text(1));
    set(pc::kPedalsGroup, text(2));
    set(pc::kHatGroup, text(3));
    set(pc::kButtonsGroup, text(4));
    // Baseline: every optional control starts hidden, and a product's case brings back only what
    // it captions.
    layout.hidden = {pc::kWebLink,  pc::kSupportLink, pc::kExtra1, pc::kExtra2, pc::kExtra3,
                     pc::kVirtualButtonsGroup, pc::kButtonBoxGroup, pc::kThrottle1, pc::kThrottle2,
                     pc::kThrottleCaption, pc::kCheckBox};
    for (int id : pc::kAxisCaptions) layout.hidden.push_back(id);
    for (int id : pc::kPedalCaptions) layout.hidden.push_back(id);
    // caption both sets the text and marks the control shown, which is how a control from the
    // baseline hidden list comes back.
    auto caption = [&](int id, std::u16string value) {
        set(id, std::move(value));
        layout.shown.push_back(id);
    };
    // forcedHidden is kept apart from the baseline list. It holds controls every page otherwise
    // has, such as the pedals and hat groups and the radios.
    auto hide = [&](int id) { layout.forcedHidden.push_back(id); };

    switch (c.productId) {
        // 0x0405 and 0x040E share this layout. Only 0x0405 adds the throttle radios and their
        // caption, and the button counts differ: 17 against 22.
        case 0x0405:
        case 0x040E:
            set(pc::kAxesGroup, text(15));
            caption(1108, text(16));
            caption(1109, text(26));
            caption(1110, text(24));
            hide(pc::kPedalsGroup);
            addBars(layout, {Axis::RZ, Axis::Z}, {}, true);
            layout.radios = ModeRadios::Variant;
            set(pc::kRadio1, text(18));
            set(pc::kRadio2, text(19));
            if (c.productId == 0x0405) {
                layout.throttleRadios = true;
                caption(pc::kThrottleCaption, text(36));
                caption(pc::kThrottle1, text(37));
                caption(pc::kThrottle2, text(38));
            }
            layout.buttons = c.productId == 0x0405 ? 17 : 22;
            break;
        case 0x0407:
            set(pc::kAxesGroup, text(24));
            caption(pc::kExtra1, text(22));
            caption(pc::kExtra2, text(23));
            set(pc::kPedalsGroup, text(17));
            caption(1108, text(21));
            caption(1109, text(22));
            caption(1110, text(23));
            caption(1113, text(25));
            caption(1114, text(26));
            caption(1115, text(27));
            addBars(layout, {Axis::RZ, Axis::X, Axis::Y, Axis::Z}, {Axis::RY, Axis::S0, Axis::RX}, false);
            // In the radio texts, "&&" shows as a single "&", since a lone "&" marks a mnemonic in
            // Win32 control text.
            layout.radios = ModeRadios::Variant;
            set(pc::kRadio1, text(20) + (c.virtualDevice ? u" Virtual " : u" ") + u"1&&2");
            set(pc::kRadio2, text(20) + (c.virtualDevice ? u" Virtual " : u" ") + u"3&&4");
            layout.checkBox = PageLayout::CheckBox::VirtualButtons;
            set(pc::kCheckBox, text(35));
            layout.buttons = 17;
            break;
        case 0x0409:
            set(pc::kAxesGroup, u"QPA Yoke Varden");
            addBars(layout, {Axis::RZ}, {Axis::Z}, true);
            addHat(layout);
            layout.buttons = 18;
            break;
        case 0x040A:
        case 0x040B: {
            const std::u16string throttle = text(24);
            caption(1108, FormatText(u"%s 1", {throttle}));
            caption(1109, FormatText(u"%s 2", {throttle}));
            caption(1110, FormatText(u"%s 3", {throttle}));
            caption(1113, text(25));
            caption(1114, text(26));
            caption(1115, text(27));
            addBars(layout, {Axis::RX, Axis::RY, Axis::RZ}, {Axis::Y, Axis::X, Axis::Z}, false);
            layout.radios = ModeRadios::Variant;
            set(pc::kRadio1, c.virtualDevice ? u"Virtual QPA Q Varden 1&&2" : u"QPA Quadrant Varden 1&&2");
            set(pc::kRadio2, c.virtualDevice ? u"Virtual QPA Q Varden 3&&4" : u"QPA Quadrant Varden 3&&4");
            // Only the virtual 0x040B drops the pedals group and its captions; the physical 0x040B
            // and both kinds of 0x040A keep them.
            if (c.virtualDevice && c.productId == 0x040B) {
                hide(pc::kPedalsGroup);
                for (int id : pc::kPedalCaptions) hide(id);
            }
            layout.buttons = 17;
            break;
        }
        // 0x0412 draws only vertical bars and no hat, so the hat group is hidden by the common
        // tail below.
        case 0x0412:
            caption(pc::kButtonBoxGroup, text(40));
            addBars(layout, {}, {Axis::RX, Axis::RY, Axis::Z, Axis::RZ}, false);
            layout.checkBox = PageLayout::CheckBox::VirtualButtons;
            set(pc::kCheckBox, text(35));
            layout.buttons = 64;
            break;
        case 0x0413:
            caption(pc::kVirtualButtonsGroup, text(39));
            addBars(layout, {}, {Axis::RZ}, false);
            layout.checkBox = PageLayout::CheckBox::VirtualButtons;
            set(pc::kCheckBox, text(35));
            layout.buttons = 43;
            break;
        case 0x0415:
            set(pc::kAxesGroup, text(15));
            hide(pc::kPedalsGroup);
            addBars(layout, {Axis::Z}, {}, true);
            addHat(layout);
            layout.checkBox = PageLayout::CheckBox::DeadZone;
            set(pc::kCheckBox, u"Enable Center Deadzone");
            layout.buttons = 19;
            break;
        case 0x0416:
            addBars(layout, {Axis::RZ, Axis::S0, Axis::S1}, {Axis::Z}, true);
            // Both handedness products use the same two texts, but only this case sets
            // radiosEnabled; 0xB10A leaves it as it was.
            layout.radios = ModeRadios::Handedness;
            layout.radiosEnabled = true;
            set(pc::kRadio1, text(28));
            set(pc::kRadio2, text(29));
            layout.buttons = 33;
            break;
        case 0xB10A:
            caption(1108, text(16));
            caption(1109, text(26));
            caption(1110, text(24));
            addBars(layout, {}, {Axis::RZ, Axis::S0}, false);
            addHat(layout);
            layout.radios = ModeRadios::Handedness;
            set(pc::kRadio1, text(28));
            set(pc::kRadio2, text(29));
            layout.buttons = 16;
            break;
        case 0xB687:
            caption(1108, text(30));
            caption(1109, text(31));
            caption(1110, text(24));
            caption(1111, text(32));
            addBars(layout, {Axis::S0, Axis::Z, Axis::RZ}, {}, true);
            layout.checkBox = PageLayout::CheckBox::DeadZone;
            set(pc::kCheckBox, u"Enable Center Deadzone");
            layout.buttons = 14;
            break;
        // Every other product ID, including ones not listed, gets the axis-mode page. 0xB68D
        // differs only in having 15 buttons instead of 12.
        default:
            caption(1108, text(31));
            caption(1109, text(33));
            caption(1110, text(24));
            caption(1111, text(34));
            addBars(layout, {Axis::S0, Axis::RZ, Axis::Z}, {Axis::RY, Axis::S1, Axis::RX}, false);
            addHat(layout);
            layout.radios = ModeRadios::AxisMode;
            layout.radiosEnabled = true;
            set(pc::kRadio1, text(12));
            set(pc::kRadio2, text(13));
            layout.buttons = c.productId == 0xB68D ? 15 : 12;
            break;
    }
    // The radios' visibility is decided once for all products from the kind a case chose; a case
    // that chose none leaves both radios forced hidden.
    if (layout.radios == ModeRadios::Hidden) {
        hide(pc::kRadio1);
        hide(pc::kRadio2);
    } else {
        layout.shown.push_back(pc::kRadio1);
        layout.shown.push_back(pc::kRadio2);
    }
    if (layout.checkBox != PageLayout::CheckBox::Hidden) layout.shown.push_back(pc::kCheckBox);
    const bool hat = std::any_of(layout.elements.begin(), layout.elements.end(),
                                 [](const PageElement& e) { return e.kind == ElementKind::Hat; });
    // The hat group is hidden whenever no case called addHat, for example 0x0405 or 0x0413.
    if (!hat) hide(pc::kHatGroup);
    // The button grid is added last for every product and carries the count in its final field: 64
    // for 0x0412, 12 for an unlisted ID.
    layout.elements.push_back({ElementKind::Buttons, Axis::X, Axis::X, {16, 286, 364, 432}, layout.buttons});
    return layout;
}
