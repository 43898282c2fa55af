/*
 * Turns the lab's product descriptions into emulated bootloader chips. Byte builders encode
 * identity records and the two emulated-EEPROM page formats; OptionsFor sizes the chip, and
 * WriteProduct then writes option bytes, records, version tail and serial page through the chip's
 * memory backdoor. WriteProduct takes region bases from chip.options(), so the chip must be built
 * from OptionsFor of the same product, as MakeProductChip does. The product table is built once
 * and lookups hand out pointers into it that stay valid for the program's life.
 */
#include "devices/dfuse_products.h"

#include <algorithm>

namespace devices {

// Each record becomes four little-endian words, 8 bytes: {0x0405, 0x3A9C, 0x0000} gives 05 04 9C
// 3A 00 00 FF FF. An empty list gives an empty vector.
std::vector<UCHAR> IdentityRecordBytes(const std::vector<DfuSeIdentityRecord>& records) {
    std::vector<UCHAR> bytes;
    for (const DfuSeIdentityRecord& record : records) {
        for (USHORT word : {record.productId, record.vendorId, record.revision, USHORT{0xFFFF}}) {
            bytes.push_back(UCHAR(word));
            bytes.push_back(UCHAR(word >> 8));
        }
    }
    return bytes;
}

std::vector<UCHAR> EepromPageVersion2(size_t pageSize, const std::vector<EepromRecordV2>& records) {
    std::vector<UCHAR> page(pageSize, 0xFF);
    size_t offset = 0;
    for (const EepromRecordV2& record : records) {
        // A record that does not fit whole ends the page; with pageSize 20 the first two records
        // fit and the third would need bytes 16 to 23, so it and any later ones are dropped.
        if (offset + 8 > pageSize) break;
        // The base ID goes high byte first, so 0x0102 is stored as 01 02.
        page[offset] = UCHAR(record.baseId >> 8);
        page[offset + 1] = UCHAR(record.baseId);
        // values is a fixed six-byte array, so this fills exactly offset + 2 to offset + 7.
        std::copy(record.values.begin(), record.values.end(), page.begin() + offset + 2);
        offset += 8;
    }
    return page;
}

std::vector<UCHAR> EepromPageFormat1(size_t pageSize, const std::vector<std::pair<UCHAR, UCHAR>>& pairs) {
    std::vector<UCHAR> page(pageSize, 0xFF);
    size_t offset = 0;
    for (const auto& [key, value] : pairs) {
        // Later pairs are dropped once the page is full; an odd pageSize leaves its last byte
        // 0xFF.
        if (offset + 2 > pageSize) break;
        page[offset++] = key;
        page[offset++] = value;
    }
    return page;
}

std::vector<UCHAR> SerialPageVersion2(size_t pageSize, ULONG firstId, ULONG64 serial, UCHAR idByte) {
    // IDs f − 1 to f + 7 in two records: the ID byte and the serial's first
    // five bytes, then the last three.
    const USHORT base = USHORT(firstId == 0 ? 0 : firstId - 1);
    // Example with firstId 3: base 2, nine values (ID byte, then eight serial bytes), giving
    // records at base 2 and base 8, the second ending in three 0xFF. With firstId 0 there is no ID
    // byte: records at base 0 and 6, the second holding two serial bytes.
    std::vector<UCHAR> ids;  // the values of IDs base, base + 1, ...
    if (firstId != 0) ids.push_back(idByte);
    // Lowest byte first: serial 0x1122334455 gives 55 44 33 22 11 00 00 00.
    for (int j = 0; j < 8; ++j) ids.push_back(UCHAR(serial >> (8 * j)));
    std::vector<EepromRecordV2> records;
    for (size_t at = 0; at < ids.size(); at += 6) {
        // Each record starts six IDs after the previous one; the sum is truncated to 16 bits.
        EepromRecordV2 record{USHORT(base + at), {}};
        record.values.fill(0xFF);
        for (size_t i = 0; i < 6 && at + i < ids.size(); ++i) record.values[i] = ids[at + i];
        records.push_back(record);
    }
    return EepromPageVersion2(pageSize, records);
}

std::vector<UCHAR> SerialPageFormat1(size_t pageSize, UCHAR firstKey, ULONG64 serial, UCHAR idByte) {
    // Key f − 1 would be the fill byte for f = 0, which ends the page.
    std::vector<std::pair<UCHAR, UCHAR>> pairs;
    if (firstKey != 0) pairs.emplace_back(UCHAR(firstKey - 1), idByte);
    // Keys wrap at 256 through the UCHAR cast: firstKey 250 gives keys 250 to 255, then 0 and 1.
    for (int j = 0; j < 8; ++j) pairs.emplace_back(UCHAR(firstKey + j), UCHAR(serial >> (8 * j)));
    return EepromPageFormat1(pageSize, pairs);
}

// Only the flash region, the flash segment string, the page size, the OTP string and the serial
// string differ from the defaults.
DfuSeBootloaderOptions OptionsFor(const DfuSeProduct& product) {
    DfuSeBootloaderOptions options;
    options.flash = {0x08000000, product.flashBytes};
    options.segmentStrings[0] =
        product.flashBytes == 128 * 2048
            ? std::u16string(u"@Internal Flash  /0x08000000/128*0002Kg")
            : u"@Internal Flash  /0x08000000/" + [&] {
                  // The page count is flashBytes / 2048, truncated: 256 * 2048 gives "256". Digits
                  // are ASCII, so widening each char gives the right UTF-16 text.
                  std::string pages = std::to_string(product.flashBytes / 2048);
                  return std::u16string(pages.begin(), pages.end());
              }() + u"*0002Kg";
    options.flashPageBytes = 2048;
    // A chip identified by its option bytes has no one-time-programmable
    // segment (its alternate setting names no address).
    if (product.optionUserBytes) options.segmentStrings[2] = u"@OTP Memory";
    options.serialString = product.serialString;
    return options;
}

void WriteProduct(DfuSeBootloaderDevice& chip, const DfuSeProduct& product) {
    const DfuSeBootloaderOptions& options = chip.options();
    if (product.optionUserBytes) {
        // Read, modify, write, so the other twelve option bytes keep their values. Bytes 5 and 7
        // hold the complements of 4 and 6: selector 0x01 puts 0xFE in byte 5.
        std::vector<UCHAR> bytes = chip.readMemory(options.optionBytes.base, 16);
        bytes[4] = product.optionUserBytes->first;
        bytes[5] = UCHAR(~product.optionUserBytes->first);
        bytes[6] = product.optionUserBytes->second;
        bytes[7] = UCHAR(~product.optionUserBytes->second);
        chip.writeMemory(options.optionBytes.base, bytes);
    }
    if (!product.identityRecords.empty()) {
        chip.writeMemory(options.oneTimeProgrammable.base, IdentityRecordBytes(product.identityRecords));
    }
    // The eight tail bytes end at versionEnd - 1: versionEnd 0x08008000 writes them at 0x08007FF8
    // to 0x08007FFF.
    if (product.versionEnd != 0) chip.writeMemory(product.versionEnd - 8, product.versionTail);
    if (product.eepromPage != 0) chip.writeMemory(product.eepromPage, product.eepromBytes);
}

std::shared_ptr<DfuSeBootloaderDevice> MakeProductChip(const DfuSeProduct& product) {
    auto chip = std::make_shared<DfuSeBootloaderDevice>(OptionsFor(product));
    WriteProduct(*chip, product);
    return chip;
}

namespace {

std::vector<DfuSeProduct> makeProducts() {
    std::vector<DfuSeProduct> products;
    // Racing wheel 1 (option-byte selector 1): version word 0x0123 (one
    // word, high byte first) at the end of block 0x08007800.
    DfuSeProduct wheel;
    wheel.name = "racing-wheel-1";
    wheel.optionUserBytes = std::make_pair(UCHAR{0x01}, UCHAR{0x00});
    // 0x08007800 + 2048 = 0x08008000, so the tail fills the last 8 bytes of that 2 KB page.
    wheel.versionEnd = 0x08007800 + 2048;
    wheel.versionTail = {0, 0, 0, 0, 0, 0, 0x01, 0x23};
    products.push_back(wheel);

    // Pedal set 1 (selector 3).
    DfuSeProduct pedals;
    pedals.name = "pedal-set-1";
    pedals.optionUserBytes = std::make_pair(UCHAR{0x03}, UCHAR{0x00});
    pedals.versionEnd = 0x0800F000 + 2048;
    pedals.versionTail = {0, 0, 0, 0, 0, 0, 0x02, 0x05};
    products.push_back(pedals);

    // Sidestick 1 (0x0405): one word at B(4), B(3); serial at f = 3 in the
    // page at 0x0801F800; answers the bulk driver.
    DfuSeProduct sidestick;
    sidestick.name = "sidestick-1";
    sidestick.identityRecords = {{0x0405, 0x3A9C, 0x0000}};
    sidestick.versionEnd = 0x08017000 + 2048;
    sidestick.versionTail = {0, 0, 0, 0, 0x07, 0x01, 0, 0};
    sidestick.eepromPage = 0x0801F800;
    sidestick.eepromBytes = SerialPageVersion2(2048, 3, 0x0000001122334455ull, 0x42);
    products.push_back(sidestick);

    // Throttle quadrant 1 (0x0407), the record superseding an older one.
    DfuSeProduct throttle;
    throttle.name = "throttle-quadrant-1";
    // Lookups use the last record, so 0x0407 identifies this product; its vendor 0xFFFF is
    // replaced by MakeChipForApplication.
    throttle.identityRecords = {{0x0405, 0x3A9C, 0x0000}, {0x0407, 0xFFFF, 0x0001}};
    throttle.versionEnd = 0x0801F000 + 2048;
    throttle.versionTail = {0x10, 0x02, 0, 0, 0x00, 0x00, 0, 0};
    throttle.eepromPage = 0x0801F800;
    throttle.eepromBytes = SerialPageVersion2(2048, 3, 0x00000000A1B2C3D4ull, 0x07);
    products.push_back(throttle);

    // Yoke 1 (0x0409): a 16 KB page at 0x0800C000, version in block 63.
    DfuSeProduct yoke;
    yoke.name = "yoke-1";
    yoke.identityRecords = {{0x0409, 0x3A9C, 0x0000}};
    // 0x08020000 + 64 * 2048 = 0x08040000, the end of the default 256 KB flash.
    yoke.versionEnd = 0x08020000 + 64 * 2048;
    yoke.versionTail = {0, 0, 0, 0, 0x04, 0x03, 0, 0};
    yoke.eepromPage = 0x0800C000;
    yoke.eepromBytes = SerialPageVersion2(16384, 1, 0x0102030405060708ull, 0x11);
    products.push_back(yoke);

    // Racing wheel 3 (0xB69A): two words making a 32-bit version.
    DfuSeProduct wheel3;
    wheel3.name = "racing-wheel-3";
    wheel3.identityRecords = {{0xB69A, 0x3A9C, 0x0000}};
    wheel3.versionEnd = 0x0803F000 + 2048;
    wheel3.versionTail = {0x02, 0x01, 0, 0, 0x03, 0x00, 0, 0};
    wheel3.eepromPage = 0x0803F800;
    wheel3.eepromBytes = SerialPageVersion2(2048, 1, 0x00000000CAFEF00Dull, 0x21);
    products.push_back(wheel3);

    // Wheel rim 3 (0xB6FF revision 0x2001).
    DfuSeProduct rim;
    rim.name = "wheel-rim-3";
    rim.identityRecords = {{0xB6FF, 0x3A9C, 0x2001}};
    rim.versionEnd = 0x0803F000 + 2048;
    rim.versionTail = {0, 0, 0, 0, 0x05, 0x02, 0, 0};
    rim.eepromPage = 0x0803F800;
    rim.eepromBytes = SerialPageVersion2(2048, 1, 0x0000000000B6FF01ull, 0x31);
    products.push_back(rim);

    // Gamepad 1 (0xD00E), firmware 0x0301: the older format-1 page.
    DfuSeProduct gamepad;
    gamepad.name = "gamepad-1";
    gamepad.identityRecords = {{0xD00E, 0x3A9C, 0x0000}};
    gamepad.versionEnd = 0x0801F800 + 2048;
    gamepad.versionTail = {0, 0, 0, 0, 0, 0, 0x03, 0x01};
    gamepad.eepromPage = 0x0803F800;
    // firstKey 0 writes no ID-byte pair, only keys 0 to 7.
    gamepad.eepromBytes = SerialPageFormat1(2048, 0, 0x1122334455667788ull, 0);
    products.push_back(gamepad);

    // Audio controller 1 (0xB121, vendor not written): the parent company's
    // extra interface, no version location.
    DfuSeProduct audio;
    audio.name = "audio-controller-1";
    // No version or EEPROM page, so WriteProduct writes only the records.
    audio.identityRecords = {{0xB121, 0x0000, 0x0000}};
    products.push_back(audio);

    // A chip whose records name no product.
    DfuSeProduct unknown;
    unknown.name = "unidentified";
    unknown.identityRecords = {{0x7777, 0x3A9C, 0x0001}};
    products.push_back(unknown);
    return products;
}

}  // namespace

const DfuSeProduct* FindDfuSeProductForApplication(USHORT productId, USHORT revision) {
    for (const DfuSeProduct& product : DfuSeProducts()) {
        // The first product in table order wins; revision only narrows the match for 0xB6FF, and
        // products without identity records never match.
        if (!product.identityRecords.empty() && product.identityRecords.back().productId == productId &&
            (productId != 0xB6FF || product.identityRecords.back().revision == revision)) {
            return &product;
        }
    }
    return nullptr;
}

std::shared_ptr<DfuSeBootloaderDevice> MakeChipForApplication(USHORT vendorId, USHORT productId, USHORT revision) {
    if (const DfuSeProduct* product = FindDfuSeProductForApplication(productId, revision)) {
        // The copy keeps the shared table unchanged while the caller's vendor replaces the last
        // record's.
        DfuSeProduct chosen = *product;
        chosen.identityRecords.back().vendorId = vendorId;
        return MakeProductChip(chosen);
    }
    DfuSeProduct bare;
    bare.name = "application";
    // The bare chip gets one record naming the application and no version or EEPROM page.
    bare.identityRecords = {{productId, vendorId, revision}};
    return MakeProductChip(bare);
}

const std::vector<DfuSeProduct>& DfuSeProducts() {
    // Built on the first call; later calls return the same vector, so returned pointers stay
    // valid.
    static const std::vector<DfuSeProduct> products = makeProducts();
    return products;
}

const DfuSeProduct* FindDfuSeProduct(std::string_view name) {
    const auto& products = DfuSeProducts();
    // Gives the first product with an exactly equal name, or null when none has it.
    auto it = std::find_if(products.begin(), products.end(), [&](const DfuSeProduct& p) { return p.name == name; });
    return it == products.end() ? nullptr : &*it;
}

}  // namespace devices
