// A plain vendor-specific device for tests of the USB stack and of drivers:
// one interface with a bulk IN, a bulk OUT, an interrupt IN and an interrupt
// OUT endpoint, its identity configurable, and vendor requests that tests
// add (echoing ones, or fixed answers).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "devices/usb_device.h"

namespace devices {

struct GenericBulkOptions {
    USHORT vendorId = 0x1209;
    USHORT productId = 0x0001;
    USHORT bcdDevice = 0x0100;
    USHORT bcdUSB = 0x0200;
    // Empty strings are left out of the descriptors (index 0).
    std::u16string manufacturer = u"Generic Devices";
    std::u16string product = u"Generic Bulk Device";
    std::u16string serial = u"0001";
    // 0: 512 at high speed (bcdUSB 2.0 and later), 64 at full speed.
    USHORT bulkMaxPacket = 0;
    USHORT interruptMaxPacket = 64;
    // Without them the interface has only its two bulk endpoints, as the
    // oldest controllers have.
    bool interruptEndpoints = true;
    UCHAR interruptInterval = 1;
    // A high-speed capable device answers the qualifier request.
    bool qualifier = true;
    // Data written to an OUT endpoint comes back on the IN endpoint of the
    // same type.
    bool loopback = false;
};

class GenericBulkDevice : public UsbDevice {
public:
    static constexpr UCHAR kInterface = 0;
    static constexpr UCHAR kBulkIn = 0x81;
    static constexpr UCHAR kBulkOut = 0x02;
    static constexpr UCHAR kInterruptIn = 0x83;
    static constexpr UCHAR kInterruptOut = 0x04;

    explicit GenericBulkDevice(GenericBulkOptions options = {});

    // Vendor request `bRequest` (to the device or the interface) echoes:
    // OUT keeps its data stage, IN answers the data last kept, or, before
    // any, wValue and wIndex (little-endian).
    void addEchoRequest(UCHAR bRequest);
    // Vendor request `bRequest` answers `bytes` (IN) or takes its data (OUT).
    void setVendorAnswer(UCHAR bRequest, std::vector<UCHAR> bytes);
    // The data stage of the last OUT vendor request `bRequest` handled here.
    std::optional<std::vector<UCHAR>> lastVendorData(UCHAR bRequest) const;

    const GenericBulkOptions& options() const { return options_; }

protected:
    Reply onOut(UCHAR endpoint, std::span<const UCHAR> bytes) override;

private:
    void handleVendor(UCHAR bRequest, ControlHandler handler);
    Reply echo(const usb::Transfer& transfer);

    const GenericBulkOptions options_;
    mutable std::mutex dataMutex_;
    std::map<UCHAR, std::vector<UCHAR>> lastData_;
};

}  // namespace devices
