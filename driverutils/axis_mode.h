// The axis-mode byte of the joysticks' feature report 0xF1 (F1 01 00 value):
// one meaning for every program that sends or reads it. Mode 0 is the "4/6"
// axis mode, mode 1 the "5/8" one; byte 4 of the report read back gives the
// mode as 0 or 1.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t kAxisModeByte46 = 0x00;
inline constexpr std::uint8_t kAxisModeByte58 = 0xFF;

// The byte that selects `mode` (0 or 1; anything else counts as 1).
constexpr std::uint8_t axisModeByte(std::uint32_t mode) { return mode == 0 ? kAxisModeByte46 : kAxisModeByte58; }
