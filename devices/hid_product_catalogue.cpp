/*
 * Holds two constant product tables: the general HID products, and the joysticks, whose first six
 * entries have an axis mode. Lookups go by product ID and prefer an exact bcdDevice. The file also
 * builds each product's HID report descriptor from its facts. Every descriptor opens a Generic
 * Desktop joystick application collection with three 16-bit axes and 16 buttons, a vendor output
 * report 2 of three bytes, and vendor feature reports. The layout is chosen first by the axis-mode
 * kind, then by the identification kind.
 */
#include "devices/hid_product_catalogue.h"

#include <array>

namespace devices {

namespace {

using I = HidIdentification;

// Entries may share a product ID and differ in bcdDevice, as the three 0xB6FF rims do (0x2000,
// 0x2001, 0x2002); findIn tells them apart by bcdDevice.
constexpr std::array kProducts = {
    HidProductFacts{0xB371, 0x0110, 0x0200, u"QZ Flight Stick X", I::FeatureF2SerialAt8},
    HidProductFacts{0xB370, 0x0110, 0x0200, u"QZ Flight Throttle X", I::FeatureF2SerialAt8},
    HidProductFacts{0xB678, 0x0100, 0x0110, u"QZ Classic Stick", I::Feature00},
    HidProductFacts{0xB679, 0x0100, 0x0110, u"QZ Classic Stick B", I::Feature00},
    HidProductFacts{0x0405, 0x0105, 0x0200, u"QZ Pedals", I::FeatureF2IdAndSerial},
    HidProductFacts{0x0406, 0x0105, 0x0200, u"QZ Pedals Pro", I::FeatureF2IdAndSerial},
    HidProductFacts{0x0407, 0x0105, 0x0200, u"QZ Throttle Quadrant", I::FeatureF2IdAndSerial},
    HidProductFacts{0x0408, 0x0105, 0x0200, u"QZ Throttle Quadrant Pro", I::FeatureF2IdAndSerial},
    HidProductFacts{0xB10A, 0x0100, 0x0200, u"QZ Trim Wheel", I::FeatureF2IdAndSerial},
    HidProductFacts{0xB696, 0x0200, 0x0200, u"QZ Wheel Base", I::WheelBase, false, 8},
    HidProductFacts{0xB69E, 0x0200, 0x0200, u"QZ Wheel Base Pro", I::WheelBase, false, 12},
    HidProductFacts{0xB684, 0x0100, 0x0200, u"QZ Wheel Base Compact", I::WheelBase, false, 5, true},
    HidProductFacts{0xB67F, 0x0200, 0x0200, u"QZ Wheel Base Sport", I::WheelBase},
    HidProductFacts{0x040A, 0x0100, 0x0200, u"QZ Sidestick L", I::FeatureF2IdAndSerial, true},
    HidProductFacts{0x040B, 0x0100, 0x0200, u"QZ Sidestick R", I::FeatureF2IdAndSerial, true},
    HidProductFacts{0x0412, 0x0100, 0x0200, u"QZ Panel", I::FeatureF2IdAndSerial},
    HidProductFacts{0x0413, 0x0100, 0x0200, u"QZ Rudder", I::FeatureF2IdAndSerial},
    HidProductFacts{0x0415, 0x0100, 0x0200, u"QZ Collective", I::FeatureF2IdAndSerial},
    HidProductFacts{0xB6FF, 0x2000, 0x0200, u"QZ Wheel Rim GT", I::Rim, true},
    HidProductFacts{0xB6FF, 0x2001, 0x0200, u"QZ Wheel Rim F1", I::Rim, true},
    HidProductFacts{0xB6FF, 0x2002, 0x0200, u"QZ Wheel Rim Rally", I::Rim, true},
    HidProductFacts{0x0416, 0x0100, 0x0200, u"QZ Mini Stick L", I::FeatureF2IdAndSerial},
    HidProductFacts{0x0417, 0x0100, 0x0200, u"QZ Mini Stick R", I::FeatureF2IdAndSerial},
    HidProductFacts{0x0418, 0x0100, 0x0200, u"QZ Button Box", I::FeatureF1},
};

using A = AxisModeKind;

// The joysticks the Hotas service and the control panel serve: first those
// with an axis mode, then the others.
constexpr std::array kJoysticks = {
    HidProductFacts{0xB67C, 0x0100, 0x0200, u"QZ Hotas Stick", I::FeatureF1, false, 0, false, A::FeatureF1},
    HidProductFacts{0xB683, 0x0100, 0x0200, u"QZ Hotas Stick Pro", I::FeatureF1, false, 0, false, A::FeatureF1},
    HidProductFacts{0xB68D, 0x0100, 0x0200, u"QZ Hotas Update Unit", I::FeatureF1, false, 0, false,
                    A::UpdateDeviceF2},
    HidProductFacts{0xB67B, 0x0100, 0x0200, u"QZ Hotas Classic", I::FeatureF1, false, 0, false,
                    A::FeatureF1OnSecondCollection},
    HidProductFacts{0xB67B, 0x0128, 0x0200, u"QZ Hotas Classic", I::FeatureF1, false, 0, false,
                    A::FeatureF1OnSecondCollection},
    HidProductFacts{0x0419, 0x0100, 0x0200, u"QZ Hotas Throttle", I::FeatureF1, false, 0, false,
                    A::FeatureF1OnSecondCollection},
    HidProductFacts{0xB687, 0x0100, 0x0200, u"QZ Hotas Stick Mini", I::FeatureF1},
};
// The two asserts check only the entries on either side of the boundary. A new axis-mode joystick
// must go before the first entry without one, and this count must be raised with it.
constexpr std::size_t kAxisModeJoysticks = 6;
static_assert(kJoysticks[kAxisModeJoysticks - 1].axisMode != AxisModeKind::None);
static_assert(kJoysticks[kAxisModeJoysticks].axisMode == AxisModeKind::None);

// Items of the descriptors below.
constexpr UCHAR kCollectionApplication[] = {0xA1, 0x01};
constexpr UCHAR kEndCollection = 0xC0;

void append(std::vector<UCHAR>& out, std::initializer_list<UCHAR> bytes) { out.insert(out.end(), bytes); }

// A vendor-page report of 63 bytes with `id` (0: no ID item) of main item
// `main` (0x81 input, 0x91 output, 0xB1 feature).
void vendorReport(std::vector<UCHAR>& out, UCHAR id, UCHAR usage, UCHAR main, UCHAR dataBytes = 0x3F) {
    // Vendor usage page 0xFF00; the report ID item is written only for a nonzero id.
    append(out, {0x06, 0x00, 0xFF});
    if (id != 0) append(out, {0x85, id});
    // Logical range 0 to 255, report size 8 bits, report count dataBytes, and main flags 0x02
    // (data, variable, absolute). With the default 63 bytes plus the ID byte, the report is 64
    // bytes on the wire.
    append(out, {0x09, usage, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, dataBytes, main, 0x02});
}

void axesAndButtons(std::vector<UCHAR>& out) {
    // X, Y, Z of 16 bits and 16 buttons: 8 bytes.
    append(out, {0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x15, 0x00, 0x27, 0xFF, 0xFF, 0x00, 0x00, 0x75,
                 0x10, 0x95, 0x03, 0x81, 0x02});
    // Button page usages 1 to 16, one bit each, which fill the last two of the report's eight
    // bytes.
    append(out, {0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x10, 0x81, 0x02});
}

}  // namespace

std::span<const HidProductFacts> hidProducts() { return kProducts; }
std::span<const HidProductFacts> hidJoystickProducts() { return kJoysticks; }

std::span<const HidProductFacts> axisModeProducts() {
    // The axis-mode products are a view of the joystick table's first kAxisModeJoysticks entries,
    // not a separate table.
    return std::span<const HidProductFacts>(kJoysticks).first(kAxisModeJoysticks);
}

namespace {
// Returns the entry that matches both product ID and bcdDevice, else the first with the product
// ID, else null. findHidJoystick(0xB67B, 0x0128) returns the second 0xB67B entry; with bcdDevice
// 0x0130 there is no exact match, so it returns the 0x0100 entry.
const HidProductFacts* findIn(std::span<const HidProductFacts> table, USHORT productId, USHORT bcdDevice) {
    const HidProductFacts* first = nullptr;
    for (const HidProductFacts& facts : table) {
        if (facts.productId != productId) continue;
        if (facts.bcdDevice == bcdDevice) return &facts;
        if (first == nullptr) first = &facts;
    }
    return first;
}
}  // namespace

const HidProductFacts* findHidJoystick(USHORT productId, USHORT bcdDevice) {
    return findIn(hidJoystickProducts(), productId, bcdDevice);
}

const HidProductFacts* findAxisModeProduct(USHORT productId, USHORT bcdDevice) {
    return findIn(axisModeProducts(), productId, bcdDevice);
}

const HidProductFacts* findHidProduct(USHORT productId, USHORT bcdDevice) {
    return findIn(kProducts, productId, bcdDevice);
}

std::vector<UCHAR> hidReportDescriptor(const HidProductFacts& facts, UCHAR featureDataBytes) {
    // Generic Desktop page, Joystick usage, then the application collection opened below.
    std::vector<UCHAR> out = {0x05, 0x01, 0x09, 0x04};
    out.insert(out.end(), std::begin(kCollectionApplication), std::end(kCollectionApplication));
    // The joystick sits alone in report 1 and closes its collection. A second vendor application
    // collection (page 0xFF00, usage 1) then holds output report 2 and features 0xF1 and 0xF2.
    if (facts.axisMode == AxisModeKind::FeatureF1OnSecondCollection) {
        // The joystick, then a vendor collection with the feature reports.
        append(out, {0x85, 0x01});
        axesAndButtons(out);
        out.push_back(kEndCollection);
        append(out, {0x06, 0x00, 0xFF, 0x09, 0x01});
        out.insert(out.end(), std::begin(kCollectionApplication), std::end(kCollectionApplication));
        append(out, {0x85, 0x02, 0x09, 0x10, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x03, 0x91, 0x02});
        // With featureDataBytes 0 the feature reports are left out, so the device has none.
        if (featureDataBytes != 0) {
            // Each feature's usage is 0x20 plus the ID's low nibble: 0xF1 becomes 0x21 and 0xF2
            // becomes 0x22.
            for (UCHAR id : {0xF1, 0xF2}) vendorReport(out, id, UCHAR(0x20 + (id & 0x0F)), 0xB1, featureDataBytes);
        }
        out.push_back(kEndCollection);
        return out;
    }
    // Feature00 products use no report IDs: the axes and one vendor feature report with no ID
    // item. That report always has 63 bytes, whatever featureDataBytes is.
    if (facts.identification == HidIdentification::Feature00) {
        axesAndButtons(out);
        vendorReport(out, 0, 0x20, 0xB1);
        out.push_back(kEndCollection);
        return out;
    }
    append(out, {0x85, 0x01});
    axesAndButtons(out);
    append(out, {0x06, 0x00, 0xFF, 0x85, 0x02, 0x09, 0x10, 0x75, 0x08, 0x95, 0x03, 0x91, 0x02});
    if (featureDataBytes != 0) {
        // Four features, 0xF1 to 0xF4, with usages 0x21 to 0x24, each featureDataBytes long after
        // its ID byte.
        for (UCHAR id : {0xF1, 0xF2, 0xF3, 0xF4}) vendorReport(out, id, UCHAR(0x20 + (id & 0x0F)), 0xB1, featureDataBytes);
    }
    // Wheel bases add the rim identification input report with ID kRimReportId. It uses the
    // default 63 data bytes rather than featureDataBytes, so it is 64 bytes with its ID, matching
    // sendRimIdentification's default length.
    if (facts.identification == HidIdentification::WheelBase) vendorReport(out, kRimReportId, 0x30, 0x81);
    out.push_back(kEndCollection);
    return out;
}

}  // namespace devices
