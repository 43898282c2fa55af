/*
 * Builds the USB descriptors of a one-interface HID device from HidDeviceOptions and answers the
 * HID class requests on interface 0. GET_REPORT and SET_REPORT take the report type from wValue's
 * high byte and the ID from its low byte. The subclass's onGetReport or onSetReport answers first,
 * and the stored report map is the fallback. The map is filled by setReport and overwritten by
 * host SET_REPORTs. Output reports from the interrupt OUT endpoint and from SET_REPORT(output) go
 * into one ordered list, and one mutex guards the reports, outputs and idle rate in every handler
 * and accessor.
 */
#include "devices/hid_device.h"

#include "devices/class_descriptors.h"

namespace devices {

namespace {

constexpr UCHAR kGetReport = 0x01, kGetIdle = 0x02, kSetReport = 0x09, kSetIdle = 0x0A;

// String indices are given in order to the non-empty strings only: with all three set,
// manufacturer is 1, product 2 and serial 3; with an empty product, iProduct is 0 and the serial
// takes 2.
DeviceDescription describe(const HidDeviceOptions& o) {
    DeviceDescription d;
    UCHAR next = 1;
    auto addString = [&](const std::u16string& text) -> UCHAR {
        if (text.empty()) return 0;
        d.strings[next] = text;
        return next++;
    };
    DeviceIdentity identity;
    identity.idVendor = o.vendorId;
    identity.idProduct = o.productId;
    identity.bcdDevice = o.bcdDevice;
    identity.bcdUSB = o.bcdUSB;
    identity.iManufacturer = addString(o.manufacturer);
    identity.iProduct = addString(o.product);
    identity.iSerialNumber = addString(o.serial);
    d.device = makeDeviceDescriptor(identity);
    // A bcdUSB 1.10 device gets no qualifier even when the qualifier option is set.
    if (o.qualifier && o.bcdUSB >= 0x0200) d.qualifier = makeQualifier(d.device);

    AlternateSettingDescription alternate;
    alternate.interfaceClass = 0x03;
    alternate.interfaceSubClass = o.interfaceSubClass;
    alternate.interfaceProtocol = o.interfaceProtocol;
    // The HID descriptor carries the report descriptor's length, so it must come from the same
    // vector the constructor registers.
    alternate.classDescriptors = {hidDescriptor(USHORT(o.reportDescriptor.size()))};
    alternate.endpoints = {{HidDevice::kInterruptIn, usb::EndpointType::Interrupt, o.inputMaxPacket, o.interval, {}}};
    if (o.outputEndpoint) {
        alternate.endpoints.push_back(
            {HidDevice::kInterruptOut, usb::EndpointType::Interrupt, o.outputMaxPacket, o.interval, {}});
    }
    d.configuration.interfaces = {InterfaceDescription{HidDevice::kInterface, {alternate}}};
    // Bit 5 of bmAttributes (0x20) announces remote wake-up.
    if (o.remoteWakeup) d.configuration.bmAttributes |= 0x20;
    return d;
}

}  // namespace

// The base is built from describe(options) before the member initialiser moves options into
// options_, so describe still sees the full options.
HidDevice::HidDevice(HidDeviceOptions options) : UsbDevice(describe(options)), options_(std::move(options)) {
    setInterfaceDescriptor(kInterface, kHidDescriptorType, 0, hidDescriptor(USHORT(options_.reportDescriptor.size())));
    setInterfaceDescriptor(kInterface, kHidReportDescriptorType, 0, options_.reportDescriptor);
    handle(RequestType::Class, Recipient::Interface, kGetReport, [this](const usb::Transfer& t) { return getReport(t); });
    handle(RequestType::Class, Recipient::Interface, kSetReport,
           [this](const usb::Transfer& t) { return setReportRequest(t); });
    handle(RequestType::Class, Recipient::Interface, kSetIdle, [this](const usb::Transfer& t) {
        std::lock_guard lk(reportsMutex_);
        // The duration is wValue's high byte; the report ID in the low byte is ignored, so one
        // rate covers all reports.
        idle_ = UCHAR(t.setup.wValue >> 8);
        return Reply::ok();
    });
    handle(RequestType::Class, Recipient::Interface, kGetIdle, [this](const usb::Transfer&) {
        std::lock_guard lk(reportsMutex_);
        // Before any SET_IDLE this answers 0.
        return Reply::data({idle_.value_or(0)});
    });
}

void HidDevice::sendInput(std::vector<UCHAR> report) { queueIn(kInterruptIn, std::move(report)); }

void HidDevice::setReport(HidReportType type, UCHAR id, std::vector<UCHAR> report) {
    std::lock_guard lk(reportsMutex_);
    reports_[{type, id}] = std::move(report);
}

std::optional<std::vector<UCHAR>> HidDevice::report(HidReportType type, UCHAR id) const {
    std::lock_guard lk(reportsMutex_);
    auto it = reports_.find({type, id});
    if (it == reports_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::vector<UCHAR>> HidDevice::outputReports() const {
    std::lock_guard lk(reportsMutex_);
    return outputs_;
}

std::optional<UCHAR> HidDevice::idleRate() const {
    std::lock_guard lk(reportsMutex_);
    return idle_;
}

Reply HidDevice::onOut(UCHAR endpoint, std::span<const UCHAR> bytes) {
    if (endpoint == kInterruptOut) {
        std::lock_guard lk(reportsMutex_);
        // Bytes on any other OUT endpoint are acknowledged but not recorded.
        outputs_.emplace_back(bytes.begin(), bytes.end());
    }
    return Reply::ok();
}

Reply HidDevice::getReport(const usb::Transfer& transfer) {
    const auto type = HidReportType(transfer.setup.wValue >> 8);
    const auto id = UCHAR(transfer.setup.wValue & 0xFF);
    // A request addressed to another interface stalls before the model sees it.
    if (transfer.setup.wIndex != kInterface) return Reply::stall();
    // Only NotHandled falls through to the stored reports; any other reply the model gives, a
    // stall included, goes to the host unchanged.
    if (Reply own = onGetReport(type, id, transfer); own.kind != Reply::Kind::NotHandled) return own;
    auto stored = report(type, id);
    // A type and ID pair that nobody set stalls.
    if (!stored) return Reply::stall();
    return Reply::data(std::move(*stored));
}

Reply HidDevice::setReportRequest(const usb::Transfer& transfer) {
    const auto type = HidReportType(transfer.setup.wValue >> 8);
    const auto id = UCHAR(transfer.setup.wValue & 0xFF);
    if (transfer.setup.wIndex != kInterface) return Reply::stall();
    if (Reply own = onSetReport(type, id, transfer.out); own.kind != Reply::Kind::NotHandled) return own;
    std::lock_guard lk(reportsMutex_);
    // Output reports are appended, so every one is kept in order. Input and feature reports
    // replace the stored one: after SET_REPORT(feature, 0xF1) with 64 bytes, GET_REPORT(feature,
    // 0xF1) answers those 64 bytes, ID byte first as sent.
    if (type == HidReportType::Output) {
        outputs_.push_back(transfer.out);
    } else {
        reports_[{type, id}] = transfer.out;
    }
    return Reply::ok();
}

}  // namespace devices
