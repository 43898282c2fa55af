/*
 * Builds the page's firmware line: ShownVersion picks which stored version a product shows,
 * VersionText formats it as a plain number or as high and low bytes, and FirmwareText puts the
 * localized label in front, or "n/a" for the products it lists.
 */
#include "qzhotascpl/firmware_text.h"

#include "qzhotascpl/string_table.h"

LONG ShownVersion(const FirmwareTextInput& input) {
    return input.productId == 0x0412 ? input.secondVersion : input.firmwareVersion;
}

std::u16string VersionText(const FirmwareTextInput& input) {
    const LONG version = ShownVersion(input);
    if (version < 0) return u"";
    if (version <= 255) return FormatText(u"%d", {int(version)});
    if (input.productId == 0x0416) {
        // A missing second version (negative) prints as 0.00 rather than leaving the text blank.
        const LONG second = input.secondVersion < 0 ? 0 : input.secondVersion;
        return FormatText(u"%d.%.2d -H:%d.%.2d", {int(second >> 8 & 0xFF), int(second & 0xFF),
                                                 int(version >> 8 & 0xFF), int(version & 0xFF)});
    }
    // Worked example: 0x0203 (515) is above 255, so the high byte 2 and the low byte 3, padded to
    // two digits, give "2.03".
    return FormatText(u"%d.%.2d", {int(version >> 8 & 0xFF), int(version & 0xFF)});
}

std::u16string FirmwareText(int column, const FirmwareTextInput& input) {
    const std::u16string label = LocalizedTemplate(column, 8);
    const bool notApplicable =
        input.productId == 0xB10A || (input.virtualDevice && (input.productId == 0x040A || input.productId == 0x040B));
    if (notApplicable) return FormatText(u"%s n/a", {label});
    return FormatText(u"%s %s", {label, VersionText(input)});
}
