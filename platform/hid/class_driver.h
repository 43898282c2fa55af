// The HID class driver: the function device on a HID device's stack (above
// its lower filters, if any) and, for each top-level collection of the
// report descriptor, a child device that runs raw and registers the HID
// device interface. Applications open a collection, read its input reports
// from a ring kept per open file (a read waits until a report arrives),
// exchange feature, input and output reports, and read the collection's
// preparsed data, attributes and strings.
//
// The transport is a Miniport (miniport.h); registerMinidriver binds the
// two. What the class driver names its collections:
//   device ID   "HID\VID_vvvv&PID_pppp" (with "&Colnn" when there are several)
//   hardware IDs "HID\VID_vvvv&PID_pppp&REV_rrrr", "HID\VID_vvvv&PID_pppp",
//               "HID_DEVICE_SYSTEM_GAME" (joysticks and game pads),
//               "HID_DEVICE_UP:pppp_U:uuuu", "HID_DEVICE"
//   instance ID the collection's number ("0000"), unique under its device.
//
// An input report longer than its ID's report is cut to it (a device padding
// to its packet size), a shorter one dropped; each is then padded with zeros
// to the collection's input report length, as applications read them all.
// Reports with an ID no collection owns are dropped. Feature and output
// reports go to the device at the length of their own ID.
#pragma once

#include "platform/hid/miniport.h"

namespace hid {

// Reports a collection's ring holds by default, and the range an
// application may set.
inline constexpr ULONG kDefaultInputBuffers = 32;
inline constexpr ULONG kMinInputBuffers = 2;
inline constexpr ULONG kMaxInputBuffers = 512;

}  // namespace hid
