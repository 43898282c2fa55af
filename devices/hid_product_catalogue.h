// The maker's HID controllers as the devices describe themselves, one row a
// product ID (and, for the wheel rims that share one, a revision): identity,
// name, whether their reports carry IDs, and how the device answers the
// identification requests the HID filter makes. Kept apart from the filter's
// own product table on purpose: a test of the filter against an emulated
// device must not read the filter's answer back.
#pragma once

#include <span>
#include <vector>

#include "platform/core/types.h"

namespace devices {

inline constexpr USHORT kMakerVendorId = 0x3A9C;

// How a controller identifies itself.
enum class HidIdentification : UCHAR {
    // Feature 0xF2: version words at bytes 1-2, 4-5 and 6-7, flags at 3, the
    // serial from byte 8 (sticks and throttles of the first generation).
    FeatureF2SerialAt8,
    // Feature 0xF2 with an ID byte at 8 and the serial from byte 9.
    FeatureF2IdAndSerial,
    // Feature 0xF1: version at bytes 1-2, ID byte at 3.
    FeatureF1,
    // Feature report 0 (the device uses no report IDs): flags at byte 3, the
    // version big-endian at bytes 6-7.
    Feature00,
    // Wheel base: vendor request 0x56 (versions), 0x49 (wheel type at byte
    // 7), 0x53 (set the wheel type), and rim identification input reports.
    WheelBase,
    // Wheel rim on its own: feature 0xF2 with the serial from byte 9, and the
    // hidden vendor read 0x52.
    Rim,
};

// How a controller keeps an axis mode (driverutils/axis_mode.h), if it has one.
enum class AxisModeKind : UCHAR {
    None,
    // Feature 0xF1: the mode at byte 4, set with F1 01 00 <value> (the
    // joysticks the service polls).
    FeatureF1,
    // The same on the second of two top-level collections (the older
    // models, whose HID hardware IDs end in "&Col02").
    FeatureF1OnSecondCollection,
    // Feature 0xF2 is the device's state (type, index, values, identifier,
    // sub-identifier, the mode at byte 23), set with F2 4F 04 02 <mode>
    // (the update device).
    UpdateDeviceF2,
};

struct HidProductFacts {
    USHORT productId;
    USHORT bcdDevice;
    USHORT bcdUSB;
    const char16_t* product;
    HidIdentification identification;
    // The hidden vendor read (vendor request 0x52: a count byte, then data).
    bool vendorRead = false;
    // Wheel bases: the wheel type byte the 0x49 query answers.
    UCHAR wheelType = 0;
    // Wheel bases whose rim reports carry a 32-bit serial at bytes 4-7
    // instead of a 64-bit one at bytes 5-12.
    bool rimSerial32 = false;
    AxisModeKind axisMode = AxisModeKind::None;
};

std::span<const HidProductFacts> hidProducts();
// The row of a product ID (with its revision where rows share an ID); null
// when the maker has no such HID controller.
const HidProductFacts* findHidProduct(USHORT productId, USHORT bcdDevice = 0);

// The joysticks that the Hotas service and the control panel serve, beside
// the HID filter's products (its table has none of them, so they run on the
// HID stack alone); the same look-up rule.
std::span<const HidProductFacts> hidJoystickProducts();
const HidProductFacts* findHidJoystick(USHORT productId, USHORT bcdDevice = 0);
// The first of them: those with an axis mode, which the service looks after.
std::span<const HidProductFacts> axisModeProducts();
const HidProductFacts* findAxisModeProduct(USHORT productId, USHORT bcdDevice = 0);

// The report descriptor of a controller: a joystick collection with input
// report 1 (axes and buttons), output report 2, feature reports 0xF1 to 0xF4
// of 63 data bytes, and for wheel bases the vendor input report 0x14 of 63
// data bytes; a device without report IDs (Feature00) has one input report
// and one 63-byte feature report.
// `featureDataBytes` (below 256) sizes the vendor feature reports; 0 leaves
// them out.
std::vector<UCHAR> hidReportDescriptor(const HidProductFacts& facts, UCHAR featureDataBytes = 63);
// Bytes of input report 1 (with its ID) and of a feature report (with its ID).
inline constexpr USHORT kHidAxesReportLength = 9;
inline constexpr USHORT kHidFeatureReportLength = 64;
inline constexpr UCHAR kRimReportId = 0x14;

}  // namespace devices
