/*
 * Joins a second-family flash controller with a UART bridge and the display module. Vendor
 * requests go to the bridge, which can drive the module's control lines. Bulk OUT data outside a
 * flash run is cut into packets and unwrapped to UART bytes, then fed to the module at the
 * bridge's baud. The module's answers are wrapped and queued on bulk IN at virtual times computed
 * from UART byte times. `uartFreeAt_` carries across calls, so later traffic queues behind earlier
 * traffic. `moduleMutex_` guards the bridge, module and counters, and `queueIn` is called only
 * after it is released.
 */
#include "devices/display_module_device.h"

#include <algorithm>
#include <stdexcept>

#include "devices/catalogue_flash_device.h"

namespace devices {

namespace {

constexpr UCHAR kGetReport = 0x01;
constexpr USHORT kFeatureReportF2 = 0x03F2;
constexpr size_t kReportBytes = 64;
// At 9600 baud a byte thus takes about 1.04 ms.
constexpr ULONG kBitsPerUartByte = 10;  // start, eight data bits, stop

}  // namespace

DisplayModuleDevice::DisplayModuleDevice(DisplayModuleDeviceOptions options)
    : SecondFamilyFlashDevice(options.family, options.flash),
      options_(std::move(options)),
      bridge_(options_.bridge),
      module_(options_.module) {
    // Every vendor request code from `kLoaderLine` through `kStatus` inclusive is routed to the
    // bridge, each call under the module lock.
    for (UCHAR bRequest = bridge_request::kLoaderLine; bRequest <= bridge_request::kStatus; ++bRequest) {
        handle(RequestType::Vendor, Recipient::Device, bRequest, [this](const usb::Transfer& transfer) {
            std::lock_guard lock(moduleMutex_);
            return bridge_.control(transfer, module_);
        });
    }
    const USHORT version = options_.moduleReportVersion;
    const UCHAR flags = options_.moduleReportFlags;
    // Version and flags are captured by value, so the report does not read `options_`. Any other
    // `wValue` stalls; the report is 64 bytes with 0xF2 first, the version little-endian at 6 and
    // 7, and the flags at 19.
    handle(RequestType::Class, Recipient::Interface, kGetReport, [version, flags](const usb::Transfer& transfer) {
        if (transfer.setup.wValue != kFeatureReportF2) return Reply::stall();
        std::vector<UCHAR> report(kReportBytes, 0);
        report[0] = 0xF2;
        report[6] = UCHAR(version);
        report[7] = UCHAR(version >> 8);
        report[19] = flags;
        return Reply::data(std::move(report));
    });
}

ULONG DisplayModuleDevice::inMaxPacket() const {
    const GenericBulkOptions& bus = options_.family.bus;
    // A configured size wins; otherwise 512 for bcdUSB 0x0200 or above, else 64.
    return bus.bulkMaxPacket != 0 ? bus.bulkMaxPacket : bus.bcdUSB >= 0x0200 ? 512 : 64;
}

// Baud 0 costs no time. Otherwise, for example, 12 bytes at 115200 gives 12 × 10 × 10⁹ / 115200 =
// 1,041,666 ns before the cast.
sim::Duration DisplayModuleDevice::uartTime(size_t bytes, ULONG baud) const {
    if (baud == 0) return sim::Duration{0};
    return std::chrono::duration_cast<sim::Duration>(std::chrono::nanoseconds(
        std::uint64_t(bytes) * kBitsPerUartByte * 1'000'000'000ULL / baud));
}

Reply DisplayModuleDevice::onOut(UCHAR endpoint, std::span<const UCHAR> bytes) {
    // The base class keeps the other endpoints and all bulk OUT while a flash run is open.
    if (endpoint != kBulkOut || flashRunOpen()) return SecondFamilyFlashDevice::onOut(endpoint, bytes);
    struct Timed {
        std::vector<UCHAR> packet;
        sim::Time readyAt;
    };
    std::vector<Timed> out;
    {
        std::lock_guard lock(moduleMutex_);
        // The packet size has a floor of 2, so a zero setting cannot stall the loop.
        const ULONG outPacket = std::max<ULONG>(options_.flash.outMaxPacket, 2);
        for (size_t at = 0; at < bytes.size(); at += outPacket) {
            const auto packet = bytes.subspan(at, std::min<size_t>(outPacket, bytes.size() - at));
            const auto uart = UartBridge::Unwrap(packet);
            const ULONG baud = bridge_.baud();
            // Bytes cannot start before the UART has finished earlier traffic, even traffic from a
            // previous call.
            const sim::Time start = std::max(now(), uartFreeAt_);
            sim::Time ready = start + uartTime(uart.size(), baud);
            uartFreeAt_ = ready;
            uartBusy_ += ready - start;
            // The bridge's baud is passed along, so a bridge and module that disagree lose the
            // bytes in the module.
            for (ModuleOutput& output : module_.receive(uart, baud)) {
                // Each answer is ready a turnaround, plus any fault delay, after the UART is free.
                const sim::Time base = ready + options_.turnaround + output.extraDelay;
                ++answers_;
                uartBusy_ += options_.turnaround;
                // Stray packets are ready at the base time, ahead of the answer's first packet.
                for (auto& stray : output.strayPackets) out.push_back({std::move(stray), base});
                size_t sent = 0;
                sim::Time last = base;
                for (auto& wrapped : bridge_.wrap(output.bytes, inMaxPacket())) {
                    // One byte of each wrapped packet is not counted as UART data. Each packet
                    // becomes ready once its last UART byte has left, so the packets follow one
                    // another.
                    sent += wrapped.size() - 1;
                    last = base + uartTime(sent, baud);
                    out.push_back({std::move(wrapped), last});
                }
                uartBusy_ += last - base;
                uartFreeAt_ = std::max(uartFreeAt_, last);
                // The next answer to the same packet starts after this one has finished.
                ready = uartFreeAt_;
            }
        }
    }
    // Queuing happens outside the lock.
    for (Timed& timed : out) queueIn(kBulkIn, std::move(timed.packet), timed.readyAt);
    return Reply::ok();
}

void DisplayModuleDevice::onBulkModeChanged(ULONG mode) {
    if (mode != 1) return;
    BulkModeAnnouncement how = BulkModeAnnouncement::Normal;
    {
        std::lock_guard lock(moduleMutex_);
        // Queued behaviours are used one per switch, falling back to Normal; `announced_` counts
        // every switch to mode 1, Silent ones included.
        if (!announcements_.empty()) {
            how = announcements_.front();
            announcements_.pop_front();
        }
        ++announced_;
    }
    if (how == BulkModeAnnouncement::Silent) return;
    // Short halves the size, for example 256 bytes of a 512-byte max packet.
    std::vector<UCHAR> packet(how == BulkModeAnnouncement::Short ? inMaxPacket() / 2 : inMaxPacket(), 0);
    packet[0] = how == BulkModeAnnouncement::WrongFirstByte ? 2 : 1;
    queueIn(kBulkIn, std::move(packet), now() + options_.bulkModeAnnouncementDelay);
}

sim::Duration DisplayModuleDevice::uartBusyTime() const {
    std::lock_guard lock(moduleMutex_);
    return uartBusy_;
}

std::uint64_t DisplayModuleDevice::moduleAnswers() const {
    std::lock_guard lock(moduleMutex_);
    return answers_;
}

std::vector<ModuleCommandRecord> DisplayModuleDevice::moduleCommands() const {
    std::lock_guard lock(moduleMutex_);
    return module_.commands();
}

std::vector<UCHAR> DisplayModuleDevice::moduleCommandCodes() const {
    std::vector<UCHAR> codes;
    for (const ModuleCommandRecord& record : moduleCommands()) codes.push_back(record.command);
    return codes;
}

void DisplayModuleDevice::clearModuleRecord() {
    std::lock_guard lock(moduleMutex_);
    module_.clearRecord();
}

void DisplayModuleDevice::addModuleFault(ModuleAnswerFault fault) {
    std::lock_guard lock(moduleMutex_);
    module_.addFault(std::move(fault));
}

void DisplayModuleDevice::clearModuleFaults() {
    std::lock_guard lock(moduleMutex_);
    module_.clearFaults();
}

ULONG DisplayModuleDevice::moduleBaud() const {
    std::lock_guard lock(moduleMutex_);
    return module_.baud();
}

bool DisplayModuleDevice::moduleInLoader() const {
    std::lock_guard lock(moduleMutex_);
    return module_.inLoader();
}

ULONG DisplayModuleDevice::moduleCrcErrors() const {
    std::lock_guard lock(moduleMutex_);
    return module_.crcErrors();
}

std::vector<UCHAR> DisplayModuleDevice::store() const {
    std::lock_guard lock(moduleMutex_);
    return module_.flash().store();
}

void DisplayModuleDevice::loadStore(std::span<const UCHAR> image) {
    std::lock_guard lock(moduleMutex_);
    module_.flash().load(ModuleSerialFlash::kStoreAddress, image);
}

std::vector<UCHAR> DisplayModuleDevice::moduleFlash(ULONG address, ULONG length) const {
    std::lock_guard lock(moduleMutex_);
    return module_.flash().read(address, length);
}

ModuleLoaderUpdateState DisplayModuleDevice::loaderUpdate() const {
    std::lock_guard lock(moduleMutex_);
    return module_.loaderUpdate();
}

std::optional<ULONG> DisplayModuleDevice::moduleFirmwareVersion() const {
    // `store` takes the lock itself, so the lookup runs unlocked. An entry under 4 bytes gives
    // none; bytes past the fourth are ignored.
    const std::optional<std::vector<UCHAR>> entry = StoreEntry(store(), kFirmwareVersionTag);
    if (!entry || entry->size() < 4) return std::nullopt;
    return ULONG((*entry)[0]) | ULONG((*entry)[1]) << 8 | ULONG((*entry)[2]) << 16 | ULONG((*entry)[3]) << 24;
}

ULONG64 DisplayModuleDevice::firmwareBytesProgrammed() const {
    std::lock_guard lock(moduleMutex_);
    return module_.firmwareBytesProgrammed();
}

void DisplayModuleDevice::loadModuleFlash(ULONG address, std::span<const UCHAR> bytes) {
    std::lock_guard lock(moduleMutex_);
    module_.flash().load(address, bytes);
}

ULONG DisplayModuleDevice::bridgeBaud() const {
    std::lock_guard lock(moduleMutex_);
    return bridge_.baud();
}

bool DisplayModuleDevice::loaderLine() const {
    std::lock_guard lock(moduleMutex_);
    return bridge_.loaderLine();
}

ULONG DisplayModuleDevice::freeSpacePolls() const {
    std::lock_guard lock(moduleMutex_);
    return bridge_.freeSpacePolls();
}

void DisplayModuleDevice::setBridgeStatus(USHORT status) {
    std::lock_guard lock(moduleMutex_);
    bridge_.setStatus(status);
}

void DisplayModuleDevice::setReportedBaud(std::optional<ULONG> baud) {
    std::lock_guard lock(moduleMutex_);
    bridge_.setReportedBaud(baud);
}

void DisplayModuleDevice::setFreeSpace(BridgeFreeSpace space) {
    std::lock_guard lock(moduleMutex_);
    bridge_.setFreeSpace(space);
}

void DisplayModuleDevice::setBytesPerPacket(ULONG bytes) {
    std::lock_guard lock(moduleMutex_);
    bridge_.setBytesPerPacket(bytes);
}

void DisplayModuleDevice::setBulkModeAnnouncements(std::vector<BulkModeAnnouncement> announcements) {
    std::lock_guard lock(moduleMutex_);
    // Replaces whatever is still queued rather than appending.
    announcements_.assign(announcements.begin(), announcements.end());
}

ULONG DisplayModuleDevice::bulkModeAnnouncements() const {
    std::lock_guard lock(moduleMutex_);
    return announced_;
}

// An unknown product throws. The bus options come from the catalogue, except that the caller's
// serial is kept. `unlockAnswer` becomes 0 when the catalogue has none. The flash options are
// merged from the catalogue and the caller's values.
std::shared_ptr<DisplayModuleDevice> MakeDisplayModuleDevice(USHORT productId, DisplayModuleDeviceOptions options) {
    const ProductDeviceFacts* facts = FindProductDevice(productId);
    if (facts == nullptr) throw std::invalid_argument("the catalogue has no such display-module controller");
    GenericBulkOptions bus = GenericOptionsFor(*facts);
    bus.serial = options.family.bus.serial;
    options.family.bus = bus;
    ApplyCatalogueStream(options.family, *facts);
    // Streamed answers (the register reads of the start) carry the answer ID.
    options.family.captureId = facts->answerPacketId;
    options.family.unlockAnswer = facts->unlockAnswer.value_or(0);
    options.flash = CatalogueFlashOptions(*facts, options.flash);
    return std::make_shared<DisplayModuleDevice>(std::move(options));
}

}  // namespace devices
