// A controller with the Bluetooth display module behind its UART bridge
// (the maker's product codes 18, 29 and 30): a second-family controller
// that programs its flash, and also bridges USB to the module's UART
// (uart_bridge.h) with the module's loader on the other side
// (display_module.h).
//
// Timing, in virtual time: a module answer is ready on bulk IN a turnaround
// after the command's last byte, each UART byte in and out taking ten bit
// times at the baud; the packets of a long answer follow one another as
// their bytes come out of the UART. Switched to bulk mode 1 the device
// announces the mode with a packet of exactly the bulk IN max packet bytes
// starting with 1.
//
// Request faults (a failing or stalled bridge request, a device gone:
// USBD_STATUS_DEVICE_GONE) come from the fault plan; the module's own
// answer faults from addModuleFault. Tests may queue raw packets on kBulkIn
// themselves (a packet not starting with 0x40, a stray one).
#pragma once

#include <deque>
#include <mutex>

#include "devices/display_module.h"
#include "devices/second_family_flash_programming.h"
#include "devices/uart_bridge.h"

namespace devices {

// How the device answers the next switches to bulk mode 1.
enum class BulkModeAnnouncement {
    Normal,          // max packet bytes, the first 1
    Silent,          // nothing
    WrongFirstByte,  // max packet bytes, the first 2
    Short,           // half the max packet bytes, the first 1
};

struct DisplayModuleDeviceOptions {
    SecondFamilyOptions family;
    FlashProgrammingOptions flash;
    UartBridgeOptions bridge;
    DisplayModuleOptions module;
    sim::Duration turnaround = std::chrono::milliseconds(1);
    // The feature report 0xF2 (products 29 and 30): the firmware word and
    // the flags byte (bit 0 set: no module).
    USHORT moduleReportVersion = 0x0150;
    UCHAR moduleReportFlags = 0;
    sim::Duration bulkModeAnnouncementDelay = std::chrono::milliseconds(1);
};

class DisplayModuleDevice : public SecondFamilyFlashDevice {
public:
    explicit DisplayModuleDevice(DisplayModuleDeviceOptions options = {});

    // The module, its flash and the bridge, under the device's lock.
    std::vector<ModuleCommandRecord> moduleCommands() const;
    // Only the command bytes, in order.
    std::vector<UCHAR> moduleCommandCodes() const;
    void clearModuleRecord();
    void addModuleFault(ModuleAnswerFault fault);
    void clearModuleFaults();
    ULONG moduleBaud() const;
    bool moduleInLoader() const;
    ULONG moduleCrcErrors() const;
    std::vector<UCHAR> store() const;
    void loadStore(std::span<const UCHAR> image);
    std::vector<UCHAR> moduleFlash(ULONG address, ULONG length) const;
    // What the loader holds of a firmware update (module_loader_update.h).
    ModuleLoaderUpdateState loaderUpdate() const;
    // The firmware version the module reports: the 4-byte entry of tag 100
    // in its store; none without one.
    std::optional<ULONG> moduleFirmwareVersion() const;
    // The bytes the firmware commands (0x45 above the store) have programmed
    // so far: what a progress display can follow.
    ULONG64 firmwareBytesProgrammed() const;
    void loadModuleFlash(ULONG address, std::span<const UCHAR> bytes);

    ULONG bridgeBaud() const;
    bool loaderLine() const;
    ULONG freeSpacePolls() const;
    void setBridgeStatus(USHORT status);
    void setReportedBaud(std::optional<ULONG> baud);
    void setFreeSpace(BridgeFreeSpace space);
    void setBytesPerPacket(ULONG bytes);

    // Behaviours of the next switches to bulk mode 1, in order; after them, Normal.
    void setBulkModeAnnouncements(std::vector<BulkModeAnnouncement> announcements);
    ULONG bulkModeAnnouncements() const;

    ULONG inMaxPacket() const;

    // The time the module's UART has been busy so far: every byte it heard
    // and sent at the baud of the moment, and the turnaround before each
    // answer (what an update through the bridge cannot go below).
    sim::Duration uartBusyTime() const;
    // The answers the module has sent so far.
    std::uint64_t moduleAnswers() const;

protected:
    Reply onOut(UCHAR endpoint, std::span<const UCHAR> bytes) override;
    void onBulkModeChanged(ULONG mode) override;

private:
    sim::Duration uartTime(size_t bytes, ULONG baud) const;

    const DisplayModuleDeviceOptions options_;
    mutable std::mutex moduleMutex_;
    UartBridge bridge_;
    DisplayModule module_;
    // When the UART is free again, so answers queue behind each other.
    sim::Time uartFreeAt_{0};
    sim::Duration uartBusy_{0};
    std::uint64_t answers_ = 0;
    std::deque<BulkModeAnnouncement> announcements_;
    ULONG announced_ = 0;
};

// The controller of catalogue row `productId` (0x1000, 0xB371 or 0xB370):
// its identity and pipe sizes, the second-family framing of its streams
// and echoes; the rest from `options`.
std::shared_ptr<DisplayModuleDevice> MakeDisplayModuleDevice(USHORT productId, DisplayModuleDeviceOptions options = {});

}  // namespace devices
