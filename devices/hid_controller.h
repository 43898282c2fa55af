// One of the maker's HID controllers (a row of hid_product_catalogue.h) on
// the emulated HID device: it answers the identification requests from its
// state — feature reports 0xF2, 0xF1 or 0 (versions, flags, ID byte and
// serial), the wheel bases' vendor requests 0x56 (versions), 0x49 (wheel
// type) and 0x53 (set the wheel type), the hidden vendor read 0x52 (a count
// byte, then data from the device's vendor memory) — takes the serial-number
// write (SET_REPORT F2 9C 3A FF id s0..s7) and the reboot commands (F2 9C 3A
// 01 3F, F1 01 3F), and sends axis reports and rim identification reports.
//
// Faults beyond the fault plan's: the 0x52 count byte can claim more than
// the device sends, and any string descriptor can be replaced by raw bytes
// (setDescriptorBytes of the base).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "devices/hid_device.h"
#include "devices/hid_product_catalogue.h"

namespace devices {

struct HidControllerState {
    std::uint64_t serial = 0x0123456789ABCDEFull;
    UCHAR idByte = 0x21;
    UCHAR flags = 0x00;
    USHORT w1 = 0x0101;  // bytes 1-2 of the identification report
    USHORT w4 = 0x0203;  // bytes 4-5
    USHORT w6 = 0x0405;  // bytes 6-7
    USHORT v1 = 0x0105;  // the wheel bases' 0x56 answer, bytes 1-2
    USHORT v2 = 0x0207;  // bytes 3-4
    std::optional<UCHAR> wheelType;  // the catalogue's unless set
    // What the hidden vendor read answers from: byte (wValue + i).
    std::vector<UCHAR> vendorMemory = std::vector<UCHAR>(256, 0x5A);
    // Claimed by the 0x52 count byte instead of the bytes sent.
    std::optional<UCHAR> vendorReadCount;

    // The switches the service and the control panel change with feature
    // reports (driverutils/axis_mode.h). Axis mode 0 or 1: byte 4 of feature
    // 0xF1, byte 23 of 0xF2; set with F1 01 00 <mode byte> or F2 4F 04 02
    // <mode>. Another value plays a device that misreports.
    UCHAR axisMode = 0;
    // Byte 61 of 0xF2 (0xFF: throttle mode 1); set with F2 4F 04 05 24 01 v.
    UCHAR throttleModeByte = 0xFF;
    // Virtual buttons: unknown (status bits 0x98 all set), off or on; set with
    // F2 4F 04 0C <1 - state> (byte 22 of 0xF2: bit 1 clear when on) or
    // F2 4F 04 0D <state> (byte 19: bit 0).
    std::optional<bool> virtualButtons = false;
    // Status reads that still show the old state after a virtual-button set.
    unsigned virtualButtonsLag = 0;
    // Set with F2 4F 04 0E v; reported by feature 0xF1 byte 1 (1 = right).
    bool leftHanded = false;
    // The centre dead zone pair: set with F1 03 72 02 a b, read back at bytes
    // 6 and 7 of 0xF1 after F1 04 72 (0x00 0x70 enabled, 0xFF 0xFF not).
    UCHAR deadZone[2] = {0xFF, 0xFF};
    // Dead-zone writes the device takes without keeping them.
    unsigned deadZoneWritesLost = 0;
    // The update device's state report 0xF2.
    USHORT deviceType = 1;
    UCHAR deviceIndex = 0;
    USHORT valueA = 0x0102;
    USHORT valueB = 0x0304;
    ULONG deviceId = 0x1234ABCD;
    USHORT deviceSubId = 0x0001;
};

struct HidControllerOptions {
    HidControllerState state;
    // iProduct 0: the device names no product string.
    bool productString = true;
    std::u16string manufacturer = u"QZ Simulations";
    std::u16string serialString = u"0123456789ABCDEF";
    // Set: the device leaves the bus when a reboot command arrives (after
    // acknowledging it) and what the factory makes arrives on the port.
    std::function<std::shared_ptr<usb::DeviceModel>()> rebootsInto;
    // Set: the serial write is acknowledged and not kept (the read-back
    // reports the old serial).
    bool ignoresSerialWrites = false;
    // Data bytes of each vendor feature report (its length is one more); 0:
    // the device has none.
    UCHAR featureDataBytes = 63;
};

// The rim identification reports (bytes 2-3 after 0x14 0x20).
enum class RimKind : USHORT { Kind9003 = 0x0390, Kind0020 = 0x2000, Kind0007 = 0x0700, Kind0021 = 0x2100 };

class HidController : public HidDevice {
public:
    explicit HidController(const HidProductFacts& facts, HidControllerOptions options = {});

    const HidProductFacts& facts() const { return facts_; }
    HidControllerState state() const;
    void setState(const HidControllerState& state);

    // Input report 1 with these axes and buttons.
    void sendAxes(USHORT x, USHORT y, USHORT z, USHORT buttons);
    // A rim identification report: 14 20 <kind>, then the ID byte at 4 and
    // the serial at 5-12 (or the 32-bit serial at 4-7 on bases that report
    // one), `length` bytes in all.
    void sendRimIdentification(RimKind kind, std::uint64_t serial, UCHAR idByte, size_t length = 64);

    // In motion: input report 1 every `period` of virtual time while the
    // host reads (the axes sweep, one button after the other pressed), as a
    // stick in a person's hand; still again after stopMotion (the default:
    // a controller nobody touches sends nothing).
    void startMotion(sim::Duration period);
    void stopMotion();

    // The user moves the device's own axis-mode switch.
    void switchAxisMode(UCHAR mode);
    UCHAR axisMode() const;
    // The axis-mode set reports the device took (0xF1 or 0xF2, as sent), in
    // order: the mode-switch reports that set the axis mode.
    std::vector<std::vector<UCHAR>> axisModeSets() const;

    int rebootCommands() const;
    // Serial writes acknowledged, kept or not.
    int serialWrites() const;
    // Wheel types set with vendor request 0x53, in order.
    std::vector<USHORT> wheelTypesSet() const;
    // The mode-switch feature reports the device took, in order.
    std::vector<std::vector<UCHAR>> modeReports() const;

protected:
    Reply onGetReport(HidReportType type, UCHAR id, const usb::Transfer& transfer) override;
    Reply onSetReport(HidReportType type, UCHAR id, std::span<const UCHAR> data) override;
    void onInWaiting(UCHAR endpoint) override;

private:
    Reply identificationReport(UCHAR id, USHORT length) const;
    Reply vendorRead(const usb::Transfer& transfer) const;
    Reply reboot();
    Reply updateDeviceState(USHORT length) const;
    // A mode-switch report; notHandled when `data` is none.
    Reply modeSwitch(std::span<const UCHAR> data);
    // The switches' bytes in an answer to feature `id`.
    void putModes(UCHAR id, std::vector<UCHAR>& report);
    std::vector<UCHAR> axesReport(USHORT x, USHORT y, USHORT z, USHORT buttons) const;
    // The next report of the motion, ready at its time; nothing when still.
    void queueMotionReport();

    const HidProductFacts facts_;
    const HidControllerOptions options_;
    mutable std::mutex stateMutex_;
    HidControllerState state_;
    int reboots_ = 0;
    int serialWrites_ = 0;
    std::vector<USHORT> wheelTypes_;
    std::vector<std::vector<UCHAR>> modeReports_;
    std::optional<bool> pendingVirtualButtons_;
    std::optional<sim::Duration> motionPeriod_;
    sim::Time nextMotionAt_{0};
    unsigned motionStep_ = 0;
};

HidDeviceOptions hidControllerDeviceOptions(const HidProductFacts& facts, const HidControllerOptions& options);

}  // namespace devices
