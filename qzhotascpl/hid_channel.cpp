/*
 * Wraps one HID handle opened through the current process's I/O object and keeps the collection's
 * feature and input report lengths from its preparsed capabilities. open must succeed before the
 * report calls do anything. Every report buffer is sized to those lengths. close, also run by the
 * destructor and at the start of open, zeroes them again.
 */
#include "qzhotascpl/hid_channel.h"

#include <stdexcept>

#include "platform/hid/hid_user.h"
#include "platform/win32/system.h"

namespace {

// Every HID call goes through the calling thread's process, and a thread with none is treated as a
// programming error: it throws rather than failing quietly.
app::Process& io() {
    win32::Process* process = win32::Process::current();
    if (process == nullptr) throw std::logic_error("a HID call from a thread of no process");
    return process->io();
}

}  // namespace

HidChannel::~HidChannel() { close(); }

bool HidChannel::open(const std::u16string& path) {
    // Any earlier handle is dropped first, so a failed open leaves the channel closed rather than
    // on the old device.
    close();
    std::string narrow;
    for (char16_t c : path) {
        // The path is narrowed one code unit at a time, so any code unit above 0x7F is refused
        // rather than cut down to a different character.
        if (c > 0x7F) return false;
        narrow.push_back(char(c));
    }
    app::OpenResult opened = io().createFile(narrow);
    if (!opened.ok()) return false;
    std::vector<UCHAR> preparsed;
    HIDP_CAPS caps{};
    if (!hid::HidD_GetPreparsedData(io(), opened.handle, preparsed).ok() ||
        hid::HidP_GetCaps(preparsed, caps) != HIDP_STATUS_SUCCESS) {
        // The handle is closed here because it is only kept once the capabilities are known.
        io().closeHandle(opened.handle);
        return false;
    }
    handle_ = opened.handle;
    featureLength_ = caps.FeatureReportByteLength;
    inputLength_ = caps.InputReportByteLength;
    return true;
}

void HidChannel::close() {
    if (handle_ == nullptr) return;
    io().closeHandle(handle_);
    handle_ = nullptr;
    featureLength_ = inputLength_ = 0;
}

bool HidChannel::getFeature(UCHAR id, std::vector<UCHAR>& report) {
    // The buffer is sized and zeroed before the checks, so on failure the caller still gets zeros
    // (an empty buffer when closed).
    report.assign(featureLength_, 0);
    if (handle_ == nullptr || featureLength_ == 0) return false;
    report[0] = id;
    return hid::HidD_GetFeature(io(), handle_, report).ok();
}

bool HidChannel::setFeature(std::span<const UCHAR> bytes) {
    // Too-long input is refused rather than cut short. Shorter input is zero-padded: 5 bytes into
    // a 64-byte report leave 59 zeros.
    if (handle_ == nullptr || bytes.empty() || bytes.size() > featureLength_) return false;
    std::vector<UCHAR> report(featureLength_, 0);
    std::copy(bytes.begin(), bytes.end(), report.begin());
    return hid::HidD_SetFeature(io(), handle_, report).ok();
}

bool HidChannel::getInputReport(UCHAR id, std::vector<UCHAR>& report) {
    report.assign(inputLength_, 0);
    if (handle_ == nullptr || inputLength_ == 0) return false;
    report[0] = id;
    return hid::HidD_GetInputReport(io(), handle_, report).ok();
}
