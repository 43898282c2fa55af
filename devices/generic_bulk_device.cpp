/*
 * Builds a vendor-class device description from GenericBulkOptions and hands it to UsbDevice. It
 * then serves vendor requests that tests register and, when loopback is on, returns OUT data on an
 * IN endpoint. Each vendor handler is registered for both the device and the interface recipient.
 * The echo and fixed-answer handlers share lastData_ under dataMutex_, and lastVendorData reads
 * it.
 */
#include "devices/generic_bulk_device.h"

#include "platform/core/le.h"

namespace devices {

namespace {

DeviceDescription describe(const GenericBulkOptions& o) {
    DeviceDescription d;
    UCHAR next = 1;
    // Non-empty strings get indices 1, 2 and 3 in the order they are added. An empty string gets 0
    // and uses no index, so with no manufacturer the product is 1 and the serial 2.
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
    if (o.qualifier) d.qualifier = makeQualifier(d.device);

    // A value of 0 picks the default from bcdUSB: 0x0200 gives 512 and 0x0110 gives 64.
    USHORT bulkMaxPacket = o.bulkMaxPacket ? o.bulkMaxPacket : USHORT(o.bcdUSB >= 0x0200 ? 512 : 64);
    AlternateSettingDescription alternate;
    alternate.interfaceClass = 0xFF;
    alternate.endpoints = {
        {GenericBulkDevice::kBulkIn, usb::EndpointType::Bulk, bulkMaxPacket, 0, {}},
        {GenericBulkDevice::kBulkOut, usb::EndpointType::Bulk, bulkMaxPacket, 0, {}},
    };
    if (o.interruptEndpoints) {
        alternate.endpoints.push_back(
            {GenericBulkDevice::kInterruptIn, usb::EndpointType::Interrupt, o.interruptMaxPacket, o.interruptInterval, {}});
        alternate.endpoints.push_back(
            {GenericBulkDevice::kInterruptOut, usb::EndpointType::Interrupt, o.interruptMaxPacket, o.interruptInterval, {}});
    }
    d.configuration.interfaces = {InterfaceDescription{GenericBulkDevice::kInterface, {alternate}}};
    return d;
}

}  // namespace

GenericBulkDevice::GenericBulkDevice(GenericBulkOptions options) : UsbDevice(describe(options)), options_(std::move(options)) {}

void GenericBulkDevice::handleVendor(UCHAR bRequest, ControlHandler handler) {
    // The first registration copies the handler so that it can still be moved into the second.
    handle(RequestType::Vendor, Recipient::Device, bRequest, handler);
    handle(RequestType::Vendor, Recipient::Interface, bRequest, std::move(handler));
}

void GenericBulkDevice::addEchoRequest(UCHAR bRequest) {
    handleVendor(bRequest, [this](const usb::Transfer& t) { return echo(t); });
}

Reply GenericBulkDevice::echo(const usb::Transfer& transfer) {
    std::lock_guard lock(dataMutex_);
    UCHAR bRequest = transfer.setup.bRequest;
    if (!transfer.isIn()) {
        // Each bRequest keeps only its latest OUT data stage.
        lastData_[bRequest] = transfer.out;
        return Reply::ok();
    }
    if (auto it = lastData_.find(bRequest); it != lastData_.end()) return Reply::data(it->second);
    // For example, wValue 0x1234 and wIndex 0x0002 answer 34 12 02 00.
    std::vector<UCHAR> fields(4);
    core::storeLe<USHORT>(fields.data(), transfer.setup.wValue);
    core::storeLe<USHORT>(fields.data() + 2, transfer.setup.wIndex);
    return Reply::data(std::move(fields));
}

void GenericBulkDevice::setVendorAnswer(UCHAR bRequest, std::vector<UCHAR> bytes) {
    handleVendor(bRequest, [this, bytes = std::move(bytes)](const usb::Transfer& t) {
        // IN answers the fixed bytes whatever OUT data has been stored.
        if (t.isIn()) return Reply::data(bytes);
        std::lock_guard lock(dataMutex_);
        lastData_[t.setup.bRequest] = t.out;
        return Reply::ok();
    });
}

std::optional<std::vector<UCHAR>> GenericBulkDevice::lastVendorData(UCHAR bRequest) const {
    std::lock_guard lock(dataMutex_);
    auto it = lastData_.find(bRequest);
    if (it == lastData_.end()) return std::nullopt;
    return it->second;
}

Reply GenericBulkDevice::onOut(UCHAR endpoint, std::span<const UCHAR> bytes) {
    if (options_.loopback) {
        // Data from kBulkOut goes to kBulkIn, and data from any other OUT endpoint goes to
        // kInterruptIn. The OUT transfer is acknowledged whether or not loopback is on.
        UCHAR in = endpoint == kBulkOut ? kBulkIn : kInterruptIn;
        queueIn(in, std::vector<UCHAR>(bytes.begin(), bytes.end()));
    }
    return Reply::ok();
}

}  // namespace devices
