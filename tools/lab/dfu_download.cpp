/*
 * Downloads an image into a DFU chip's internal flash by driving the DFU driver's control calls.
 * The helpers in the anonymous namespace parse the flash segment string and the driver's UTF-16
 * text. DfuConversation wraps one DeviceControl: it builds class-request records addressed to the
 * interface it was given, and it counts DFU_GETSTATUS requests and poll waits. downloadToDfuChip
 * checks the device, the image and the flash layout before any DFU request goes to the chip. It
 * then reads the interface number and transfer size, begins DFU on alternate 0 and brings the chip
 * to idle. Finally it erases each touched page, sets the address pointer, sends the blocks and
 * aborts.
 */
#include "tools/lab/dfu_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "PelDFUDevice_VST/control/control_codes.h"
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/protocol/dfu_codes.h"
#include "driverutils/usb_control.h"
#include "platform/core/ntstatus.h"
#include "platform/kernel/dispatcher.h"
#include "tools/lab/device_control.h"

namespace lab {
namespace {

using peldfu::DFU_STATUS_ANSWER;

// The pass-through's request record: a class request to the DFU interface.
constexpr ULONG kClassRequest = 1;
constexpr ULONG kInterfaceRecipient = 1;
// Every class request record carries this timeout, in milliseconds.
constexpr ULONG kRequestTimeoutMs = 1000;
// A chip still busy after this many DFU_GETSTATUS requests is given up on.
constexpr ULONG kBusyPollLimit = 100;
// DfuSe sector types: bit 0 readable, bit 1 erasable, bit 2 writable ('a' is 1).
constexpr unsigned kErasable = 2;
constexpr unsigned kWritable = 4;
// Each segment string fills a 256-byte slot of UTF-16 units in the driver's segment-strings
// record, so one slot holds at most 128 units; the flash string is the first slot.
constexpr std::size_t kSegmentSlotBytes = 256;

// Parses an unsigned number in `base` from the front of `text`, and drops the digits from `text`
// only on success. No leading digit, or a value too big for ULONG, gives none and leaves `text` as
// it was. std::from_chars takes no "0x" prefix, so callers strip it first. Example: "0002Kg" in
// base 10 gives 2 and leaves "Kg".
std::optional<ULONG> parseDigits(std::string_view& text, int base) {
    ULONG value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(std::size_t(end - text.data()));
    return value;
}

// Reads little-endian UTF-16 units two bytes at a time and stops at the first zero unit or after
// `units` units. Any unit of 0x80 or above becomes '?', so the result has one char per unit read.
std::string narrow(const UCHAR* bytes, std::size_t units) {
    std::string text;
    for (std::size_t i = 0; i < units; ++i) {
        const unsigned unit = unsigned(bytes[2 * i]) | unsigned(bytes[2 * i + 1]) << 8;
        if (unit == 0) break;
        text.push_back(unit < 0x80 ? char(unit) : '?');
    }
    return text;
}

std::string statusText(const DFU_STATUS_ANSWER& answer) {
    return fmt::format("{} in {}", peldfu::DfuStatusName(answer.bStatus), peldfu::DfuStateName(answer.bState));
}

// One application's use of the chip through the DFU driver.
class DfuConversation {
public:
    // Every driver call of the conversation goes through this one DeviceControl.
    DfuConversation(LabSession& session, const PluggedDevice& device) : control_(session, device) {}

    // The DFU interface the class requests go to.
    void setInterface(UCHAR number) { interface_ = number; }

    // The driver's ownership of the chip for this application, on `alternate`.
    void begin(UCHAR alternate) {
        // The alternate setting goes in the first byte of a four-byte input; no output is asked
        // for.
        const UCHAR input[4] = {alternate, 0, 0, 0};
        const ControlReply reply = control_.call(peldfu::kIoctlBeginDfu, input, 0);
        if (!NT_SUCCESS(reply.status)) {
            throw LabError(fmt::format("the DFU driver does not give the chip to the lab (begin DFU: {}); another "
                                       "application may own it",
                                       core::statusName(reply.status)));
        }
    }

    // Reads the driver's device-object record and keeps only its dfuInterfaceNumber byte, picked
    // out by offsetof.
    UCHAR interfaceNumber() {
        const ControlReply reply = control_.call(peldfu::kIoctlDeviceObject, {}, sizeof(peldfu::DFU_DEVICE_OBJECT_RECORD));
        if (!NT_SUCCESS(reply.status)) {
            throw LabError(fmt::format("the DFU driver names no DFU interface: {}", core::statusName(reply.status)));
        }
        return reply.output[offsetof(peldfu::DFU_DEVICE_OBJECT_RECORD, dfuInterfaceNumber)];
    }

    // wTransferSize of the DFU functional descriptor the driver kept.
    ULONG transferSize() {
        constexpr ULONG kFunctionalSelector = 1;
        constexpr std::size_t kTransferSizeOffset = 5;
        // The 12-byte input record holds selector 1 in its first ULONG and zeros after it. At most
        // 9 bytes come back, the length of a DFU functional descriptor.
        UCHAR record[12] = {};
        std::memcpy(record, &kFunctionalSelector, sizeof(kFunctionalSelector));
        const ControlReply reply = control_.call(peldfu::kIoctlUsbDescriptor, record, 9);
        const std::span<const UCHAR> descriptor = reply.returned();
        if (!NT_SUCCESS(reply.status) || descriptor.size() < kTransferSizeOffset + 2) {
            throw LabError(fmt::format("the DFU driver has no DFU functional descriptor of the chip: {}",
                                       core::statusName(reply.status)));
        }
        // wTransferSize is little-endian at offsets 5 and 6: bytes 0x00 0x04 give 1024.
        const ULONG size = ULONG(descriptor[kTransferSizeOffset]) | ULONG(descriptor[kTransferSizeOffset + 1]) << 8;
        // Zero is refused here because downloadToDfuChip divides by the transfer size when it
        // counts blocks.
        if (size == 0) throw LabError("the chip's DFU functional descriptor gives a transfer size of 0");
        return size;
    }

    // The internal flash's layout, from the segment string of alternate setting 0.
    DfuFlashLayout flash() {
        const ControlReply reply = control_.call(peldfu::kIoctlSegmentStrings, {}, peldfu::kSegmentStringsRecordBytes);
        if (!NT_SUCCESS(reply.status)) {
            throw LabError(fmt::format("the DFU driver has no segment strings of the chip: {}",
                                       core::statusName(reply.status)));
        }
        // Only the first slot is read, as at most 128 units.
        const std::string text = narrow(reply.output.data(), kSegmentSlotBytes / 2);
        std::optional<DfuFlashLayout> layout = parseDfuSegment(text);
        if (!layout) throw LabError(fmt::format("the chip's flash segment \"{}\" describes no memory", text));
        return *layout;
    }

    // The count goes up for every request, failed ones included. A short answer is treated as a
    // failure, so the memcpy never copies an answer that was only partly returned.
    DFU_STATUS_ANSWER getStatus() {
        ++statusRequests_;
        const ControlReply reply = classIn(peldfu::DFU_GETSTATUS, 0, peldfu::kDfuStatusAnswerBytes);
        if (!NT_SUCCESS(reply.status) || reply.returned().size() < peldfu::kDfuStatusAnswerBytes) {
            throw DfuChipRefusal(fmt::format("DFU_GETSTATUS through the DFU driver failed: {}",
                                             core::statusName(reply.status)));
        }
        DFU_STATUS_ANSWER answer;
        std::memcpy(&answer, reply.output.data(), sizeof(answer));
        return answer;
    }

    // The chip in dfuIDLE: an error cleared, anything else aborted.
    void toIdle() {
        // A state is only changed when it needs to be: an error is cleared first, then any state
        // other than dfuIDLE is aborted. The replies to these requests are ignored, and only the
        // state read back decides. This takes one to three DFU_GETSTATUS requests, and a chip
        // still not idle after them throws.
        DFU_STATUS_ANSWER answer = getStatus();
        if (answer.bState == peldfu::dfuERROR) {
            (void)classOut(peldfu::DFU_CLRSTATUS, 0, {});
            answer = getStatus();
        }
        if (answer.bState != peldfu::dfuIDLE) {
            (void)classOut(peldfu::DFU_ABORT, 0, {});
            answer = getStatus();
        }
        if (answer.bState != peldfu::dfuIDLE) {
            throw DfuChipRefusal(fmt::format("the chip does not go back to dfuIDLE ({})", statusText(answer)));
        }
    }

    // One DFU_DNLOAD (`block` 0: a DfuSe command), then DFU_GETSTATUS until
    // the chip is idle again, waiting what it asks between them.
    void download(USHORT block, std::span<const UCHAR> data, const std::string& what) {
        // DFU_GETSTATUS is what makes the chip act on the download, so it is asked even when the
        // send failed. A failed send is passed over only when the chip then reports dfuERROR, so
        // that the refusal below names the chip's own status.
        const ControlReply sent = classOut(peldfu::DFU_DNLOAD, block, data);
        DFU_STATUS_ANSWER answer = getStatus();
        if (!NT_SUCCESS(sent.status) && answer.bState != peldfu::dfuERROR) {
            throw DfuChipRefusal(fmt::format("{} was not sent: {}", what, core::statusName(sent.status)));
        }
        // dfuDNBUSY and dfuDNLOAD_SYNC mean poll again, dfuDNLOAD_IDLE ends the step, and any
        // other state or a status that is not OK is a refusal. The first answer counts as poll 0,
        // so with kBusyPollLimit 100 the chip is given up on after 101 answers.
        for (ULONG polls = 0;; ++polls) {
            if (answer.bStatus != peldfu::DFU_STATUS_OK || answer.bState == peldfu::dfuERROR) refused(what, answer);
            if (answer.bState == peldfu::dfuDNLOAD_IDLE) return;
            if (answer.bState != peldfu::dfuDNBUSY && answer.bState != peldfu::dfuDNLOAD_SYNC) refused(what, answer);
            if (polls == kBusyPollLimit) {
                throw DfuChipRefusal(fmt::format("the chip is still busy with {} after {} DFU_GETSTATUS requests",
                                                 what, polls + 1));
            }
            // Waits the poll timeout this answer carries before asking again; waitMs adds it to
            // pollWaits_.
            waitMs(peldfu::DfuPollTimeoutOf(answer));
            answer = getStatus();
        }
    }

    // Its reply is ignored; downloadToDfuChip sends it last, after every block.
    void abort() { (void)classOut(peldfu::DFU_ABORT, 0, {}); }

    ULONG statusRequests() const { return statusRequests_; }
    sim::Duration pollWaits() const { return pollWaits_; }

private:
    // Clears an error state before throwing, so that the chip is not left in dfuERROR. Being
    // noreturn lets the polling loop in download use it as an exit.
    [[noreturn]] void refused(const std::string& what, const DFU_STATUS_ANSWER& answer) {
        // Left clean for whatever comes next.
        if (answer.bState == peldfu::dfuERROR) (void)classOut(peldfu::DFU_CLRSTATUS, 0, {});
        throw DfuChipRefusal(fmt::format("the chip refused {}: {}", what, statusText(answer)));
    }

    // Builds the pass-through record for one class request. `value` is the block number (0 for
    // DfuSe commands), and the index is interface_, so setInterface has to come before any class
    // request.
    std::vector<UCHAR> record(UCHAR request, USHORT value) const {
        driverutils::VENDOR_OR_CLASS_REQUEST_RECORD fields{};
        fields.requestType = kClassRequest;
        fields.recipient = kInterfaceRecipient;
        fields.request = request;
        fields.value = value;
        fields.index = interface_;
        fields.timeoutMs = kRequestTimeoutMs;
        return recordBytes(fields);
    }
    // classOut sends `data` with the request; classIn asks for up to `length` bytes back.
    ControlReply classOut(UCHAR request, USHORT value, std::span<const UCHAR> data) {
        return control_.callSending(peldfu::kIoctlRequestOut, record(request, value), data);
    }
    ControlReply classIn(UCHAR request, USHORT value, ULONG length) {
        return control_.call(peldfu::kIoctlRequestIn, record(request, value), length);
    }
    // KeDelayExecutionThread takes a negative interval for a relative wait, in 100 ns units: 5 ms
    // is 5,000,000 ns, which gives -50,000. A zero timeout returns at once, and nothing is added
    // to pollWaits_.
    void waitMs(ULONG ms) {
        if (ms == 0) return;
        const sim::Duration wait = std::chrono::milliseconds(ms);
        LARGE_INTEGER interval;
        interval.QuadPart = -std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() / 100;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        pollWaits_ += wait;
    }

    DeviceControl control_;
    UCHAR interface_ = 0;
    // Counts the requests from toIdle as well as those from the downloads.
    ULONG statusRequests_ = 0;
    sim::Duration pollWaits_{0};
};

// A DfuSe command is its code byte followed by the address, least significant byte first:
// 0x08000800 gives {code, 0x00, 0x08, 0x00, 0x08}.
std::vector<UCHAR> addressCommand(UCHAR code, ULONG address) {
    return {code, UCHAR(address), UCHAR(address >> 8), UCHAR(address >> 16), UCHAR(address >> 24)};
}

}  // namespace

// Reads what follows the first '/': a 0x-prefixed hex base, a '/', then comma-separated groups of
// count*size, a unit and a type letter. Only text up to the next '/' is kept, so later regions are
// ignored. Example: "/0x08000000/4*016Kg,1*064Kg" gives 16 KB sectors at 0x08000000, 0x08004000,
// 0x08008000 and 0x0800C000, then a 64 KB one at 0x08010000.
std::optional<DfuFlashLayout> parseDfuSegment(std::string_view text) {
    const std::size_t first = text.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    text.remove_prefix(first + 1);
    if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
    text.remove_prefix(2);
    const std::optional<ULONG> base = parseDigits(text, 16);
    if (!base || !text.starts_with('/')) return std::nullopt;
    text.remove_prefix(1);
    text = text.substr(0, text.find('/'));

    DfuFlashLayout layout;
    // The address is held in 64 bits so the 4 GiB check below cannot wrap.
    ULONG64 address = *base;
    while (!text.empty()) {
        const std::optional<ULONG> count = parseDigits(text, 10);
        if (!count || !text.starts_with('*')) return std::nullopt;
        text.remove_prefix(1);
        const std::optional<ULONG> size = parseDigits(text, 10);
        // After the size there must be at least a unit character and a type character.
        if (!size || text.size() < 2) return std::nullopt;
        const char unit = text[0];
        const char type = text[1];
        text.remove_prefix(2);
        // 'K' and 'M' scale by 1024 and 1024*1024, while ' ' and 'B' mean bytes. Any other unit
        // gives 0, which is rejected below.
        const ULONG64 multiplier = unit == 'K' ? 1024 : unit == 'M' ? 1024 * 1024 : unit == ' ' || unit == 'B' ? 1 : 0;
        if (multiplier == 0 || type < 'a' || type > 'g') return std::nullopt;
        // The kind is the type letter's value from 'a': 'a' gives 1 (readable only), and 'g' gives
        // 7 (readable, erasable and writable).
        const unsigned kind = unsigned(type - 'a' + 1);
        const ULONG64 sectorBytes = *size * multiplier;
        // A group with zero sectors, zero-byte sectors, or an end past 4 GiB is refused, so every
        // sector's address and size fit a ULONG.
        if (*count == 0 || sectorBytes == 0 || address + ULONG64(*count) * sectorBytes > 0x100000000ULL) {
            return std::nullopt;
        }
        for (ULONG i = 0; i < *count; ++i) {
            layout.sectors.push_back({ULONG(address), ULONG(sectorBytes), (kind & kErasable) != 0,
                                      (kind & kWritable) != 0});
            address += sectorBytes;
        }
        // A group must be followed by a comma or by the end of the region's text.
        if (text.starts_with(',')) text.remove_prefix(1);
        else if (!text.empty()) return std::nullopt;
    }
    // An empty region after the base, such as "/0x08000000/", gives none.
    if (layout.sectors.empty()) return std::nullopt;
    return layout;
}

DfuDownloadResult downloadToDfuChip(LabSession& session, PluggedDevice& device, std::span<const UCHAR> image,
                                    std::optional<ULONG> address) {
    // Only a device whose record shows a DFU chip can be downloaded to.
    if (!device.dfuChip) {
        throw LabError(fmt::format("device {} is a controller, not an ST bootloader", device.record.id));
    }
    if (image.empty()) throw LabError("the image is empty: there is nothing to download");
    DfuConversation chip(session, device);
    DfuDownloadResult result;
    // The layout comes from the chip's own segment string, and every fit and page check below uses
    // it.
    const DfuFlashLayout flash = chip.flash();
    result.address = address.value_or(flash.base());
    result.bytes = ULONG(image.size());
    // The end is computed in 64 bits, so an image running past 4 GiB fails the fit check instead
    // of wrapping.
    const ULONG64 end = ULONG64(result.address) + image.size();
    if (result.address < flash.base() || end > flash.end()) {
        throw LabError(fmt::format("{} bytes at 0x{:08X} do not fit the chip's flash (0x{:08X} to 0x{:08X}, {} bytes)",
                                   image.size(), result.address, flash.base(), flash.end(),
                                   flash.end() - flash.base()));
    }
    std::vector<DfuFlashLayout::Sector> pages;
    for (const DfuFlashLayout::Sector& sector : flash.sectors) {
        // A sector is touched unless it ends at or before the start or begins at or after the end.
        // Example: 0x900 bytes at 0x08000000 with 2 KB sectors touches the sectors at 0x08000000
        // and 0x08000800.
        if (ULONG64(sector.address) + sector.size <= result.address || sector.address >= end) continue;
        // Any touched page that cannot be both erased and written stops the download before the
        // chip is sent anything.
        if (!sector.erasable || !sector.writable) {
            throw LabError(fmt::format("the flash page at 0x{:08X} cannot be erased and written", sector.address));
        }
        pages.push_back(sector);
    }

    // Set before the first class request, since record() addresses every request to interface_.
    chip.setInterface(chip.interfaceNumber());
    result.transferSize = chip.transferSize();
    // Rounds up: 5000 bytes with a transfer size of 2048 gives 3 blocks, of 2048, 2048 and 904
    // bytes.
    const std::size_t blocks = (image.size() + result.transferSize - 1) / result.transferSize;
    // Block numbers are USHORT and start at kDfuSeFirstMemoryBlock, so the count is capped to keep
    // the last number within 16 bits.
    if (blocks > 0xFFFFu - peldfu::kDfuSeFirstMemoryBlock) {
        throw LabError(fmt::format("{} blocks of {} bytes are more than DFU block numbers count", blocks,
                                   result.transferSize));
    }
    const sim::Time start = session.machine().now();
    // Alternate setting 0 is the internal flash whose segment string was parsed.
    chip.begin(0);
    chip.toIdle();
    // Each erase is a block-0 DfuSe command naming one page, sent and polled to idle before the
    // next.
    for (const DfuFlashLayout::Sector& page : pages) {
        chip.download(0, addressCommand(peldfu::kDfuSeErase, page.address),
                      fmt::format("the erase of the page at 0x{:08X}", page.address));
        ++result.pagesErased;
    }
    // DfuSe places the numbered memory blocks relative to this pointer, so it is set once, after
    // the erases and before the first block.
    chip.download(0, addressCommand(peldfu::kDfuSeSetAddressPointer, result.address),
                  fmt::format("the address pointer 0x{:08X}", result.address));
    for (std::size_t offset = 0; offset < image.size(); offset += result.transferSize) {
        const USHORT block = USHORT(peldfu::kDfuSeFirstMemoryBlock + result.blocks);
        // The last block carries whatever is left, which can be less than the transfer size.
        const std::span<const UCHAR> data = image.subspan(offset, std::min<std::size_t>(result.transferSize,
                                                                                        image.size() - offset));
        chip.download(block, data,
                      fmt::format("block {} (0x{:08X}, {} bytes)", block, result.address + offset, data.size()));
        ++result.blocks;
    }
    // Nothing is read back after the last block; the chip is aborted back to idle.
    chip.abort();
    result.statusRequests = chip.statusRequests();
    result.pollWaits = chip.pollWaits();
    // Elapsed time is read from the machine's clock, so it includes both the poll waits and the
    // request time.
    result.elapsed = session.machine().now() - start;
    return result;
}

}  // namespace lab
