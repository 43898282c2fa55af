/*
 * Builds what the lab prints about a plugged device or hub, as one text line and as a JSON object.
 * deviceSummaryJson and deviceSummaryLine both look up the device's Plug and Play node once
 * through nodeFacts. They then choose a shape by testing dfuChip, then hid, then fsim, and
 * otherwise treat the device as a bootloader-family controller whose versions come from
 * deviceVersions. Because of that order, a device with more than one of these set is described by
 * the first one that matches. deviceVersions reads the firmware version back out of the emulated
 * device's memory, so it shows what an update wrote, not only what the saved record says.
 * Placement and hub descriptions combine the record's placement with the address the port or hub
 * reports now.
 */
#include "tools/lab/commands/device_summary.h"

#include <fmt/format.h>

#include "devices/classic_bootloader_device.h"
#include "devices/second_family_device.h"
#include "platform/core/unicode.h"
#include "tools/lab/emulated_products.h"
#include "tools/lab/hid_products.h"
#include "tools/lab/profile_records.h"

namespace lab {
namespace {

// What the machine's Plug and Play manager knows of the device's node, copied out so the line and
// JSON builders share one lookup.
struct NodeFacts {
    std::string instanceId;
    std::string state;
    std::string service;
    std::vector<std::string> lowerFilters;
};

// Starts from defaults (an empty instance ID when the device has no port, state "not present", no
// service, no filters) and overwrites them only when the manager has a node with that instance ID,
// so a device without a node reads as "not present" with no driver.
NodeFacts nodeFacts(LabSession& session, const PluggedDevice& device) {
    NodeFacts facts{device.port ? device.port->instanceId() : std::string(), "not present", "", {}};
    if (auto node = session.machine().pnp().node(facts.instanceId)) {
        facts.state = pnp::toString(node->state);
        facts.service = node->service;
        facts.lowerFilters = node->lowerFilters;
    }
    return facts;
}

// A HID controller: its HID product code, name, serial numbers and stack.
nlohmann::json hidSummaryJson(const NodeFacts& node, const PluggedDevice& device) {
    // The product name is UTF-16 and is copied into a std::string one code unit per char, as
    // hidSummaryLine does too; "identificationSerial" comes from the live HID model, beside the
    // record's serial.
    const devices::HidProductFacts& facts = hidFactsFor(device.record);
    const std::u16string name = facts.product;
    return {{"id", device.record.id},
            {"kind", toString(device.record.kind)},
            {"productCode", device.record.productCode},
            {"vendorId", devices::kMakerVendorId},
            {"productId", device.record.productId},
            {"revision", device.record.revision},
            {"product", std::string(name.begin(), name.end())},
            {"family", "HID"},
            {"serial", device.record.serial},
            {"identificationSerial", device.hid->state().serial},
            {"port", device.record.placement.port},
            {"placement", placementJson(device)},
            {"instanceId", node.instanceId},
            {"state", node.state},
            {"driver", node.service},
            {"lowerFilters", node.lowerFilters}};
}

// The stack text is the driver service followed by ", filter X" for each lower filter, e.g.
// service "svc" and filter "flt" give " (svc, filter flt)"; the parentheses are left out only when
// both are empty.
std::string hidSummaryLine(const NodeFacts& node, const PluggedDevice& device) {
    const std::u16string name = hidFactsFor(device.record).product;
    std::string stack = node.service;
    for (const std::string& filter : node.lowerFilters) stack += ", filter " + filter;
    return fmt::format("device {}: HID product code {} (PID 0x{:04X} rev 0x{:04X}, {}), serial 0x{:08X}, {}, "
                       "{}{}",
                       device.record.id, device.record.productCode, device.record.productId, device.record.revision,
                       std::string(name.begin(), name.end()), device.record.serial, device.record.placement.text(), node.state,
                       stack.empty() ? std::string() : " (" + stack + ")");
}

}  // namespace

// The controller and the port path come from the saved record; only the address is read from the
// live port.
nlohmann::json placementJson(const PluggedDevice& device) {
    const Placement& placement = device.record.placement;
    nlohmann::json json = {{"controller", placement.controller}, {"ports", placement.ports()}};
    // The bus address while the device is connected (0: it is not).
    json["address"] = device.port && device.port->connected() ? device.port->address() : 0;
    return json;
}

// Unlike placementJson, the hub's address is asked of the hub model every time, with no check that
// it is connected.
nlohmann::json hubSummaryJson(const PluggedHub& hub) {
    return {{"id", hub.record.id},
            {"kind", "hub"},
            {"ports", hub.record.ports},
            {"placement",
             {{"controller", hub.record.placement.controller},
              {"ports", hub.record.placement.ports()},
              {"address", hub.hub->address()}}}};
}

std::string hubSummaryLine(const PluggedHub& hub) {
    return fmt::format("hub {}: {} ports, {}, address {}", hub.record.id, hub.record.ports,
                       hub.record.placement.text(), hub.hub->address());
}

// Starts from the record's two versions; the bootloader version is always the record's. The
// firmware version is replaced only for a classic or a second-family model, and any other model
// keeps the record's value.
DeviceVersions deviceVersions(const PluggedDevice& device) {
    DeviceVersions versions{device.record.bootloaderVersion, device.record.firmwareVersion};
    if (auto* classic = dynamic_cast<const devices::ClassicBootloaderDevice*>(device.model.get())) {
        const USB_DEVICE_DESCRIPTOR descriptor = classic->deviceDescriptor();
        const ProfileRecords profile(device.record.productCode, descriptor, 64, 64);
        const BASIC_DEVICE_CAPS& caps = profile.basic();
        // Two bytes are read at the profile's firmware version address and combined in the
        // profile's byte order: bytes 0x34, 0x12 give 0x1234 when little-endian and 0x3412
        // otherwise.
        const std::vector<UCHAR> bytes = classic->peek(caps.firmwareVersionAddress, 2);
        versions.firmware = caps.firmwareVersionLittleEndian ? USHORT(bytes[0] | bytes[1] << 8)
                                                             : USHORT(bytes[0] << 8 | bytes[1]);
    } else if (auto* family = dynamic_cast<const devices::SecondFamilyDevice*>(device.model.get())) {
        // A second-family record without a known version place keeps the record's firmware
        // version.
        if (const std::optional<FirmwareVersionPlace> place = firmwareVersionPlace(device.record)) {
            versions.firmware = USHORT(place->decode(family->peek(0, place->address, place->bytes)));
        }
    }
    return versions;
}

// The DFU-chip shape has no family or versions, and it takes its vendor ID from the DFU bootloader
// class's constant.
nlohmann::json deviceSummaryJson(LabSession& session, const PluggedDevice& device) {
    const NodeFacts node = nodeFacts(session, device);
    if (device.dfuChip) {
        return {{"id", device.record.id},           {"kind", toString(device.record.kind)},
                {"dfuProduct", device.record.dfuProduct},
                {"vendorId", devices::DfuSeBootloaderDevice::kVendorId},
                {"productId", device.record.productId}, {"port", device.record.placement.port},
            {"placement", placementJson(device)},
                {"instanceId", node.instanceId},    {"state", node.state},
                {"driver", node.service}};
    }
    // HID and composite controllers get their own shapes without versions; only the fallthrough
    // shape below calls deviceVersions.
    if (device.hid) return hidSummaryJson(node, device);
    if (device.fsim) {
        return {{"id", device.record.id},
                {"kind", toString(device.record.kind)},
                {"productCode", device.record.productCode},
                {"vendorId", devices::kFsimVendorId},
                {"productId", device.record.productId},
                {"product", core::toUtf8(devices::FsimController::productName(device.fsim->product()))},
                {"serial", device.record.serial},
                {"port", device.record.placement.port},
            {"placement", placementJson(device)},
                {"instanceId", node.instanceId},
                {"state", node.state},
                {"driver", node.service}};
    }
    // Here the vendor ID comes from the model's live device descriptor rather than from a
    // constant.
    const DeviceVersions versions = deviceVersions(device);
    const USB_DEVICE_DESCRIPTOR descriptor = device.model->deviceDescriptor();
    return {{"id", device.record.id},
            {"kind", toString(device.record.kind)},
            {"productCode", device.record.productCode},
            {"vendorId", descriptor.idVendor},
            {"productId", device.record.productId},
            {"family", toString(familyOf(factsFor(device.record)))},
            {"serial", device.record.serial},
            {"port", device.record.placement.port},
            {"placement", placementJson(device)},
            {"instanceId", node.instanceId},
            {"state", node.state},
            {"driver", node.service},
            {"bootloaderVersion", versions.bootloader},
            {"firmwareVersion", versions.firmware}};
}

// Mirrors deviceSummaryJson case by case; the driver service appears in parentheses only when the
// node has one.
std::string deviceSummaryLine(LabSession& session, const PluggedDevice& device) {
    const NodeFacts node = nodeFacts(session, device);
    if (device.dfuChip) {
        return fmt::format("device {}: ST bootloader (VID 0x0483, PID 0x{:04X}) of DFU product {}, {}, {}{}",
                           device.record.id, device.record.productId, device.record.dfuProduct, device.record.placement.text(),
                           node.state, node.service.empty() ? std::string() : " (" + node.service + ")");
    }
    if (device.hid) return hidSummaryLine(node, device);
    if (device.fsim) {
        return fmt::format("device {}: {} (composite, bus product code {}, PID 0x{:04X}), serial 0x{:08X}, {}, "
                           "{}{}",
                           device.record.id, core::toUtf8(devices::FsimController::productName(device.fsim->product())),
                           device.record.productCode, device.record.productId, device.record.serial,
                           device.record.placement.text(), node.state,
                           node.service.empty() ? std::string() : " (" + node.service + ")");
    }
    const DeviceVersions versions = deviceVersions(device);
    return fmt::format("device {}: product code {} (PID 0x{:04X}, {}), serial 0x{:08X}, {}, {}{}, "
                       "bootloader 0x{:04X}, firmware 0x{:04X}",
                       device.record.id, device.record.productCode, device.record.productId,
                       toString(familyOf(factsFor(device.record))), device.record.serial, device.record.placement.text(),
                       node.state, node.service.empty() ? std::string() : " (" + node.service + ")",
                       versions.bootloader, versions.firmware);
}

}  // namespace lab
