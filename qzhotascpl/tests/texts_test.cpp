// The page's texts: the language columns, formatting, the firmware line, the
// product remapping and the conversions of the device's state.
#include <gtest/gtest.h>

#include "qzhotascpl/controller_description.h"
#include "qzhotascpl/firmware_text.h"
#include "qzhotascpl/string_table.h"
#include "qzhotascpl/test_page.h"

namespace {

// Each listed language ID gets its own column, while 0x0416, 0x0816 and 0x0411 are outside the
// table and fall back to column 0.
TEST(PageTexts, TheUILanguagePicksItsColumnAndEveryOtherLanguageGetsEnglish) {
    struct Case {
        LANGID language;
        int column;
    };
    const Case cases[] = {{0x0409, 0}, {0x0C0A, 1}, {0x040C, 2}, {0x0407, 3}, {0x0413, 4}, {0x0410, 5},
                          {0x0419, 6}, {0x0804, 7}, {0x0416, 0}, {0x0816, 0}, {0x0411, 0}};
    for (const Case& c : cases) EXPECT_EQ(LanguageIndexFromLangId(c.language), c.column) << std::hex << c.language;
    // LocalizedTemplate takes the column first and the string index second. Column 8 is beyond any
    // column a language selects and gives the English text, and index 41 gives an empty string.
    EXPECT_EQ(LocalizedTemplate(3, 5), u"Nach Updates\nsuchen");
    EXPECT_EQ(LocalizedTemplate(1, 0), u"Probar el input");
    EXPECT_EQ(LocalizedTemplate(8, 0), u"Test Input");  // never selected, English
    EXPECT_EQ(LocalizedTemplate(0, 41), u"");
    // Template 9 formats a major and a minor version, with the minor in two digits: {3, 7} gives
    // 3.07.
    EXPECT_EQ(std::u16string(GetLocalizedString(0, 9, {3, 7})), u"Control Panel: 3.07");
    EXPECT_EQ(std::u16string(GetLocalizedString(7, 9, {1, 12})), u"控制面板: 1.12");
    // %% prints a single percent sign.
    EXPECT_EQ(FormatText(u"%s %d%%", {std::u16string(u"a"), 5}), u"a 5%");
    EXPECT_EQ(FormatText(u"%d %s", {}), u" ");  // missing arguments print nothing
}

// Versions below 256 print in decimal. From 256 up they print as the high byte, a dot and the low
// byte in two decimal digits, so 0x0114 gives 1.20; a negative version prints nothing.
TEST(PageTexts, TheFirmwareLineFollowsTheVersionRules) {
    struct Case {
        USHORT product;
        bool virtualDevice;
        LONG firmware, second;
        std::u16string text;
    };
    // 0x0412 shows only its second version. 0x0416 shows the second version, then -H: and the
    // first, unless the first is below 256, in which case only that number is shown. 0xB10A and
    // the virtual 0x040A and 0x040B show n/a, while a non-virtual 0x040B shows its first version.
    const Case cases[] = {
        {0x0407, false, 255, -1, u"Firmware:  255"},
        {0x0407, false, 256, -1, u"Firmware:  1.00"},
        {0x0407, false, 0x0203, -1, u"Firmware:  2.03"},
        {0x0407, false, -1, 300, u"Firmware:  "},
        {0x0412, false, 0x0500, 0x0114, u"Firmware:  1.20"},  // the second version
        {0x0412, false, 0x0500, -1, u"Firmware:  "},
        {0x0416, false, 0x0102, 0x0304, u"Firmware:  3.04 -H:1.02"},
        {0x0416, false, 200, 0x0304, u"Firmware:  200"},
        {0xB10A, false, 0x0102, 0x0304, u"Firmware:  n/a"},
        {0x040A, true, 0x0102, 0x0304, u"Firmware:  n/a"},
        {0x040B, true, 0x0102, 0x0304, u"Firmware:  n/a"},
        {0x040B, false, 0x0102, 0x0304, u"Firmware:  1.02"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FirmwareText(0, {c.product, c.virtualDevice, c.firmware, c.second}), c.text)
            << std::hex << c.product << " " << c.firmware;
    }
}

// Only vendor 0x3A9C is remapped; other vendors keep their product ID with both flags false.
TEST(PageTexts, TheMakersVariantsAreShownAsTheirProduct) {
    struct Case {
        USHORT vendor, product;
        RemappedProduct expected;
    };
    const Case cases[] = {
        {0x3A9C, 0x0406, {0x0405, true, false}}, {0x3A9C, 0x040B, {0x040B, true, false}},
        {0x3A9C, 0x040F, {0x040E, true, false}}, {0x3A9C, 0x0417, {0x0416, true, false}},
        {0x3A9C, 0x0408, {0x0407, true, false}}, {0x3A9C, 0x04FB, {0x0407, true, true}},
        {0x3A9C, 0x04FC, {0x0407, false, true}}, {0x3A9C, 0x04FD, {0x040A, false, true}},
        {0x3A9C, 0x04FE, {0x040B, true, true}},  {0x3A9C, 0x0407, {0x0407, false, false}},
        {0x1234, 0x0406, {0x0406, false, false}},
    };
    for (const Case& c : cases) {
        RemappedProduct r = RemapProductId(c.vendor, c.product);
        EXPECT_EQ(r.productId, c.expected.productId) << std::hex << c.product;
        EXPECT_EQ(r.secondVariant, c.expected.secondVariant) << std::hex << c.product;
        EXPECT_EQ(r.virtualDevice, c.expected.virtualDevice) << std::hex << c.product;
    }
    // Each of the four parts contributes its low byte, highest first: 02, 07, 34 and 56.
    EXPECT_EQ(PackFileVersion(2, 7, 0x1234, 0x0156), 0x02073456u);
}

// The expectations fit a truncating value × 100 / 65535: 655 gives 0.9995, which becomes 0, and
// 656 gives 1.001, which becomes 1.
TEST(PageTexts, StateConversionsKeepToTheirRanges) {
    EXPECT_EQ(AxisPercent(0), 0);
    EXPECT_EQ(AxisPercent(65535), 100);
    EXPECT_EQ(AxisPercent(32767), 49);
    EXPECT_EQ(AxisPercent(655), 0);
    EXPECT_EQ(AxisPercent(656), 1);
    // A button state above 10 counts as pressed.
    EXPECT_FALSE(ButtonPressed(10));
    EXPECT_TRUE(ButtonPressed(11));
    BYTE states[128] = {};
    states[0] = 11;
    states[31] = 0x80;
    states[32] = 10;
    states[33] = 0x80;
    states[63] = 0x80;
    states[64] = 0x80;  // beyond the second mask: ignored
    states[100] = 0x80;
    ULONG low = 0, high = 0;
    ButtonMasks(states, 128, low, high);
    // states[0] = 11 sets bit 0 and states[31] sets bit 31 of the low mask. states[32] = 10 is not
    // pressed, and states[33] and states[63] set bits 1 and 31 of the high mask.
    EXPECT_EQ(low, 0x80000001u);
    EXPECT_EQ(high, 0x80000002u);
    ButtonMasks(states, 33, low, high);  // the count limits the second mask
    EXPECT_EQ(high, 0u);
}

TEST(PageTexts, TheBadgeDecodesToItsPixelsAndTheDecoderStopsAtItsBound) {
    std::vector<ULONG> image = DecodeGrayImage(GrayImageCodes(), kGrayImagePixels);
    EXPECT_EQ(GrayImageCodes().size(), 949u);
    ASSERT_EQ(image.size(), kGrayImagePixels);
    EXPECT_EQ(image[0], 0x242424u);  // the frame
    // Every decoded pixel is a multiple of 0x010101, so its three color bytes are equal.
    for (ULONG pixel : image) EXPECT_EQ(pixel % 0x010101u, 0u);
    // Runs of 32 white pixels: 100 codes would make 3200 pixels.
    std::vector<UCHAR> long_(100, UCHAR(31 << 3 | 7));
    // Each code's upper five bits plus one give its run length, so 31 gives 32 pixels and 2 gives
    // 3. The output stops at kGrayImagePixels however many codes remain.
    EXPECT_EQ(DecodeGrayImage(long_, kGrayImagePixels).size(), kGrayImagePixels);
    EXPECT_EQ(DecodeGrayImage(std::vector<UCHAR>{UCHAR(2 << 3 | 3)}, kGrayImagePixels),
              (std::vector<ULONG>{0x6D6D6Du, 0x6D6D6Du, 0x6D6D6Du}));
}

}  // namespace
