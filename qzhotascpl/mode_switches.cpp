/*
 * Sends mode commands to the controller as feature reports through a shared HidChannel and reads
 * their effect back. The read comes either from a cached feature 0xF2 status or from a fresh
 * feature 0xF1 read that follows a query write. The cache is aged with GetTickCount.
 * SendThrottleMode drops the cache so the next read asks the device. The virtual-button and
 * dead-zone setters repeat send and read-back until they match or their tries run out.
 */
#include "qzhotascpl/mode_switches.h"

#include <vector>

#include "driverutils/axis_mode.h"
#include "platform/win32/synch_api.h"

namespace {
// A status byte with every one of these bits set is read as unknown, not as a state.
constexpr UCHAR kUnknownBits = 0x98;
}

const std::vector<UCHAR>* ModeSwitches::status() {
    const DWORD now = GetTickCount();
    // The unsigned subtraction keeps the age right across the tick counter's wrap. With cachedAt
    // 0xFFFFFF00 and now 0x40, the age is 0x140 (320 ms), so the status is read again.
    if (!cachedAt_ || now - *cachedAt_ >= kStatusCacheMs) {
        // A failed read is cached as well, so for the next 250 ms status() returns null without
        // asking the device.
        cachedOk_ = channel_.getFeature(0xF2, cached_);
        cachedAt_ = now;
    }
    return cachedOk_ ? &cached_ : nullptr;
}

bool ModeSwitches::set(std::initializer_list<UCHAR> bytes) {
    return channel_.setFeature(std::span<const UCHAR>(bytes.begin(), bytes.size()));
}

std::optional<bool> ModeSwitches::ReadVirtualButtons() {
    const std::vector<UCHAR>* report = status();
    // On 0x0407 the state is byte 22 with bit 1 inverted (clear means on). On the others it is bit
    // 0 of byte 19 (set means on).
    const size_t at = productId_ == 0x0407 ? 22 : 19;
    if (report == nullptr || report->size() <= at) return std::nullopt;
    const UCHAR value = (*report)[at];
    if ((value & kUnknownBits) == kUnknownBits) return std::nullopt;
    return productId_ == 0x0407 ? (value & 0x02) == 0 : (value & 0x01) != 0;
}

bool ModeSwitches::SendVirtualButtons(bool enable) {
    const bool quadrant = productId_ == 0x0407;
    const UCHAR command = quadrant ? 0x0C : 0x0D;
    const UCHAR value = quadrant ? UCHAR(enable ? 0 : 1) : UCHAR(enable ? 1 : 0);
    // Each try is a send, two 100 ms pauses and a read-back. A refused send returns false at once.
    // An unknown or mismatched read-back only uses up a try.
    for (int attempt = 0; attempt < kVirtualButtonTries; ++attempt) {
        if (!set({0xF2, 0x4F, 0x04, command, value})) return false;
        Sleep(kVirtualButtonPauseMs);
        Sleep(kVirtualButtonPauseMs);
        if (ReadVirtualButtons() == enable) return true;
    }
    return false;
}

bool ModeSwitches::SendHandedness(bool leftHanded) {
    const bool sent = set({0xF2, 0x4F, 0x04, 0x0E, UCHAR(leftHanded ? 1 : 0)});
    Sleep(kSendPauseMs);
    return sent;
}

bool ModeSwitches::SendThrottleMode(int mode) {
    // Mode 1 sends 0xFF and any other value sends 0x00. ReadThrottleMode likewise reports 2 for
    // any byte but 0xFF.
    const bool sent = set({0xF2, 0x4F, 0x04, 0x05, 0x24, 0x01, UCHAR(mode == 1 ? 0xFF : 0x00)});
    Sleep(kSendPauseMs);
    invalidate();
    return sent;
}

std::optional<int> ModeSwitches::ReadThrottleMode() {
    const std::vector<UCHAR>* report = status();
    if (report == nullptr || report->size() <= 61) return std::nullopt;
    return (*report)[61] != 0xFF ? 2 : 1;
}

bool ModeSwitches::SendAxisMode(DWORD mode) {
    // On 0xB68D the command goes through feature 0xF2, with no pause, and any nonzero mode sends
    // 1.
    if (productId_ == 0xB68D) return set({0xF2, 0x4F, 0x04, 0x02, UCHAR(mode == 0 ? 0 : 1)});
    const bool sent = set({0xF1, 0x01, 0x00, axis_mode::valueForMode(long(mode))});
    Sleep(kSendPauseMs);
    return sent;
}

std::optional<bool> ModeSwitches::ReadDeadZone() {
    // A refused query gives nothing, not "off", so the caller can tell an unknown state from a
    // disabled one.
    if (!set({0xF1, 0x04, 0x72})) return std::nullopt;
    std::vector<UCHAR> report;
    if (!channel_.getFeature(0xF1, report) || report.size() < 8) return std::nullopt;
    return report[6] == 0x00 && report[7] == 0x70;
}

bool ModeSwitches::SendDeadZone(bool enable) {
    const UCHAR a = enable ? 0x00 : 0xFF;
    const UCHAR b = enable ? 0x70 : 0xFF;
    for (int attempt = 0; attempt < kDeadZoneTries; ++attempt) {
        if (!set({0xF1, 0x03, 0x72, 0x02, a, b})) return false;
        if (!set({0xF1, 0x04, 0x72})) return false;
        std::vector<UCHAR> report;
        // The read-back must show exactly the bytes just written. A short report, or a failed
        // read, counts as a failed try and the write is repeated.
        if (channel_.getFeature(0xF1, report) && report.size() >= 8 && report[6] == a && report[7] == b) return true;
    }
    return false;
}

std::optional<bool> ModeSwitches::ReadLeftHanded() {
    std::vector<UCHAR> report;
    if (!channel_.getFeature(0xF1, report) || report.size() < 2) return std::nullopt;
    // Any value but 1, including 0, reads as left-handed.
    return report[1] != 1;
}
