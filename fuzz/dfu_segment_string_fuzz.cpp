// The DFU driver's reading of a segment string ("@Internal Flash
// /0x08000000/128*0002Kg"): the units as a device sends them, of any
// length, NUL-terminated or not.
#include <cstdint>
#include <cstring>
#include <vector>

#include "PelDFUDevice_VST/dfuse/segments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly as many units as the input holds, so that a read past them is
    // a heap overflow the address sanitizer sees.
    std::vector<WCHAR> units(size / sizeof(WCHAR));
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(WCHAR));
    (void)peldfu::ParseSegmentAddress(units.data(), ULONG(units.size()));
    return 0;
}
