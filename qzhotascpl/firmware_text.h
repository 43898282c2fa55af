// The firmware line of the page: "Firmware: " and the version shown.
#pragma once

#include <string>

#include "platform/core/types.h"

struct FirmwareTextInput {
    USHORT productId;
    bool virtualDevice;
    LONG firmwareVersion;  // -1: unknown
    LONG secondVersion;
};

// The version the page shows: the second version for product 0x0412, the
// firmware version otherwise.
LONG ShownVersion(const FirmwareTextInput& input);
// The version text: blank when negative, "%d.%.2d" (high and low byte)
// above 255, else "%d"; product 0x0416 above 255 shows both versions.
std::u16string VersionText(const FirmwareTextInput& input);
// "%s %s" with string 8 of `column` and the version text, or "%s n/a" for
// product 0xB10A and the virtual 0x040A and 0x040B.
std::u16string FirmwareText(int column, const FirmwareTextInput& input);
