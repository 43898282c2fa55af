/*
 * Starts from 4096 bytes of 0xFF, writes four marker bytes, then appends the entries in tag order
 * through the lambda, each one at the next word boundary. The padding stays 0xFF because the
 * buffer started that way.
 */
#include "devices/module_store_image.h"

#include "devices/module_loader_update.h"
#include "devices/module_serial_flash.h"

namespace devices {

std::vector<UCHAR> FactoryModuleStore(ULONG firmwareVersion) {
    std::vector<UCHAR> store(ModuleSerialFlash::kStoreBytes, 0xFF);
    store[0] = 0x4E;
    store[1] = 0x56;
    store[2] = 0x44;
    store[3] = 0x53;
    size_t at = 4;
    auto entry = [&](UCHAR tag, const std::vector<UCHAR>& data) {
        store[at] = tag;
        store[at + 1] = 1;
        store[at + 2] = UCHAR(data.size());
        store[at + 3] = UCHAR(data.size() >> 8);
        for (size_t i = 0; i < data.size(); ++i) store[at + 4 + i] = data[i];
        at += 4 + (data.size() + 3) / 4 * 4;
    };
    entry(1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    // Tags 2 to 5 each hold tag bytes of tag * 16 (tag 3 holds 0x30 0x30 0x30). Tags 11 to 19 each
    // hold tag % 6 + 1 copies of the tag (tag 11 holds six, tag 12 holds one).
    for (UCHAR tag = 2; tag <= 5; ++tag) entry(tag, std::vector<UCHAR>(tag, UCHAR(tag * 16)));
    for (UCHAR tag = 11; tag <= 19; ++tag) entry(tag, std::vector<UCHAR>(tag % 6 + 1, tag));
    // The version is stored little-endian, so StoreEntry returns its four bytes low byte first.
    entry(kFirmwareVersionTag, {UCHAR(firmwareVersion), UCHAR(firmwareVersion >> 8), UCHAR(firmwareVersion >> 16),
                                UCHAR(firmwareVersion >> 24)});
    return store;
}

}  // namespace devices
