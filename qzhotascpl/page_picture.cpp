/*
 * Renders the open page into a PNG with cairo, working from a snapshot of the page's state rather
 * than from the screen. DrawPagePicture takes PageSnapshot, paints the background, then draws each
 * visible child control as the window manager reports it, then each layout element at its grid box
 * scaled to the page, and last the two link texts and the badge pixels. Later drawing lies over
 * earlier drawing, so elements cover controls and the badge covers both. When `drawn` is given,
 * each box goes into it in drawing order. The helpers share one cairo context and leave its source
 * color and font size set for whatever draws next.
 */
#include "qzhotascpl/page_picture.h"

#include <cairo.h>

#include <cmath>

#include "platform/core/unicode.h"
#include "platform/win32/system.h"
#include "platform/win32/window_manager.h"
#include "qzhotascpl/test_page.h"

namespace {

using State = win32::WindowManager::WindowState;

// Components are in cairo's 0..1 range, passed straight to cairo_set_source_rgb.
struct Color {
    double r, g, b;
};
constexpr Color kBackground{0.94, 0.94, 0.94};
constexpr Color kFrame{0.55, 0.55, 0.60};
constexpr Color kText{0.08, 0.08, 0.10};
constexpr Color kDisabled{0.60, 0.60, 0.62};
constexpr Color kBar{0.16, 0.42, 0.78};
constexpr Color kPressed{0.85, 0.20, 0.18};
constexpr Color kLink{0.10, 0.30, 0.80};

void color(cairo_t* cr, Color c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Every shape starts a path of its own: no line from where the last text ended.
void fresh(cairo_t* cr) { cairo_new_path(cr); }

// Widths and heights are doubles so that the half-unit offsets and the divisions below stay
// fractional.
double width(const RECT& r) { return double(r.right - r.left); }
double height(const RECT& r) { return double(r.bottom - r.top); }

// `y` is the baseline of the first line, not its top. Each '\n' starts a new line size + 2 units
// lower, so at the default size 11 lines sit 13 apart: "Check\nfor Update" drawn at y = 25 has
// baselines 25 and 38. Leaves `c` as the current source.
void text(cairo_t* cr, const std::u16string& value, double x, double y, Color c, double size = 11) {
    color(cr, c);
    cairo_set_font_size(cr, size);
    double line = y;
    size_t start = 0;
    for (;;) {
        size_t end = value.find(u'\n', start);
        std::u16string part = value.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        // "&&" shows one ampersand.
        for (size_t at = part.find(u"&&"); at != std::u16string::npos; at = part.find(u"&&", at + 1)) part.erase(at, 1);
        // Each line restarts at `x`, so multi-line texts stay left-aligned.
        cairo_move_to(cr, x, line);
        cairo_show_text(cr, core::toUtf8(part).c_str());
        if (end == std::u16string::npos) break;
        start = end + 1;
        line += size + 2;
    }
}

// Draws one control by its kind inside its window rectangle. Disabled controls use the gray ink.
// Strokes sit on half-unit offsets so that 1-unit lines fall on whole pixels.
void control(cairo_t* cr, const State& s) {
    fresh(cr);
    const RECT& r = s.rect;
    const Color ink = s.enabled ? kText : kDisabled;
    cairo_set_line_width(cr, 1);
    switch (s.kind) {
        case ControlKind::GroupBox:
            color(cr, kFrame);
            // The frame starts 6.5 below the top so that the caption, drawn at the top, sits
            // across the frame's upper edge.
            cairo_rectangle(cr, r.left + 0.5, r.top + 6.5, width(r) - 1, height(r) - 7);
            cairo_stroke(cr);
            if (!s.text.empty()) {
                cairo_set_font_size(cr, 11);
                cairo_text_extents_t extents;
                cairo_text_extents(cr, core::toUtf8(s.text).c_str(), &extents);
                // A background patch as wide as the caption's advance plus 6 covers the frame line
                // behind the caption.
                color(cr, kBackground);
                cairo_rectangle(cr, r.left + 6, r.top, extents.x_advance + 6, 12);
                cairo_fill(cr);
                text(cr, s.text, r.left + 9, r.top + 10, ink);
            }
            break;
        case ControlKind::Button:
            cairo_set_source_rgb(cr, 0.98, 0.98, 0.98);
            cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, width(r) - 1, height(r) - 1);
            cairo_fill_preserve(cr);
            color(cr, kFrame);
            cairo_stroke(cr);
            text(cr, s.text, r.left + 8, r.top + 15, ink);
            break;
        case ControlKind::RadioButton:
        case ControlKind::CheckBox: {
            // The indicator and the caption are both centred vertically on this line.
            const double cy = r.top + height(r) / 2;
            if (s.kind == ControlKind::RadioButton) {
                // A new sub-path keeps the arc from being joined by a line from the current point.
                cairo_new_sub_path(cr);
                cairo_arc(cr, r.left + 7, cy, 6, 0, 2 * M_PI);
            } else {
                cairo_rectangle(cr, r.left + 1.5, cy - 5.5, 11, 11);
            }
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_fill_preserve(cr);
            color(cr, ink);
            cairo_stroke(cr);
            // Only BST_CHECKED draws a mark, a dot for a radio and a tick for a check box. Any
            // other check state leaves the indicator empty.
            if (s.check == BST_CHECKED) {
                if (s.kind == ControlKind::RadioButton) {
                    cairo_new_sub_path(cr);
                cairo_arc(cr, r.left + 7, cy, 3, 0, 2 * M_PI);
                    cairo_fill(cr);
                } else {
                    cairo_move_to(cr, r.left + 3.5, cy);
                    cairo_line_to(cr, r.left + 6.5, cy + 3);
                    cairo_line_to(cr, r.left + 11, cy - 4);
                    cairo_stroke(cr);
                }
            }
            text(cr, s.text, r.left + 18, cy + 4, ink);
            break;
        }
        case ControlKind::Static:
        // Static and Picture controls draw only their text, one line-height below the top.
        case ControlKind::Picture: text(cr, s.text, r.left, r.top + 11, ink); break;
    }
}

// Draws one layout element into `r`, which is already scaled to the page. An axis with no value in
// the view reads as 50, the middle.
void element(cairo_t* cr, const PageElement& e, const RECT& r, const PageView& v) {
    fresh(cr);
    auto value = [&](Axis axis) { return double(v.axes[size_t(axis)].value_or(50)); };
    cairo_set_line_width(cr, 1);
    switch (e.kind) {
        case ElementKind::HorizontalBar:
        case ElementKind::VerticalBar: {
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_rectangle(cr, r.left, r.top, width(r), height(r));
            cairo_fill(cr);
            color(cr, kBar);
            // The 0..100 value becomes a fraction. A horizontal bar at 25 fills a quarter of its
            // width from the left; a vertical bar at 25 fills 75% of its height from the bottom.
            const double share = value(e.axis) / 100.0;
            if (e.kind == ElementKind::HorizontalBar) {
                cairo_rectangle(cr, r.left, r.top, width(r) * share, height(r));
            } else {
                // Vertical bars show 100 - value, filled from the bottom.
                const double filled = height(r) * (1.0 - share);
                cairo_rectangle(cr, r.left, r.bottom - filled, width(r), filled);
            }
            cairo_fill(cr);
            color(cr, kFrame);
            cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, width(r) - 1, height(r) - 1);
            cairo_stroke(cr);
            // Indexed by the Axis value, so this order must follow the enum's order.
            static const char* names[] = {"X", "Y", "Z", "RX", "RY", "RZ", "S0", "S1"};
            color(cr, kText);
            cairo_set_font_size(cr, 9);
            if (e.kind == ElementKind::HorizontalBar) {
                // A horizontal bar's name goes to its right, a vertical bar's name below it.
                cairo_move_to(cr, r.right + 3, r.bottom - 4);
            } else {
                cairo_move_to(cr, r.left, r.bottom + 10);
            }
            cairo_show_text(cr, names[int(e.axis)]);
            break;
        }
        case ElementKind::Stick: {
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_rectangle(cr, r.left, r.top, width(r), height(r));
            cairo_fill(cr);
            color(cr, kFrame);
            cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, width(r) - 1, height(r) - 1);
            cairo_move_to(cr, r.left + width(r) / 2, r.top);
            cairo_line_to(cr, r.left + width(r) / 2, r.bottom);
            cairo_move_to(cr, r.left, r.top + height(r) / 2);
            cairo_line_to(cr, r.right, r.top + height(r) / 2);
            cairo_stroke(cr);
            color(cr, kPressed);
            cairo_new_sub_path(cr);
                // The dot's x comes from `axis` and its y from `secondAxis`, with 0 at the left
                // and top edges, so 50 and 50 put it in the centre.
                cairo_arc(cr, r.left + width(r) * value(e.axis) / 100.0, r.top + height(r) * value(e.secondAxis) / 100.0,
                      5, 0, 2 * M_PI);
            cairo_fill(cr);
            break;
        }
        case ElementKind::Hat: {
            // The radius is half the box's width.
            const double cx = r.left + width(r) / 2, cy = r.top + height(r) / 2, radius = width(r) / 2;
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_new_sub_path(cr);
                cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
            cairo_fill_preserve(cr);
            color(cr, kFrame);
            cairo_stroke(cr);
            // A missing hat value reads as 0xFFFFFFFF. A low word of 0xFFFF means centred, which
            // leaves the dot in the middle. Any other value is hundredths of a degree clockwise
            // from up: 9000 gives 90°, which puts the dot 0.65 radius to the right.
            const DWORD pov = v.pov.value_or(0xFFFFFFFF);
            double dx = 0, dy = 0;
            if ((pov & 0xFFFF) != 0xFFFF) {
                const double angle = double(pov) / 100.0 * M_PI / 180.0;
                dx = std::sin(angle) * radius * 0.65;
                dy = -std::cos(angle) * radius * 0.65;
            }
            color(cr, kPressed);
            cairo_new_sub_path(cr);
                cairo_arc(cr, cx + dx, cy + dy, 5, 0, 2 * M_PI);
            cairo_fill(cr);
            break;
        }
        case ElementKind::Buttons: {
            const int columns = 16;
            // Sixteen buttons per row, each cell at most 20 units. A box 160 units wide gives
            // cells of 10, and button 17 starts the second row.
            const double cell = std::min(width(r) / columns, 20.0);
            for (int i = 0; i < e.buttonCount; ++i) {
                const double x = r.left + (i % columns) * cell + cell / 2;
                const double y = r.top + (i / columns) * cell + cell / 2;
                // Buttons 0–31 read the low mask and 32–63 the high mask. Buttons from 64 up
                // always draw as released.
                const bool pressed = i < 32 ? (v.buttonsLow.value_or(0) >> i & 1) != 0
                                            : i < 64 && (v.buttonsHigh.value_or(0) >> (i - 32) & 1) != 0;
                cairo_new_sub_path(cr);
                // Clears the previous button's label position so the circle starts a path of its
                // own.
                cairo_new_path(cr);
                cairo_arc(cr, x, y, cell / 2 - 2, 0, 2 * M_PI);
                if (pressed) {
                    color(cr, kPressed);
                } else {
                    cairo_set_source_rgb(cr, 1, 1, 1);
                }
                cairo_fill_preserve(cr);
                color(cr, kFrame);
                cairo_stroke(cr);
                color(cr, pressed ? Color{1, 1, 1} : kText);
                cairo_set_font_size(cr, 7);
                const std::string label = std::to_string(i + 1);
                // The label is shifted left 2 units per digit to roughly centre it.
                cairo_move_to(cr, x - 2.0 * double(label.size()), y + 2.5);
                cairo_show_text(cr, label.c_str());
            }
            // The note is drawn along the bottom edge of the button grid's box.
            if (v.virtualButtonState) {
                color(cr, kBar);
                cairo_move_to(cr, r.left, r.bottom - 2);
                cairo_set_font_size(cr, 9);
                cairo_show_text(cr, "virtual buttons on");
            }
            break;
        }
    }
}

// Names for the element entries in the drawn-box list.
const char* kindName(ElementKind kind) {
    switch (kind) {
        case ElementKind::HorizontalBar: return "horizontal bar";
        case ElementKind::VerticalBar: return "vertical bar";
        case ElementKind::Stick: return "stick";
        case ElementKind::Hat: return "hat";
        case ElementKind::Buttons: return "buttons";
    }
    return "";
}

}  // namespace

// Fails before creating any surface when no dialog is recorded or the page has no size.
bool DrawPagePicture(const std::string& pngPath, std::vector<DrawnBox>* drawn, std::string& error) {
    const PageView v = PageSnapshot();
    if (v.dialog == nullptr || v.width <= 0 || v.height <= 0) {
        error = "no page is open";
        return false;
    }
    win32::WindowManager& windows = win32::System::current().windows();
    // One surface at the page's pixel size. In RGB24 each pixel is a 32-bit word whose top byte is
    // unused.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, v.width, v.height);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    color(cr, kBackground);
    cairo_paint(cr);

    // Children are drawn in the order the window manager lists them; hidden ones are skipped and
    // not recorded.
    for (HWND child : windows.children(v.dialog)) {
        std::optional<State> s = windows.state(child);
        if (!s || !s->visible) continue;
        control(cr, *s);
        if (drawn) drawn->push_back({s->id, "control", s->rect});
    }
    for (const PageElement& e : v.layout.elements) {
        // Element boxes are kept on the reference grid and scaled here with the page's current
        // ratio.
        const RECT r = ScaleToPage(e.box);
        element(cr, e, r, v);
        if (drawn) drawn->push_back({0, kindName(e.kind), r});
    }
    // The links (their controls stay hidden; the page draws their texts).
    const RECT web = ScaleToPage(GridBoxOf(page_control::kWebLink));
    const RECT support = ScaleToPage(GridBoxOf(page_control::kSupportLink));
    // Without a known browser the links draw in the disabled gray.
    const Color linkColor = v.browserPath.empty() ? kDisabled : kLink;
    text(cr, kWebSiteAddress, web.left, web.top + 14, linkColor, 10);
    text(cr, kSupportAddress, support.left, support.top + 12, linkColor, 10);
    // The badge.
    if (v.grayImage.size() == kGrayImagePixels) {
        // The badge's position is the grid point 440,520 scaled to the page. Its pixels are copied
        // one for one without scaling, with a height of pixel count divided by image width.
        const RECT at = ScaleToPage(RECT{440, 520, 440 + kGrayImageWidth, 520 + LONG(kGrayImagePixels) / kGrayImageWidth});
        // cairo requires a flush before the raw data is touched and mark_dirty after it.
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (size_t i = 0; i < v.grayImage.size(); ++i) {
            const LONG x = at.left + LONG(i % kGrayImageWidth), y = at.top + LONG(i / kGrayImageWidth);
            // Pixels that fall outside the surface are skipped.
            if (x < 0 || y < 0 || x >= v.width || y >= v.height) continue;
            // Each image value is written as a raw 32-bit pixel word.
            reinterpret_cast<uint32_t*>(data + y * stride)[x] = v.grayImage[i];
        }
        cairo_surface_mark_dirty(surface);
        // The recorded badge box has a fixed height of 40.
        if (drawn) drawn->push_back({0, "badge", RECT{at.left, at.top, at.left + kGrayImageWidth, at.top + 40}});
    }
    // The context is destroyed before writing. The surface is destroyed whether the write succeeds
    // or fails.
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, pngPath.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = std::string("cannot write ") + pngPath + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}
