// The HID controllers the lab plugs: the emulated controllers of the HID
// catalogue, named by the HID filter's product code ("hid:24") or by their
// product ID, made with the serial number and the state a person changed,
// and that state read back for the state file.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "devices/hid_controller.h"
#include "devices/hid_product_catalogue.h"
#include "tools/lab/state_file.h"

namespace lab {

// The product code the HID filter gives the controller: its table's code
// for the device's hardware ID (with the revision), a wheel base's refined
// by the wheel type it reports.
ULONG hidProductCode(const devices::HidProductFacts& facts);

// Why the lab cannot plug the controller (its product ID is bound to the
// bulk driver on the lab's machine, which installs that first); nothing
// when it can.
std::optional<std::string> hidUnpluggableReason(const devices::HidProductFacts& facts);

// "hid:CODE" (the first controller with that code) or "hid:0xPID" / a HID
// controller's product ID; throws LabError naming what is wrong.
const devices::HidProductFacts& resolveHidProduct(std::string_view text);

// The catalogue's row of a saved HID controller; throws StateFileError.
const devices::HidProductFacts& hidFactsFor(const DeviceRecord& record);

// What a new controller answers: the serial number (the lab's, as the
// identification serial too) and the catalogue's defaults.
SavedHidState newHidState(ULONG serial);

// The controller of a saved device with its saved state. Throws StateFileError.
std::shared_ptr<devices::HidController> makeHidController(const DeviceRecord& record);

// What the state file keeps of a controller now.
SavedHidState savedHidState(const devices::HidController& controller);

}  // namespace lab
