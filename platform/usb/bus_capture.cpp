/*
 * Writes emulated USB transfers to a pcap file with the USBPcap link type. fileHeader builds the
 * 24-byte file header. encode lays out the 27-byte packet header (28 with the control stage byte)
 * followed by the data. record adds a 16-byte record header with the virtual time split into
 * seconds and microseconds. Transfers reach the file only between open and close, but record
 * counts them either way. One mutex guards the file, the count and the first failure, and each
 * write is flushed at once so errors show in failure().
 */
#include "platform/usb/bus_capture.h"

#include <cerrno>
#include <cstring>

#include "platform/core/le.h"

namespace usb {
namespace {

// pcap limits one record's captured bytes; a transfer longer than that is
// cut there (its original length is kept in the record header).
constexpr ULONG kSnapLength = 65535 + sizeof(UsbPcapControlHeader);

}  // namespace

BusCapture::~BusCapture() { close(); }

std::vector<UCHAR> BusCapture::fileHeader() {
    std::vector<UCHAR> bytes(24);
    core::LeWriter out(bytes);
    out.write<ULONG>(0xA1B2C3D4)  // microsecond timestamps, written little-endian
        .write<USHORT>(2)
        .write<USHORT>(4)
        .write<LONG>(0)     // GMT offset
        .write<ULONG>(0)    // accuracy
        .write<ULONG>(kSnapLength)
        .write<ULONG>(kLinkTypeUsbPcap);
    return bytes;
}

std::vector<UCHAR> BusCapture::encode(const CapturedTransfer& transfer) {
    const bool control = transfer.transfer == TransferType::Control;
    // Other transfer types use the 27-byte header. Control transfers add one stage byte after
    // dataLength, written at the end of the header.
    const USHORT headerLength = control ? sizeof(UsbPcapControlHeader) : sizeof(UsbPcapPacketHeader);
    std::vector<UCHAR> bytes(headerLength + transfer.data.size());
    core::LeWriter out(bytes);
    out.write<USHORT>(headerLength)
        .write<ULONG64>(transfer.irpId)
        .write<ULONG>(transfer.usbdStatus)
        .write<USHORT>(transfer.function)
        .write<UCHAR>(transfer.toHost ? 1 : 0)
        .write<USHORT>(transfer.bus)
        .write<USHORT>(transfer.device)
        .write<UCHAR>(transfer.endpoint)
        .write<UCHAR>(UCHAR(transfer.transfer))
        .write<ULONG>(ULONG(transfer.data.size()));
    if (control) out.write<UCHAR>(UCHAR(transfer.stage));
    out.write(std::span<const UCHAR>(transfer.data));
    return bytes;
}

bool BusCapture::open(const std::filesystem::path& file) {
    std::lock_guard lk(mutex_);
    // Reopening closes any earlier file and clears the remembered failure, so failure() speaks
    // only of the new file.
    if (file_ != nullptr) std::fclose(file_);
    failure_.clear();
    file_ = std::fopen(file.c_str(), "wb");
    if (file_ == nullptr) return false;
    auto header = fileHeader();
    noteWrite(std::fwrite(header.data(), 1, header.size(), file_) == header.size());
    // Flushed as each record is: a file that cannot take bytes (a full
    // disk) shows at once in failure().
    noteWrite(std::fflush(file_) == 0);
    return true;
}

bool BusCapture::close() {
    std::lock_guard lk(mutex_);
    // Buffered bytes reach the file here at the latest.
    if (file_ != nullptr) noteWrite(std::fclose(file_) == 0);
    file_ = nullptr;
    return failure_.empty();
}

void BusCapture::noteWrite(bool ok) {
    // Only the first failure is kept. When errno is 0 after a failed write, generic text is used
    // instead.
    if (!ok && failure_.empty()) failure_ = errno != 0 ? std::strerror(errno) : "write failed";
}

std::string BusCapture::failure() const {
    std::lock_guard lk(mutex_);
    return failure_;
}

bool BusCapture::isOpen() const {
    std::lock_guard lk(mutex_);
    return file_ != nullptr;
}

void BusCapture::record(const CapturedTransfer& transfer) {
    // Encoding happens before the lock is taken, so the mutex is held only for the count and the
    // writes.
    std::vector<UCHAR> packet = encode(transfer);
    std::lock_guard lk(mutex_);
    ++recorded_;
    if (file_ == nullptr) return;
    // A virtual time of 1.5 s gives 1500000 µs, written as 1 s and 500000 µs.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(transfer.time).count();
    // A 70000-byte bulk transfer encodes to 70027 bytes. Only 65563 are written, while the record
    // header still gives 70027 as the original length.
    const ULONG captured = ULONG(std::min<std::size_t>(packet.size(), kSnapLength));
    std::vector<UCHAR> recordHeader(16);
    core::LeWriter(recordHeader)
        .write<ULONG>(ULONG(micros / 1000000))
        .write<ULONG>(ULONG(micros % 1000000))
        .write<ULONG>(captured)
        .write<ULONG>(ULONG(packet.size()));
    noteWrite(std::fwrite(recordHeader.data(), 1, recordHeader.size(), file_) == recordHeader.size());
    noteWrite(std::fwrite(packet.data(), 1, captured, file_) == captured);
    noteWrite(std::fflush(file_) == 0);
}

std::size_t BusCapture::recorded() const {
    std::lock_guard lk(mutex_);
    return recorded_;
}

}  // namespace usb
