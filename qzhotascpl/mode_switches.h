// The mode switches the page sends to its controller as feature reports,
// with their confirmations and pauses (on the machine's clock), and the
// status reads they are checked against. A status read (feature 0xF2 unless
// said) is cached for 250 ms; a report too short for the byte it reads
// counts as a failed read.
#pragma once

#include <optional>
#include <vector>

#include "platform/win32/types.h"
#include "qzhotascpl/hid_channel.h"

class ModeSwitches {
public:
    static constexpr DWORD kStatusCacheMs = 250;
    static constexpr int kVirtualButtonTries = 6;
    static constexpr DWORD kVirtualButtonPauseMs = 100;
    static constexpr int kDeadZoneTries = 4;
    static constexpr DWORD kSendPauseMs = 20;

    explicit ModeSwitches(HidChannel& channel, USHORT productId) : channel_(channel), productId_(productId) {}

    // Virtual buttons of 0x0407 (F2 4F 04 0C, 1 - state; status byte 22) and
    // of 0x0412/0x0413 (F2 4F 04 0D, state; status byte 19). True when the
    // device confirmed the state within its tries.
    bool SendVirtualButtons(bool enable);
    // The device's virtual-button state; nothing when unknown.
    std::optional<bool> ReadVirtualButtons();
    // Handedness of 0x0416: F2 4F 04 0E, 1 for left; then a 20 ms pause.
    bool SendHandedness(bool leftHanded);
    // Throttle mode of 0x0405: F2 4F 04 05 24 01, 0xFF for mode 1 and 0x00
    // for mode 2; then a 20 ms pause.
    bool SendThrottleMode(int mode);
    // 1 or 2; nothing when unknown (status byte 61 not 0xFF: mode 2).
    std::optional<int> ReadThrottleMode();
    // The axis mode (0 or 1): F2 4F 04 02 mode on 0xB68D, else
    // F1 01 00 <the shared axis-mode byte> and a 20 ms pause.
    bool SendAxisMode(DWORD mode);
    // The centre dead zone: F1 03 72 02 00 70 (on) or FF FF (off), read back
    // after each write; up to four tries. True when it read back as written.
    bool SendDeadZone(bool enable);
    // F1 04 72, then feature 0xF1: on when bytes 6 and 7 are 00 70.
    std::optional<bool> ReadDeadZone();
    // 0xB10A: left-handed when byte 1 of feature 0xF1 is not 1.
    std::optional<bool> ReadLeftHanded();

    // Forgets the cached status (the next read asks the device).
    void invalidate() { cachedAt_.reset(); }

private:
    // Feature 0xF2 at most every 250 ms; null when the read failed.
    const std::vector<UCHAR>* status();
    bool set(std::initializer_list<UCHAR> bytes);

    HidChannel& channel_;
    USHORT productId_;
    std::vector<UCHAR> cached_;
    std::optional<DWORD> cachedAt_;
    bool cachedOk_ = false;
};
