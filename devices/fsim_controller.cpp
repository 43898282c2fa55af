/*
 * Emulates the maker's flight controllers on the HID device base. The constructor builds the
 * identity and a vendor report descriptor, strips the interrupt IN endpoint when asked, seeds
 * EEPROM item 0 with the serial and registers the 0x52 vendor read. Tests change the 64-byte input
 * packet and the EEPROM through setters, and the host reaches the same state through the vendor
 * read and the feature report handlers. stateMutex_ guards the packet, the EEPROM, the read-count
 * override, the write log and the reboot counter. Each accessor holds it only briefly, and
 * sendPacket copies the packet before queueing it, so the lock is not held while the base sends.
 */
#include "devices/fsim_controller.h"

#include <algorithm>

#include "platform/core/le.h"

namespace devices {
namespace {

constexpr UCHAR kEepromRead = 0x52;
constexpr UCHAR kVersionsReport = 0xF2;
constexpr UCHAR kEepromWriteReport = 0xF3;
constexpr size_t kEepromWriteHeader = 7;

// A vendor collection with one 64-byte input and one 64-byte output report,
// no report IDs: the parent's interface is not a HID device of its own.
std::vector<UCHAR> parentReportDescriptor() {
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
            0x95, 0x40, 0x81, 0x02, 0x09, 0x03, 0x95, 0x40, 0x91, 0x02, 0xC0};
}

// The product ID comes from the override when one is set, else from the enum's value. An empty
// product string falls back to productName.
HidDeviceOptions deviceOptions(FsimProduct product, const FsimControllerOptions& options) {
    HidDeviceOptions o;
    o.vendorId = kFsimVendorId;
    o.productId = options.productIdOverride.value_or(USHORT(product));
    o.bcdDevice = options.bcdDevice;
    o.bcdUSB = options.bcdUSB;
    o.manufacturer = options.manufacturer;
    o.product = options.product.empty() ? std::u16string(FsimController::productName(product)) : options.product;
    o.serial = options.serialString;
    o.reportDescriptor = parentReportDescriptor();
    o.remoteWakeup = options.remoteWakeup;
    return o;
}

// The configuration without its interrupt IN endpoint descriptor.
std::vector<UCHAR> withoutInterruptIn(std::vector<UCHAR> bytes) {
    // Walks the descriptors by their bLength bytes and stops at a length under 2 or at the end. An
    // endpoint descriptor for kInterruptIn is erased and the walk stays at the same offset,
    // because the next descriptor has moved there. Each interface descriptor gets its
    // bNumEndpoints lowered by one. For example, a 41-byte configuration that loses a 7-byte
    // endpoint descriptor is stored with wTotalLength 34.
    for (size_t at = 0; at + 2 <= bytes.size() && bytes[at] >= 2;) {
        const size_t length = bytes[at];
        if (bytes[at + 1] == 0x05 && length >= 7 && at + 2 < bytes.size() && bytes[at + 2] == HidDevice::kInterruptIn) {
            bytes.erase(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + length));
            continue;
        }
        if (bytes[at + 1] == 0x04 && at + 4 < bytes.size()) --bytes[at + 4];  // bNumEndpoints
        at += length;
    }
    // wTotalLength sits at offset 2 of the configuration descriptor, little-endian.
    core::storeLe<USHORT>(&bytes[2], USHORT(bytes.size()));
    return bytes;
}

}  // namespace

const char16_t* FsimController::productName(FsimProduct product) {
    switch (product) {
        case FsimProduct::Yoke: return u"QPA Yoke Varden";
        case FsimProduct::PilotSidestick: return u"QPA Sidestick Corvel Pilot";
        case FsimProduct::CopilotSidestick: return u"QPA Sidestick Corvel Copilot";
    }
    return u"";
}

// The base is built from `options` before it is moved into options_, because base classes are
// initialised before members.
FsimController::FsimController(FsimProduct product, FsimControllerOptions options)
    : HidDevice(deviceOptions(product, options)), product_(product), options_(std::move(options)) {
    // Runs after options_ is set, so item 0 starts with the configured serial.
    setSerial(options_.serial);
    if (!options_.interruptIn) setConfigurationBytes(withoutInterruptIn(configurationDescriptor()));
    handle(RequestType::Vendor, Recipient::Device, kEepromRead,
           [this](const usb::Transfer& t) { return vendorRead(t); });
}

void FsimController::setBody(size_t offset, std::vector<UCHAR> bytes) {
    std::lock_guard lk(stateMutex_);
    // Bytes past the 64-byte packet are dropped, and an offset past its end changes nothing.
    for (size_t i = 0; i < bytes.size() && offset + i < packet_.size(); ++i) packet_[offset + i] = bytes[i];
}

void FsimController::setStatusByte(size_t offset, UCHAR value) {
    std::lock_guard lk(stateMutex_);
    if (offset < packet_.size()) packet_[offset] = value;
}

std::array<UCHAR, kFsimPacketLength> FsimController::packet() const {
    std::lock_guard lk(stateMutex_);
    return packet_;
}

void FsimController::sendPacket() {
    // Copies the packet under the lock, then queues the copy without holding it.
    auto bytes = packet();
    sendInput(std::vector<UCHAR>(bytes.begin(), bytes.end()));
}

void FsimController::sendRaw(std::vector<UCHAR> bytes) { sendInput(std::move(bytes)); }

std::vector<UCHAR> FsimController::eepromItem(UCHAR index) const {
    std::lock_guard lk(stateMutex_);
    auto it = eeprom_.find(index);
    // An item never written reads as 256 bytes of 0xFF.
    return it == eeprom_.end() ? std::vector<UCHAR>(kFsimEepromItemLength, 0xFF) : it->second;
}

void FsimController::setEepromItem(UCHAR index, std::vector<UCHAR> bytes) {
    // Shorter items are padded with 0xFF, and longer ones are cut to 256 bytes.
    bytes.resize(kFsimEepromItemLength, 0xFF);
    std::lock_guard lk(stateMutex_);
    eeprom_[index] = std::move(bytes);
}

void FsimController::setSerial(std::uint64_t serial) {
    // Only the first 8 bytes change; the rest of item 0 is kept.
    std::vector<UCHAR> item = eepromItem(0);
    core::storeLe<std::uint64_t>(item.data(), serial);
    setEepromItem(0, std::move(item));
}

void FsimController::setVendorReadCount(std::optional<UCHAR> count) {
    std::lock_guard lk(stateMutex_);
    vendorReadCount_ = count;
}

std::vector<FsimEepromWrite> FsimController::eepromWrites() const {
    std::lock_guard lk(stateMutex_);
    return writes_;
}

int FsimController::rebootCommands() const {
    std::lock_guard lk(stateMutex_);
    return reboots_;
}

Reply FsimController::vendorRead(const usb::Transfer& transfer) const {
    // An OUT request, or one with no room for the count byte, stalls.
    if (!transfer.isIn() || transfer.setup.wLength == 0) return Reply::stall();
    const std::vector<UCHAR> item = eepromItem(UCHAR(transfer.setup.wIndex));
    // wIndex selects the item (its low byte) and wValue the first offset, and reading stops at the
    // item's end. For example, wLength 9 and wValue 0 give the count byte 8 followed by the 8
    // serial bytes. wValue 250 with wLength 20 gives only 6 bytes and a count of 6.
    const size_t wanted = transfer.setup.wLength - 1u;
    std::vector<UCHAR> answer{UCHAR(0)};
    for (size_t i = 0; i < wanted && transfer.setup.wValue + i < item.size(); ++i) {
        answer.push_back(item[transfer.setup.wValue + i]);
    }
    std::lock_guard lk(stateMutex_);
    // The override, when set, replaces the true count of the bytes that follow.
    answer[0] = vendorReadCount_.value_or(UCHAR(answer.size() - 1));
    return Reply::data(std::move(answer));
}

Reply FsimController::onGetReport(HidReportType type, UCHAR id, const usb::Transfer& transfer) {
    if (type != HidReportType::Feature || id != kVersionsReport) return Reply::notHandled();
    if (report(type, id)) return Reply::notHandled();  // a test set this one
    // The answer is zero-filled and at most 64 bytes long. The firmware version goes at bytes 6
    // and 7 only when the host asked for at least 8 bytes.
    std::vector<UCHAR> answer(std::min<size_t>(transfer.setup.wLength, 64), 0);
    if (!answer.empty()) answer[0] = kVersionsReport;
    if (answer.size() >= 8) core::storeLe<USHORT>(&answer[6], options_.firmwareVersion);
    return Reply::data(std::move(answer));
}

Reply FsimController::onSetReport(HidReportType type, UCHAR id, std::span<const UCHAR> data) {
    if (type != HidReportType::Feature) return Reply::notHandled();
    // Both commands need bytes 1 and 2 to be 9C 3A and the report ID repeated in byte 0.
    const bool ours = data.size() >= 3 && data[1] == 0x9C && data[2] == 0x3A;
    if (id == kVersionsReport && ours && data.size() >= 5 && data[0] == kVersionsReport && data[3] == 0x01 &&
        data[4] == 0x3F) {
        {
            std::lock_guard lk(stateMutex_);
            ++reboots_;
        }
        // Acknowledged first, then the device leaves and its bootloader arrives.
        if (options_.rebootsInto) return Reply::ok().thenReenumerate(options_.rebootsInto());
        return Reply::ok();
    }
    // The header holds the item in byte 3, the start offset in bytes 4-5 (little-endian) and the
    // count in byte 6, with the data after it. The count is clamped to the bytes present, so a
    // 10-byte report claiming 8 bytes keeps 3.
    if (id == kEepromWriteReport && ours && data.size() >= kEepromWriteHeader && data[0] == kEepromWriteReport) {
        FsimEepromWrite write;
        write.index = data[3];
        write.value = core::loadLe<USHORT>(&data[4]);
        const size_t count = std::min<size_t>(data[6], data.size() - kEepromWriteHeader);
        write.data.assign(data.begin() + kEepromWriteHeader, data.begin() + std::ptrdiff_t(kEepromWriteHeader + count));
        write.transferLength = data.size();
        std::vector<UCHAR> item = eepromItem(write.index);
        // Bytes that would land past offset 255 are dropped from the EEPROM, but the write log
        // keeps all the data sent.
        for (size_t i = 0; i < write.data.size() && write.value + i < item.size(); ++i) {
            item[write.value + i] = write.data[i];
        }
        setEepromItem(write.index, std::move(item));
        std::lock_guard lk(stateMutex_);
        // The write is logged after the EEPROM is updated, together with the transfer's full
        // length.
        writes_.push_back(std::move(write));
        return Reply::ok();
    }
    // Any other feature report is left to the base.
    return Reply::notHandled();
}

}  // namespace devices
