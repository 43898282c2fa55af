// The maker's composite flight controllers (a yoke with two quadrant
// connectors, the pilot and copilot sidesticks with one each) on the emulated
// HID device: one interface whose interrupt IN endpoint carries every unit's
// state in one 64-byte packet, feature reports 0xF2 (versions; F2 9C 3A 01 3F
// reboots into the bootloader), 0xF3 (EEPROM writes: F3 9C 3A index value
// count data...) and 0xF4 (kept as the host set it), and the vendor read 0x52
// (a count byte, then the EEPROM bytes of item wIndex from offset wValue;
// item 0 holds the 8-byte serial number, little-endian).
//
// Packets are built from the controller's current state: the unit bodies and
// status bytes tests set at their offsets; sendPacket queues it whole,
// sendRaw anything (short or odd packets). Faults beyond the fault plan's:
// the 0x52 count byte can claim another count than the bytes sent.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/hid_device.h"

namespace devices {

enum class FsimProduct : USHORT { Yoke = 0x0409, PilotSidestick = 0x040E, CopilotSidestick = 0x040F };

inline constexpr USHORT kFsimVendorId = 0x3A9C;
inline constexpr size_t kFsimPacketLength = 64;
inline constexpr size_t kFsimEepromItemLength = 256;

// One EEPROM write block as the device took it.
struct FsimEepromWrite {
    UCHAR index = 0;
    USHORT value = 0;
    std::vector<UCHAR> data;
    size_t transferLength = 0;
};

struct FsimControllerOptions {
    std::uint64_t serial = 0x1122334455667788ull;  // EEPROM item 0
    std::u16string serialString = u"12345678";
    std::u16string manufacturer = u"QPA Flight";
    std::u16string product;  // the product's own name when empty
    USHORT firmwareVersion = 0x0123;
    USHORT bcdDevice = 0x0100;
    USHORT bcdUSB = 0x0200;
    // Without the interrupt IN endpoint (a configuration the driver cannot use).
    bool interruptIn = true;
    // Set: the device descriptor names this product ID instead of the
    // product's own (a device a driver was bound to by mistake).
    std::optional<USHORT> productIdOverride;
    // The configuration announces remote wake-up (the driver then sets its
    // power policy).
    bool remoteWakeup = false;
    // Set: the device leaves the bus after acknowledging the reboot report
    // and what the factory makes arrives on the port.
    std::function<std::shared_ptr<usb::DeviceModel>()> rebootsInto;
};

class FsimController : public HidDevice {
public:
    explicit FsimController(FsimProduct product, FsimControllerOptions options = {});

    FsimProduct product() const { return product_; }
    static const char16_t* productName(FsimProduct product);

    // --- The input packet ---
    void setBody(size_t offset, std::vector<UCHAR> bytes);
    void setStatusByte(size_t offset, UCHAR value);
    std::array<UCHAR, kFsimPacketLength> packet() const;
    void sendPacket();
    void sendRaw(std::vector<UCHAR> bytes);

    // --- EEPROM ---
    std::vector<UCHAR> eepromItem(UCHAR index) const;
    void setEepromItem(UCHAR index, std::vector<UCHAR> bytes);
    void setSerial(std::uint64_t serial);
    // The count byte of the next 0x52 answers (nothing: the bytes sent).
    void setVendorReadCount(std::optional<UCHAR> count);
    std::vector<FsimEepromWrite> eepromWrites() const;

    int rebootCommands() const;

protected:
    Reply onGetReport(HidReportType type, UCHAR id, const usb::Transfer& transfer) override;
    Reply onSetReport(HidReportType type, UCHAR id, std::span<const UCHAR> data) override;

private:
    Reply vendorRead(const usb::Transfer& transfer) const;

    const FsimProduct product_;
    const FsimControllerOptions options_;
    mutable std::mutex stateMutex_;
    std::array<UCHAR, kFsimPacketLength> packet_{};
    std::map<UCHAR, std::vector<UCHAR>> eeprom_;
    std::optional<UCHAR> vendorReadCount_;
    std::vector<FsimEepromWrite> writes_;
    int reboots_ = 0;
};

}  // namespace devices
