// Capture of the emulated bus: every transfer can be written to a pcap file
// with the USBPcap link type, so that Wireshark and tshark decode it as USB
// (setup packets, descriptors, bulk and interrupt data). Each submission and
// each completion is one record, stamped with the machine's virtual time and
// tied together by the request's identifier.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/core/types.h"
#include "platform/sim/time.h"

namespace usb {

// The pseudo-header every record starts with (packed, little-endian).
#pragma pack(push, 1)
struct UsbPcapPacketHeader {
    USHORT headerLen;  // the whole header, with the transfer-specific part
    ULONG64 irpId;     // ties a completion to its submission
    ULONG status;      // USBD status, on completion
    USHORT function;   // URB function code
    UCHAR info;        // bit 0: from the device to the host (a completion)
    USHORT bus;
    USHORT device;
    UCHAR endpoint;    // endpoint number, bit 7 the IN direction
    UCHAR transfer;    // transfer type, below
    ULONG dataLength;  // bytes after the header
};
// Control transfers add the stage.
struct UsbPcapControlHeader {
    UsbPcapPacketHeader base;
    UCHAR stage;
};
#pragma pack(pop)
static_assert(sizeof(UsbPcapPacketHeader) == 27);
static_assert(offsetof(UsbPcapPacketHeader, irpId) == 2);
static_assert(offsetof(UsbPcapPacketHeader, status) == 10);
static_assert(offsetof(UsbPcapPacketHeader, function) == 14);
static_assert(offsetof(UsbPcapPacketHeader, info) == 16);
static_assert(offsetof(UsbPcapPacketHeader, bus) == 17);
static_assert(offsetof(UsbPcapPacketHeader, device) == 19);
static_assert(offsetof(UsbPcapPacketHeader, endpoint) == 21);
static_assert(offsetof(UsbPcapPacketHeader, transfer) == 22);
static_assert(offsetof(UsbPcapPacketHeader, dataLength) == 23);
static_assert(sizeof(UsbPcapControlHeader) == 28);

inline constexpr ULONG kLinkTypeUsbPcap = 249;

enum class TransferType : UCHAR { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };
enum class ControlStage : UCHAR { Setup = 0, Data = 1, Status = 2, Complete = 3 };

// One record before it is written.
struct CapturedTransfer {
    sim::Time time{0};
    ULONG64 irpId = 0;
    ULONG usbdStatus = 0;
    USHORT function = 0;
    bool toHost = false;  // a completion (device to host)
    USHORT bus = 1;
    USHORT device = 0;
    UCHAR endpoint = 0;  // with bit 7 for IN endpoints
    TransferType transfer = TransferType::Bulk;
    ControlStage stage = ControlStage::Setup;  // control transfers only
    std::vector<UCHAR> data;                   // for a setup stage: the 8 setup bytes
};

class BusCapture {
public:
    BusCapture() = default;
    ~BusCapture();
    BusCapture(const BusCapture&) = delete;
    BusCapture& operator=(const BusCapture&) = delete;

    // Starts writing to `file` (replaced); false, with errno, when it cannot
    // be opened. Records made before are not written.
    bool open(const std::filesystem::path& file);
    // Closes the file; false when it, or any write since open, failed (a
    // full disk): failure() then says why.
    bool close();
    bool isOpen() const;
    // The first write to the file that failed since open (its errno text);
    // empty while every write succeeded.
    std::string failure() const;

    // Writes one record (and keeps it for tests, up to a bound).
    void record(const CapturedTransfer& transfer);
    std::size_t recorded() const;

    // The bytes of one record as they go into the file (header, data).
    static std::vector<UCHAR> encode(const CapturedTransfer& transfer);
    // The pcap file header for the USBPcap link type.
    static std::vector<UCHAR> fileHeader();

private:
    mutable std::mutex mutex_;
    // Remembers the first failed write (errno); caller holds mutex_.
    void noteWrite(bool ok);

    std::FILE* file_ = nullptr;
    std::size_t recorded_ = 0;
    std::string failure_;
};

}  // namespace usb
