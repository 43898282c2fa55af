/*
 * Gives the fixed product string for a product code, using the product ID only for the two-product
 * codes. Every view points at a string literal, which has static storage, so a returned view never
 * dangles.
 */
#include "PelHidUsbDeviceLower/identity/product_names.h"

namespace pelhid {

std::optional<std::u16string_view> FixedProductName(ULONG productCode, USHORT productId) {
    switch (productCode) {
        // These codes have no fixed name and get nullopt, the same result as an unlisted code at
        // the default branch.
        case 4: case 5: case 7: case 10: return std::nullopt;
        case 8:
            if (productId == 0x0405) return u"QZ Flight Stick D Pilot";
            if (productId == 0x0406) return u"QZ Flight Stick D Copilot";
            // A two-product code with an unknown product ID gets an engaged empty view rather than
            // nullopt, so a caller can tell it apart from a code with no fixed name.
            return u"";
        case 9:
            if (productId == 0x0407) return u"QZ Throttle D Engines 1&2";
            if (productId == 0x0408) return u"QZ Throttle D Engines 3&4";
            return u"";
        case 12: return u"QZ Wheel Base E Advanced Mode";
        case 13: return u"QZ Wheel Base F Console Edition A";
        case 14: return u"QZ Wheel Base F Console Edition B";
        case 25: return u"QZ Wheel Base F Console Edition C";
        case 16:
            if (productId == 0x040A) return u"QPA  Quadrant Varden 1&2";
            if (productId == 0x040B) return u"QPA  Quadrant Varden 3&4";
            return u"";
        case 18: return u"QZ Wheel Base G Console Edition A";
        case 19: return u"QZ Wheel Base G Console Edition B";
        case 21: return u"QZ Controller V Throttle";
        case 28: return u"QZ Controller V Panel";
        case 23: return u"QZ Wheel Base H";
        case 24: return u"QZ Wheel Base J";
        case 26: return u"QZ Wheel Base K";
        case 29: return u"QZ Joystick Base E";
        // The three rim codes share one constant name.
        case 30: case 31: case 34: return kRimProductName;
        // Code 33 has a name here even though the identification table has no row for it.
        case 33: return u"Unknown HID USB rim";
        case 35:
            if (productId == 0x0416) return u"QZ Joystick T Right Stick";
            if (productId == 0x0417) return u"QZ Joystick T Left Stick";
            return u"";
        case 38: return u"QZ Flight Stick Q";
        default: return std::nullopt;
    }
}

}  // namespace pelhid
