/*
 * Maps the HID product catalogue onto the HID filter's product codes and builds emulated
 * controllers from state-file records. hidProductCode forms a USB hardware ID from the maker's
 * vendor ID and the row's product ID and revision, then looks it up in the filter's table,
 * refining wheel bases and rims. resolveHidProduct and hidFactsFor use it to find rows from a
 * person's text or a saved record, and both refuse rows that hidUnpluggableReason rejects.
 * makeHidController copies the saved fields into the controller's options, and savedHidState
 * copies the controller's state back out.
 */
#include "tools/lab/hid_products.h"

#include <fmt/format.h>

#include "PelHidUsbDeviceLower/identity/product_table.h"
#include "devices/dfuse_products.h"
#include "devices/product_catalogue.h"
#include "tools/lab/emulated_products.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

constexpr std::string_view kHidPrefix = "hid:";

}  // namespace

ULONG hidProductCode(const devices::HidProductFacts& facts) {
    // Four upper-case hex digits each; product ID 0x0405 at revision 0x0100 gives
    // "...&PID_0405&REV_0100" after the vendor part.
    const std::string id = fmt::format("USB\\VID_{:04X}&PID_{:04X}&REV_{:04X}", devices::kMakerVendorId,
                                       facts.productId, facts.bcdDevice);
    const std::optional<pelhid::ProductIdentity> match = pelhid::MatchHardwareId(std::u16string(id.begin(), id.end()));
    if (!match) return pelhid::kProductCodeUnknown;
    // The table's generic wheel-base code is refined by the wheel type, and its unknown-rim code
    // by the revision.
    if (match->productCode == pelhid::kProductCodeWheelBase) return pelhid::RefineWheelBaseProductCode(facts.wheelType);
    if (match->productCode == pelhid::kProductCodeUnknownRim) return pelhid::RefineRimProductCode(facts.bcdDevice);
    return match->productCode;
}

std::optional<std::string> hidUnpluggableReason(const devices::HidProductFacts& facts) {
    // The joysticks with an axis mode run on the system's HID stack alone.
    if (facts.axisMode != devices::AxisModeKind::None) return std::nullopt;
    if (devices::FindProductDevice(facts.productId) != nullptr) {
        return fmt::format("product ID 0x{:04X} is the bulk driver's on the lab's machine (installed first, its "
                           "binding stands), so the HID stack never starts on it",
                           facts.productId);
    }
    if (hidProductCode(facts) == pelhid::kProductCodeUnknown) {
        return fmt::format("the HID filter has no product ID 0x{:04X}", facts.productId);
    }
    return std::nullopt;
}

const devices::HidProductFacts& resolveHidProduct(std::string_view text) {
    std::string_view rest = text.starts_with(kHidPrefix) ? text.substr(kHidPrefix.size()) : text;
    const devices::HidProductFacts* found = nullptr;
    // "0x..." or exactly four characters mean a product ID. For example, "hid:0405" is read as
    // 0x0405 and "hid:24" as product code 24, so no product code of four digits can be given.
    if (rest.starts_with("0x") || rest.starts_with("0X") || rest.size() == 4) {
        // Four digits without "0x" are a product ID in hexadecimal too.
        const bool prefixed = rest.starts_with("0x") || rest.starts_with("0X");
        const std::optional<ULONG> id = parseNumber(prefixed ? std::string(rest) : "0x" + std::string(rest));
        if (id && *id <= 0xFFFF) found = devices::findHidProduct(USHORT(*id));
        // The axis-mode catalogue is searched only when the HID catalogue has no row; IDs above
        // 0xFFFF find nothing.
        if (id && *id <= 0xFFFF && found == nullptr) found = devices::findAxisModeProduct(USHORT(*id));
        if (found == nullptr) throw LabError(fmt::format("\"{}\": no HID controller has that product ID", text));
    } else {
        const std::optional<ULONG> code = parseNumber(std::string(rest));
        // A product code is at most three characters.
        if (!code || rest.empty() || rest.size() > 3) {
            throw LabError(fmt::format("\"{}\" is neither a HID product code (hid:24) nor a product ID (hid:0xB69E)",
                                       text));
        }
        // The first catalogue row, in catalogue order, whose computed code matches wins.
        for (const devices::HidProductFacts& facts : devices::hidProducts()) {
            if (hidProductCode(facts) == *code) {
                found = &facts;
                break;
            }
        }
        if (found == nullptr) throw LabError(fmt::format("no HID controller has the HID product code {}", *code));
    }
    // Both ways of naming a controller end in the same pluggability check.
    if (const std::optional<std::string> reason = hidUnpluggableReason(*found)) {
        throw LabError(fmt::format("the HID controller 0x{:04X} cannot be plugged: {}", found->productId, *reason));
    }
    return *found;
}

const devices::HidProductFacts& hidFactsFor(const DeviceRecord& record) {
    const devices::HidProductFacts* facts = devices::findHidProduct(record.productId, record.revision);
    // A row whose revision differs from the record's is not taken; the axis-mode catalogue is
    // tried instead.
    if (facts == nullptr || facts->bcdDevice != record.revision) {
        facts = devices::findAxisModeProduct(record.productId, record.revision);
    }
    // The record is accepted only when the row's revision, its computed product code and its
    // pluggability all agree with what was saved.
    if (facts == nullptr || facts->bcdDevice != record.revision || hidProductCode(*facts) != record.productCode ||
        hidUnpluggableReason(*facts)) {
        throw StateFileError(fmt::format("device {}: HID product ID 0x{:04X} revision 0x{:04X} with product code {} is "
                                         "no HID controller the lab knows",
                                         record.id, record.productId, record.revision, record.productCode));
    }
    return *facts;
}

SavedHidState newHidState(ULONG serial) {
    // The defaults come from a default-constructed controller state, so they follow the
    // catalogue's controller type.
    const devices::HidControllerState defaults;
    SavedHidState state;
    state.serial = serial;
    state.idByte = defaults.idByte;
    state.flags = defaults.flags;
    state.w1 = defaults.w1;
    state.w4 = defaults.w4;
    state.w6 = defaults.w6;
    state.v1 = defaults.v1;
    state.v2 = defaults.v2;
    state.wheelType = defaults.wheelType;
    return state;
}

std::shared_ptr<devices::HidController> makeHidController(const DeviceRecord& record) {
    const devices::HidProductFacts& facts = hidFactsFor(record);
    // A record without saved HID state gets the defaults with its own serial.
    const SavedHidState saved = record.hid.value_or(newHidState(record.serial));
    devices::HidControllerOptions options;
    options.serialString = serialString(record.serial);
    options.state.serial = saved.serial;
    options.state.idByte = saved.idByte;
    options.state.flags = saved.flags;
    options.state.w1 = saved.w1;
    options.state.w4 = saved.w4;
    options.state.w6 = saved.w6;
    options.state.v1 = saved.v1;
    options.state.v2 = saved.v2;
    options.state.wheelType = saved.wheelType;
    // A record saved without an axis mode gets 0.
    options.state.axisMode = saved.axisMode.value_or(0);
    // An update device tells its identifier: the lab's serial number.
    options.state.deviceId = record.serial;
    // A reboot command leaves the ST bootloader the application's firmware
    // update starts from; the session adopts it (LabSession::adoptRebootedChips).
    auto vendorId = std::make_shared<USHORT>(0);
    // The lambda captures the shared vendor ID before the controller exists; it is filled in after
    // construction, and it is read only when the reboot actually happens.
    options.rebootsInto = [vendorId, productId = facts.productId, revision = record.revision] {
        return devices::MakeChipForApplication(*vendorId, productId, revision);
    };
    auto controller = std::make_shared<devices::HidController>(facts, std::move(options));
    *vendorId = controller->deviceDescriptor().idVendor;
    return controller;
}

SavedHidState savedHidState(const devices::HidController& controller) {
    const devices::HidControllerState state = controller.state();
    // The positional order follows SavedHidState's fields; axisMode starts empty.
    SavedHidState saved{state.serial, state.idByte, state.flags, state.w1, state.w4,
                        state.w6,     state.v1,     state.v2,    state.wheelType, std::nullopt};
    // Only axis-mode products store an axis mode, so other records keep the field absent.
    if (controller.facts().axisMode != devices::AxisModeKind::None) saved.axisMode = state.axisMode;
    return saved;
}

}  // namespace lab
