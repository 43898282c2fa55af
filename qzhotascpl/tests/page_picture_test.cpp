// The page drawn as a picture for three products of different layouts: the
// PNG has the page's size, and the controls and elements are drawn where
// the layout places them.
#include <cairo.h>

#include <fmt/format.h>

#include <filesystem>

#include "qzhotascpl/page_picture.h"
#include "qzhotascpl/tests/panel_fixture.h"

namespace {

using panel_test::PanelFixture;
namespace pc = page_control;

class PagePicture : public PanelFixture {
protected:
    // The pixel at (x, y) as 0xRRGGBB.
    static uint32_t pixel(cairo_surface_t* image, LONG x, LONG y) {
        // The pixel is read as one 32-bit word at row y (y × stride bytes) and column x. Masking
        // with 0xFFFFFF drops cairo's alpha byte.
        const unsigned char* data = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        return reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
    }
};

TEST_F(PagePicture, ThreeLayoutsAreDrawnAtThePagesSizeWithTheirBoxesInPlace) {
    struct Case {
        USHORT product;
        LONG width, height;
        std::vector<int> shown;   // controls the layout shows
        std::vector<int> hidden;  // and hides
        std::vector<std::string> elements;
    };
    // The three layouts differ in size (537 × 561 or 600 × 627), in which controls they show and
    // in which elements they draw. Ids 1111 and 1113 are raw control ids.
    const Case cases[] = {
        {0x0407, 537, 561, {pc::kAxesGroup, pc::kPedalsGroup, pc::kCheckBox, pc::kRadio1, 1113},
         {pc::kButtonBoxGroup, pc::kThrottle1},
         {"horizontal bar", "vertical bar", "buttons"}},
        {0x0416, 600, 627, {pc::kAxesGroup, pc::kRadio2}, {pc::kCheckBox, 1113}, {"stick", "vertical bar", "buttons"}},
        {0xB683, 537, 561, {pc::kHatGroup, pc::kRadio1, 1111}, {pc::kCheckBox}, {"hat", "horizontal bar", "buttons"}},
    };
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "qzhotascpl-pictures";
    std::filesystem::create_directories(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product);
        auto controller = plug(c.product);
        ASSERT_EQ(host.open(0, c.width, c.height), S_OK);
        // By AxisPercent these values come to 100, 0, 25 (16384 × 100 / 65535) and 0 percent.
        controller->sendAxes(0xFFFF, 0x0000, 0x4000, 0x0005);
        host.run(100);
        const std::string file = (folder / fmt::format("page-{:04x}.png", c.product)).string();
        std::vector<DrawnBox> drawn;
        std::string error;
        // The drawn boxes are gathered as the PNG is written; on failure the reason is in `error`.
        ASSERT_TRUE(DrawPagePicture(file, &drawn, error)) << error;

        cairo_surface_t* image = cairo_image_surface_create_from_png(file.c_str());
        ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(image), c.width);
        EXPECT_EQ(cairo_image_surface_get_height(image), c.height);

        auto boxOf = [&](int id) -> const DrawnBox* {
            for (const DrawnBox& box : drawn) {
                // A zero id never matches, so elements without a control id cannot be taken for a
                // control.
                if (box.id == id && id != 0) return &box;
            }
            return nullptr;
        };
        for (int id : c.shown) {
            const DrawnBox* box = boxOf(id);
            ASSERT_NE(box, nullptr) << id;
            // A shown control must sit at its layout grid box scaled to the page; only the left
            // and bottom edges are compared.
            const RECT expected = ScaleToPage(GridBoxOf(id));
            EXPECT_EQ(box->rect.left, expected.left) << id;
            EXPECT_EQ(box->rect.bottom, expected.bottom) << id;
        }
        for (int id : c.hidden) EXPECT_EQ(boxOf(id), nullptr) << id;
        for (const std::string& kind : c.elements) {
            EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [&](const DrawnBox& b) { return b.what == kind; }))
                << kind;
        }
        // A group box's frame line is drawn at its place: the left edge
        // below the caption has the frame's colour, the inside the page's.
        const RECT group = ScaleToPage(GridBoxOf(c.shown.front()));
        EXPECT_NE(pixel(image, group.left, group.top + 30), pixel(image, group.left + 4, group.top + 30));
        EXPECT_EQ(pixel(image, group.left + 4, group.top + 30), 0xF0F0F0u);
        // The pressed first button is filled.
        for (const DrawnBox& b : drawn) {
            if (b.what != "buttons") continue;
            // The cell is one sixteenth of the box's width, capped at 20 px. For a 400 px box the
            // cell is 20, so the sample is taken at left + 7, top + 10.
            const double cell = std::min((b.rect.right - b.rect.left) / 16.0, 20.0);
            EXPECT_EQ(pixel(image, LONG(b.rect.left + cell / 2 - 3), LONG(b.rect.top + cell / 2)), 0xD9332Eu);
        }
        cairo_surface_destroy(image);
        host.close();
        // The controller on port 1 is removed and the machine settled so the next case plugs its
        // product into an empty bus.
        machine.usb().unplug(machine.usb().rootHub().deviceAt(1));
        machine.settle();
    }
}

TEST_F(PagePicture, WithoutAPageThereIsNothingToDraw) {
    std::string error;
    // With the page closed, DrawPagePicture must report failure; no box list is passed.
    host.close();
    EXPECT_FALSE(DrawPagePicture("/nonexistent-folder/x.png", nullptr, error));
}

}  // namespace
