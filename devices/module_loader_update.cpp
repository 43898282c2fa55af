/*
 * Plays the loader's update commands against a ModuleSerialFlash. carryOut stores each
 * configuration or image word in the state as it arrives and answers with acknowledge and done. It
 * erases and verifies against the flash, and counts verifications and starts so a test can check
 * what the driver sent. The image length must arrive before the start address for the optional
 * self-erase to run, and verification needs length, CRC and start all set. StoreEntry reads
 * entries back out of a store image.
 */
#include "devices/module_loader_update.h"

#include <algorithm>

#include "devices/display_module.h"

namespace devices {

namespace {

// The word is little-endian from up to four bytes, and a shorter payload leaves the upper bytes
// zero, so 0x00 0x10 gives 0x1000.
ULONG wordOf(std::span<const UCHAR> bytes) {
    ULONG value = 0;
    for (size_t i = 0; i < 4 && i < bytes.size(); ++i) value |= ULONG(bytes[i]) << (8 * i);
    return value;
}

}  // namespace

bool ModuleLoaderUpdate::Handles(UCHAR command) {
    using namespace module_command;
    switch (command) {
        case kFlashClock:
        case kFlashOpcodes:
        case kImageLength:
        case kImageCrc:
        case kImageStart:
        case kVerifyImage:
        case kStartImage:
        case kSessionKey:
        case kConfigWordA:
        case kConfigWordB:
            return true;
        default:
            return false;
    }
}

std::vector<UCHAR> ModuleLoaderUpdate::carryOut(UCHAR command, std::span<const UCHAR> payload,
                                                ModuleSerialFlash& flash) {
    using namespace module_command;
    const std::vector<UCHAR> ackDone{kModuleAck, kModuleDone};
    switch (command) {
        case kFlashClock:
            state_.flashClock = wordOf(payload);
            return ackDone;
        case kFlashOpcodes: {
            std::array<UCHAR, 8> opcodes{};
            // A payload of fewer than eight bytes leaves the remaining opcodes zero, and bytes
            // past the eighth are ignored.
            std::copy_n(payload.begin(), std::min<size_t>(payload.size(), 8), opcodes.begin());
            state_.flashOpcodes = opcodes;
            return ackDone;
        }
        case kSessionKey:
            state_.sessionKey = wordOf(payload);
            return ackDone;
        case kConfigWordA:
            state_.configWordA = wordOf(payload);
            return ackDone;
        case kConfigWordB:
            state_.configWordB = wordOf(payload);
            return ackDone;
        case kImageLength:
            state_.imageLength = wordOf(payload);
            return ackDone;
        case kImageCrc:
            // Only the low 16 bits of the payload word are kept.
            state_.imageCrc = USHORT(wordOf(payload));
            return ackDone;
        case kImageStart: {
            const ULONG start = wordOf(payload);
            state_.imageStart = start;
            if (options_.eraseImageTail && state_.imageLength) {
                const ULONG64 end = ULONG64(start) + *state_.imageLength;
                // The erase starts at kOwnEraseFrom whatever the start address is. Start 0x1000
                // with length 0x20000 ends at 0x21000 and erases the 17 sectors from 0x10000 to
                // 0x20000. An image ending at or below 0x10000 erases nothing.
                for (ULONG64 sector = kOwnEraseFrom; sector < end; sector += ModuleSerialFlash::kSectorBytes) {
                    flash.eraseSector(ULONG(sector));
                    ++state_.sectorsErasedByItself;
                }
            }
            return ackDone;
        }
        case kVerifyImage: {
            // An optional tests true when it holds a value, so a CRC of 0 that was given still
            // counts.
            bool good = state_.imageLength && state_.imageCrc && state_.imageStart;
            if (good) {
                const std::vector<UCHAR> image = flash.read(*state_.imageStart, *state_.imageLength);
                good = ModuleFrameCrc(image) == *state_.imageCrc;
            }
            if (!good) {
                ++state_.refusedVerifications;
                return {0x00};
            }
            ++state_.verifications;
            return ackDone;
        }
        case kStartImage:
            ++state_.starts;
            // Starts are counted without regard to any earlier verification, and the answer is the
            // acknowledge byte alone.
            return {kModuleAck};
        default:
            // Commands that Handles() accepts never reach this case; any other command gets an
            // empty answer.
            return {};
    }
}

std::optional<std::vector<UCHAR>> StoreEntry(std::span<const UCHAR> store, UCHAR tag) {
    size_t at = 4;
    while (at + 4 <= store.size()) {
        if (store[at] == 0xFF && store[at + 1] == 0xFF && store[at + 2] == 0xFF && store[at + 3] == 0xFF) break;
        // The length is little-endian in header bytes 2-3, and the data is padded to whole words.
        // A 6-byte entry therefore takes 4 + 8 bytes, and the next header starts 12 bytes on.
        const size_t length = size_t(store[at + 2]) | size_t(store[at + 3]) << 8;
        const size_t rounded = (length + 3) / 4 * 4;
        // An entry whose padded data would run past the image ends the search with no result.
        if (at + 4 + rounded > store.size()) break;
        if (store[at] == tag) return std::vector<UCHAR>(store.begin() + at + 4, store.begin() + at + 4 + length);
        if (rounded == 0) break;
        at += 4 + rounded;
    }
    return std::nullopt;
}

}  // namespace devices
