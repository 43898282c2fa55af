// The axis mode of the joysticks that have two (mode 0, shown as "4/6", and
// mode 1, shown as "5/8"), as the devices take and report it in their HID
// feature reports. One definition for the service, the control panel and
// the emulated devices: a program that wrote the opposite byte would switch
// the device to the other mode at every plug-in.
//
//   report 0xF1 get:  byte 4 = the mode (0 or 1)
//   report 0xF1 set:  F1 01 00 <value>, then zeros; value 0x00 = mode 0,
//                     0xFF = mode 1
//   report 0xF2 get (the update device): byte 23 = the mode (0 or 1)
//   report 0xF2 set (the update device): F2 4F 04 02 <mode 0 or 1>, then zeros
#pragma once

#include <cstdint>

namespace axis_mode {

inline constexpr std::uint8_t kModeReport = 0xF1;
inline constexpr std::uint8_t kModeSetCommand = 0x01;
// Where the mode sits in report 0xF1 read, and the value in report 0xF1 set.
inline constexpr unsigned kModeReadOffset = 4;
inline constexpr unsigned kModeValueOffset = 3;
// The value byte of report 0xF1 set.
inline constexpr std::uint8_t kMode0Value = 0x00;  // "4/6"
inline constexpr std::uint8_t kMode1Value = 0xFF;  // "5/8"
// Bytes report 0xF1 needs: up to the mode read back.
inline constexpr unsigned kModeReportMinimumLength = kModeReadOffset + 1;

inline constexpr std::uint8_t valueForMode(long mode) { return mode != 0 ? kMode1Value : kMode0Value; }
// The mode a value sets; -1 for a value that is neither.
inline constexpr long modeForValue(std::uint8_t value) {
    return value == kMode0Value ? 0 : value == kMode1Value ? 1 : -1;
}

// The update device.
inline constexpr std::uint8_t kStateReport = 0xF2;
inline constexpr std::uint8_t kStateSetHeader[4] = {0xF2, 0x4F, 0x04, 0x02};
inline constexpr unsigned kStateSetModeOffset = 4;
inline constexpr unsigned kStateSetMinimumLength = kStateSetModeOffset + 1;
inline constexpr unsigned kStateModeOffset = 23;
inline constexpr unsigned kStateMinimumLength = kStateModeOffset + 1;

}  // namespace axis_mode
