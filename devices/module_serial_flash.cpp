/*
 * Holds the flash as a byte vector that starts fully erased, with every access clipped at its
 * size. program can only clear bits, while load overwrites, so a preloaded image goes in with load
 * and later changes need eraseSector first.
 */
#include "devices/module_serial_flash.h"

#include <algorithm>

namespace devices {

ModuleSerialFlash::ModuleSerialFlash(ULONG bytes) : bytes_(bytes, 0xFF) {}

std::vector<UCHAR> ModuleSerialFlash::read(ULONG address, ULONG length) const {
    std::vector<UCHAR> out(length, 0xFF);
    // The 64-bit sum keeps address + i from wrapping near 4 GB.
    for (ULONG i = 0; i < length && ULONG64(address) + i < bytes_.size(); ++i) out[i] = bytes_[address + i];
    return out;
}

void ModuleSerialFlash::program(ULONG address, std::span<const UCHAR> data) {
    for (size_t i = 0; i < data.size() && ULONG64(address) + i < bytes_.size(); ++i) bytes_[address + i] &= data[i];
}

void ModuleSerialFlash::eraseSector(ULONG address) {
    // The address is rounded down to its sector start, so 0x1234 erases 0x1000 to 0x1FFF. A sector
    // wholly past the flash is neither erased nor counted.
    const ULONG64 first = ULONG64(address) / kSectorBytes * kSectorBytes;
    if (first >= bytes_.size()) return;
    const ULONG64 last = std::min<ULONG64>(first + kSectorBytes, bytes_.size());
    std::fill(bytes_.begin() + first, bytes_.begin() + last, UCHAR(0xFF));
    ++erases_;
}

void ModuleSerialFlash::load(ULONG address, std::span<const UCHAR> data) {
    for (size_t i = 0; i < data.size() && ULONG64(address) + i < bytes_.size(); ++i) bytes_[address + i] = data[i];
}

}  // namespace devices
