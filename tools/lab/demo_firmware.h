// Firmware files the demo updates its controllers with, made the way the
// firmware-file tool makes them: for a classic product, an image of the
// open family (which every classic product takes) carrying a firmware
// version one above the device's; for the second-family product of the
// demo (product code 6), an application image of its processor tag that
// reaches the firmware version near the flash's end, one above the
// device's too; for a display-module product (code 18 in the demo), a
// module file for the module's clock whose image ends in fill bytes.
#pragma once

#include <vector>

#include "tools/lab/lab_session.h"

namespace lab {

// The product code of the second-family controller the demo updates.
inline constexpr ULONG kDemoSecondFamilyCode = 6;
// The display-module controller the demo updates the module of.
inline constexpr ULONG kDemoModuleCode = 18;

// Throws LabError for a product the demo has no firmware for.
std::vector<UCHAR> demoFirmwareFor(const PluggedDevice& device);

}  // namespace lab
