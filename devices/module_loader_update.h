// The display module loader's firmware-update commands, beside its store
// commands (display_module.h): the loader is configured (0x35 the flash
// clock word, 0x3A the serial flash's eight opcodes, 0x4B a session key,
// 0x4C and 0x4D two configuration words), told the image (0x3C its length,
// 0x3E its CRC-16, 0x40 where it starts), then the image is programmed
// with the store commands (0x39, 0x3B, 0x42, 0x45). 0x47 checks the image
// in flash against the CRC it was given (refused, answer 0x00, when it
// differs) and 0x4A starts it.
//
// The loader erases only what it is told to (0x42), unless eraseImageTail
// is set: then 0x40 also erases, by itself, the sectors from 0x10000 to
// the image's end (the image's start plus 0x3C's length), which the
// driver's own erase of 15 sectors from 0x1000 never reaches.
//
// Not thread-safe: the module that owns it is locked by its device.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "devices/module_serial_flash.h"

namespace devices {

namespace module_command {
inline constexpr UCHAR kFlashClock = 0x35;
inline constexpr UCHAR kFlashOpcodes = 0x3A;
inline constexpr UCHAR kImageLength = 0x3C;
inline constexpr UCHAR kImageCrc = 0x3E;
inline constexpr UCHAR kImageStart = 0x40;
inline constexpr UCHAR kVerifyImage = 0x47;
inline constexpr UCHAR kStartImage = 0x4A;
inline constexpr UCHAR kSessionKey = 0x4B;
inline constexpr UCHAR kConfigWordA = 0x4C;
inline constexpr UCHAR kConfigWordB = 0x4D;
}  // namespace module_command

// The store's tag that holds the module's firmware version (4 bytes).
inline constexpr UCHAR kFirmwareVersionTag = 100;

struct ModuleLoaderUpdateOptions {
    bool eraseImageTail = false;
};

// What the loader holds of the update, as the last commands set it.
struct ModuleLoaderUpdateState {
    std::optional<ULONG> flashClock;
    std::optional<std::array<UCHAR, 8>> flashOpcodes;
    std::optional<ULONG> sessionKey;
    std::optional<ULONG> configWordA;
    std::optional<ULONG> configWordB;
    std::optional<ULONG> imageLength;
    std::optional<USHORT> imageCrc;
    std::optional<ULONG> imageStart;
    ULONG verifications = 0;  // 0x47 that found the image good
    ULONG refusedVerifications = 0;
    ULONG starts = 0;              // 0x4A
    ULONG sectorsErasedByItself = 0;
};

class ModuleLoaderUpdate {
public:
    // The loader's own erase never starts below this address.
    static constexpr ULONG kOwnEraseFrom = 0x10000;

    explicit ModuleLoaderUpdate(ModuleLoaderUpdateOptions options = {}) : options_(options) {}

    static bool Handles(UCHAR command);
    // The answer to one of the commands Handles() takes.
    std::vector<UCHAR> carryOut(UCHAR command, std::span<const UCHAR> payload, ModuleSerialFlash& flash);

    const ModuleLoaderUpdateState& state() const { return state_; }

private:
    ModuleLoaderUpdateOptions options_;
    ModuleLoaderUpdateState state_;
};

// The data of the first entry of `tag` in a store image (entries from
// offset 4: tag, kind, 16-bit length, data padded to 4 bytes; a header of
// four 0xFF ends them); none when it is absent.
std::optional<std::vector<UCHAR>> StoreEntry(std::span<const UCHAR> store, UCHAR tag);

}  // namespace devices
