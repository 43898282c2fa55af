// An emulated USB HID device: one HID interface with an interrupt IN
// endpoint (and an interrupt OUT one unless left out), its HID descriptor in
// the configuration and its report descriptor answered to the interface,
// the HID class requests (GET_REPORT and SET_REPORT of every report type,
// SET_IDLE and GET_IDLE), input reports sent as the device makes them, and a
// record of what the host set. Faults come from the base's fault plan.
//
// Reports are kept and answered as they travel on the wire: with their ID
// byte first when the report descriptor uses IDs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/usb_device.h"

namespace devices {

struct HidDeviceOptions {
    USHORT vendorId = 0x1209;
    USHORT productId = 0x0002;
    USHORT bcdDevice = 0x0100;
    USHORT bcdUSB = 0x0200;
    // Empty strings are left out of the descriptors (index 0).
    std::u16string manufacturer = u"Generic Devices";
    std::u16string product = u"Generic HID Device";
    std::u16string serial = u"HID0001";
    std::vector<UCHAR> reportDescriptor;
    USHORT inputMaxPacket = 64;
    USHORT outputMaxPacket = 64;
    UCHAR interval = 1;
    // Without it, output reports arrive as SET_REPORT(output).
    bool outputEndpoint = true;
    UCHAR interfaceSubClass = 0;
    UCHAR interfaceProtocol = 0;
    // A high-speed capable device (bcdUSB 2.0 and later) answers the
    // qualifier request unless this is false.
    bool qualifier = true;
    // The configuration announces remote wake-up (bmAttributes bit 5).
    bool remoteWakeup = false;
};

enum class HidReportType : UCHAR { Input = 1, Output = 2, Feature = 3 };

class HidDevice : public UsbDevice {
public:
    static constexpr UCHAR kInterface = 0;
    static constexpr UCHAR kInterruptIn = 0x81;
    static constexpr UCHAR kInterruptOut = 0x02;

    explicit HidDevice(HidDeviceOptions options);

    const HidDeviceOptions& options() const { return options_; }

    // An input report on the interrupt IN endpoint (the host's next read takes it).
    void sendInput(std::vector<UCHAR> report);
    // What GET_REPORT(type, id) answers (a report nobody set is stalled).
    void setReport(HidReportType type, UCHAR id, std::vector<UCHAR> report);
    std::optional<std::vector<UCHAR>> report(HidReportType type, UCHAR id) const;
    // Output reports the host sent (interrupt OUT or SET_REPORT output), in order.
    std::vector<std::vector<UCHAR>> outputReports() const;
    // The duration byte of the last SET_IDLE (nothing before one).
    std::optional<UCHAR> idleRate() const;

protected:
    Reply onOut(UCHAR endpoint, std::span<const UCHAR> bytes) override;
    // A model answers GET_REPORT / SET_REPORT itself (identification reports,
    // commands) before the stored reports do; NotHandled falls through.
    virtual Reply onGetReport(HidReportType, UCHAR /*id*/, const usb::Transfer&) { return Reply::notHandled(); }
    virtual Reply onSetReport(HidReportType, UCHAR /*id*/, std::span<const UCHAR>) { return Reply::notHandled(); }

private:
    Reply getReport(const usb::Transfer& transfer);
    Reply setReportRequest(const usb::Transfer& transfer);

    const HidDeviceOptions options_;
    mutable std::mutex reportsMutex_;
    std::map<std::pair<HidReportType, UCHAR>, std::vector<UCHAR>> reports_;
    std::vector<std::vector<UCHAR>> outputs_;
    std::optional<UCHAR> idle_;
};

}  // namespace devices
