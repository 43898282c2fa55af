/*
 * Holds the products' capability tables as constexpr arrays, one per group of fields, and hands
 * each out as a read-only span. Each row pairs a ProductCodes set with the values those codes
 * share. Lookups go through RowFor, which returns the first row whose set contains a code, or
 * through DeviceCaps2RowFor for the table keyed by single codes. Compile-time checks hold the
 * tables together: nine tables must name each code from 1 to 31 exactly once, so a lookup in them
 * finds one row. Every module row with its service enabled must also pass the sector check against
 * the flash rows it shares codes with. The other four tables hold rows only for codes 2, 4, 23,
 * 24, 25 or 31.
 */
#include "kx7bulk/identity/capability_profiles.h"

#include <array>

#include "kx7bulk/module/module_update_rules.h"

namespace kx7bulk {
namespace {

// clang-format off

// Identification, serial number.
//                  codes                        vendorReq bulkBL bulkWr fwVerAddr serRead fill  space serAddr serLen serBytes
constexpr std::array kIdentification = {
    IdentificationRow{{1, 3, 5},                       0, 1, 1, 0x1012, 1, 0xFF, 1, 0x8003, 4, 4},
    IdentificationRow{{2},                             0, 1, 1, 0x1700, 1, 0x30, 1, 0x8003, 4, 4},
    IdentificationRow{{4},                             0, 1, 1, 0xA3FE, 1, 0xFF, 1, 0xA402, 4, 4},
    IdentificationRow{{6, 8, 12, 14, 16, 21},          1, 0, 0, 0,      1, 0xFF, 0, 0,      8, 4},
    IdentificationRow{{7, 19},                         1, 0, 0, 0,      0, 0xFF, 0, 0,      8, 4},
    IdentificationRow{{9, 22, 27, 28},                 0, 1, 1, 0x2012, 1, 0xFF, 1, 0x8003, 4, 4},
    IdentificationRow{{10},                            1, 0, 0, 0,      1, 0xFF, 0, 0,      4, 4},
    IdentificationRow{{11, 13, 15, 24, 25, 31},        1, 0, 0, 0,      0, 0xFF, 0, 0,      4, 4},
    IdentificationRow{{17, 20, 23, 26},                1, 0, 0, 0,      1, 0xFF, 0, 0,      6, 6},
    IdentificationRow{{18, 29, 30},                    1, 0, 0, 0,      0, 0xFF, 0, 0,      6, 6},
};

// Checksum.
//            codes                                         stored space address  length checkBlank blankByte blankMask
constexpr std::array kChecksum = {
    ChecksumRow{{1, 3, 5, 9, 22, 27, 28},                          1, 1, 0x8000,  3, 1, 0xFF, 0xFF0000},
    ChecksumRow{{2},                                               1, 1, 0x8000,  3, 0, 0,    0},
    ChecksumRow{{4},                                               1, 1, 0xA400,  3, 1, 0xFF, 0xFFFFFF},
    ChecksumRow{{6, 8, 12, 14, 16, 21},                            0, 2, 0x1FBFC, 4, 0, 0,    0},
    ChecksumRow{{7, 19},                                           0, 2, 0x7FFC,  4, 0, 0,    0},
    ChecksumRow{{10, 11, 13, 15, 17, 18, 20, 23, 24, 25, 26, 29, 30}, 0, 2, 0xFFFC, 4, 0, 0,    0},
    ChecksumRow{{31},                                              0, 2, 0,       0, 0, 0,    0},
};

// Flash (memory space 2) and update.
//         codes                       blAtStart updAlt fwUpd pad hdr maxXfer flashStart  appStart    flashEnd    align fill unit
constexpr std::array kFlash = {
    FlashRow{{1, 3, 5},                        0, 0, 1, 1, 4, 8,    0,          0x1000,     0x1FFF,     7,    0xFF, 1},
    FlashRow{{2},                              1, 0, 1, 1, 4, 0x20, 0,          0x14C0,     0x3FBF,     0x1F, 0xC0, 1},
    FlashRow{{4},                              0, 0, 1, 0, 4, 8,    0,          0x1400,     0xA3FF,     3,    0xFF, 2},
    FlashRow{{6, 8, 12, 14, 16, 21},           0, 1, 1, 0, 0, 0,    0,          0x2800,     0x1FBFF,    0,    0xFF, 1},
    FlashRow{{7, 19},                          0, 0, 1, 0, 0, 0,    0,          0x2000,     0x7FFF,     0,    0xFF, 1},
    FlashRow{{9, 22, 27, 28},                  0, 0, 1, 1, 4, 8,    0,          0x2000,     0x3FFF,     7,    0xFF, 1},
    FlashRow{{10, 11, 13, 15, 17, 20, 23, 26}, 0, 0, 1, 0, 0, 0,    0,          0x2000,     0xFFFF,     0,    0xFF, 1},
    FlashRow{{18, 29, 30},                     0, 0, 0, 0, 0, 0,    0,          0x1100,     0x1E000,    0,    0xFF, 1},
    FlashRow{{24, 25},                         0, 0, 1, 0, 0, 0,    0x14000000, 0x14000000, 0x140FFFFF, 0,    0xFF, 1},
    FlashRow{{31},                             0, 0, 1, 0, 0, 0,    0,          0,          0x3FFFFF,   0,    0xFF, 1},
};

// EEPROM (memory space 1).
//          codes                                                       updFlag space start   end     size   hdr maxXfer unit chunk
constexpr std::array kEeprom = {
    EepromRow{{1, 5},                                                         1, 1, 0x8000, 0x807F, 0x80,  4, 8,    1, 8},
    EepromRow{{2},                                                            1, 1, 0x8000, 0x801F, 0x20,  4, 0x20, 1, 0x20},
    EepromRow{{3},                                                            1, 1, 0x8000, 0x803F, 0x40,  4, 8,    1, 8},
    EepromRow{{4},                                                            1, 1, 0xA400, 0xA47F, 0x80,  4, 8,    2, 6},
    EepromRow{{6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 23, 24, 26}, 1, 1, 0,      0,      0,     0, 0,    0, 0},
    EepromRow{{9, 22, 27, 28},                                                1, 1, 0x8000, 0x80FF, 0x100, 4, 8,    1, 8},
    EepromRow{{18, 29, 30},                                                   1, 0, 0,      0,      0,     0, 0,    0, 0},
    EepromRow{{25, 31},                                                       0, 1, 0,      0,      0,     0, 0,    0, 0},
};

// Transport and optional services; the last column is resetBulkModeAtStart.
//             codes                                          answerLength     resetPipe tx longSer bt wide blPid extraMcu bulkMode resetBulk
constexpr std::array kTransport = {
    TransportRow{{1},                                          fixedLength(0xC),  0, 0, 0, 0, 0, 0x402,  0, 0, 0},
    TransportRow{{2},                                          fixedLength(0x24), 1, 0, 0, 0, 0, 0x404,  0, 0, 0},
    TransportRow{{3},                                          fixedLength(0xC),  0, 0, 0, 0, 0, 0xB364, 0, 0, 0},
    TransportRow{{4},                                          fixedLength(0xC),  0, 0, 0, 0, 0, 0,      0, 0, 0},
    TransportRow{{5, 9, 27},                                   fixedLength(0xC),  0, 0, 0, 0, 0, 0xB660, 0, 0, 0},
    TransportRow{{6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 19, 21}, kInMaxPacket,     0, 1, 0, 0, 0, 0,      0, 0, 0},
    TransportRow{{17},                                         kInMaxPacket,      0, 1, 1, 0, 0, 0,      0, 0, 0},
    TransportRow{{18, 29, 30},                                 kInMaxPacket,      0, 0, 1, 1, 0, 0,      0, 1, 1},
    TransportRow{{20},                                         kInMaxPacket,      0, 1, 1, 0, 0, 0xB68F, 0, 0, 0},
    TransportRow{{22, 28},                                     fixedLength(0xC),  0, 0, 0, 0, 0, 0xB695, 0, 0, 0},
    TransportRow{{23},                                         kInMaxPacket,      0, 1, 1, 0, 0, 0,      1, 1, 0},
    TransportRow{{24, 25, 31},                                 kInMaxPacket,      0, 1, 0, 0, 1, 0,      0, 0, 0},
    TransportRow{{26},                                         kInMaxPacket,      0, 1, 1, 0, 0, 0xB371, 0, 0, 0},
};

// Further values of code 4.
//              codes rdStride wrStride rdWord wrWord rdPad wrPad fwLE blPid rdAlign word732
constexpr std::array kWordStride = {
    WordStrideRow{{4}, 1, 1, 3, 3, 1, 1, 1, 1, 1, 3},
};

// Further values of code 2.
//          codes supported start   end     word636 hdr maxXfer align
constexpr std::array kSpace3 = {
    Space3Row{{2}, 1, 0x3FC0, 0x4000, 0x41, 4, 0x20, 0x3F},
};

// Extended record: regions, serial number, unlock and capture.
//                  codes                              vwo upPres upPages +12 upPage echo serBase minBl unlock capt id1 id2 id3 id4 id5
constexpr std::array kExtendedRegion = {
    ExtendedRegionRow{{1, 2, 3, 4, 5, 9, 22, 27, 28},     0, 0, 0, 0, 0,      0,     0,       0, 0, 0, 0, 0, 0, 0, 0},
    ExtendedRegionRow{{6, 8},                             1, 1, 1, 0, 0x400,  0x20,  0x1FC00, 8, 8, 1, 1, 2, 3, 4, 5},
    ExtendedRegionRow{{7, 19},                            1, 0, 0, 0, 0x400,  0x20,  0x1FC00, 8, 0, 1, 1, 2, 3, 4, 5},
    ExtendedRegionRow{{10, 11, 13, 15},                   1, 1, 1, 0, 0x400,  0x20,  4,       2, 0, 1, 1, 2, 3, 4, 5},
    ExtendedRegionRow{{12, 14, 16},                       1, 1, 1, 0, 0x400,  0x20,  0x1FC00, 1, 1, 1, 1, 2, 3, 4, 5},
    ExtendedRegionRow{{17, 23},                           1, 1, 1, 0, 0x400,  0x20,  0,       1, 0, 1, 1, 2, 3, 4, 5},
    ExtendedRegionRow{{18, 29, 30},                       1, 0, 1, 0, 0x400,  0x20,  0,       1, 0, 1, 1, 2, 3, 4, 5},
    ExtendedRegionRow{{20, 26},                           1, 1, 1, 0, 0x400,  0x20,  0,       0, 0, 1, 1, 2, 3, 4, 5},
    ExtendedRegionRow{{21},                               1, 1, 1, 0, 0x400,  0x20,  0x1FC00, 1, 8, 1, 1, 2, 3, 4, 5},
    ExtendedRegionRow{{24},                               1, 1, 0, 0, 0x1000, 0x100, 4,       2, 0, 1, 1, 2, 3, 4, 5},
    ExtendedRegionRow{{25},                               1, 1, 0, 0, 0x1000, 0x100, 4,       2, 0, 1, 0, 0, 6, 7, 8},
    ExtendedRegionRow{{31},                               1, 0, 0, 0, 0x1000, 0x20,  4,       2, 0, 1, 0, 0, 6, 7, 8},
};

// Extended record: the second family's protocol.
//                    codes                                         addrExt block  +68   blStream blReg  finish blReq fwReq noFinish len32 dfuRom blBcd +87 noEcho fs
constexpr std::array kExtendedProtocol = {
    ExtendedProtocolRow{{1, 2, 3, 4, 5, 9, 22, 27, 28},                0, 0,      0,     0, 0,      0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    ExtendedProtocolRow{{6, 8, 12, 14, 16, 21},                        1, 0x400,  0,     1, 0x27FC, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    ExtendedProtocolRow{{7, 10, 11, 13, 15, 17, 18, 19, 20, 26, 29, 30}, 0, 0x1000, 0,     0, 0,      1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    ExtendedProtocolRow{{23},                                          0, 0x1000, 0,     0, 0,      1, 1, 1, 1, 0, 0, 0, 0, 0, 0},
    ExtendedProtocolRow{{24},                                          0, 0x1000, 0,     0, 0,      1, 1, 0, 0, 1, 1, 0, 0, 0, 0},
    ExtendedProtocolRow{{25},                                          0, 0x1000, 0,     0, 0,      1, 1, 1, 0, 1, 0, 0, 0, 0, 0},
    ExtendedProtocolRow{{31},                                          0, 0x1000, 0x100, 0, 0,      1, 0, 1, 0, 1, 0, 1, 1, 1, 1},
};

// Extended record: memory access.
//                  codes                                        fwVerAddr64 timeout simIdx +120 serSim upExcl vAccess dword echoOffset +144
constexpr std::array kExtendedAccess = {
    ExtendedAccessRow{{1, 2, 3, 4, 5, 9, 22, 27, 28},               0,       0,    0, 0, 0, 0, 0, 0, 0,     0},
    ExtendedAccessRow{{6, 8, 12, 14, 16, 21},                       0x1FBF8, 0x23, 0, 0, 0, 0, 1, 2, 0x100, 0},
    ExtendedAccessRow{{7, 19},                                      0,       0x23, 0, 0, 0, 0, 1, 2, 0x100, 0},
    ExtendedAccessRow{{10, 11, 13, 15, 17, 18, 20, 23, 26, 29, 30}, 0,       0x23, 0, 0, 1, 1, 4, 4, 0x100, 0},
    ExtendedAccessRow{{24},                                         0x21F00, 0xF,  1, 0, 0, 0, 2, 2, 0x200, 0},
    ExtendedAccessRow{{25},                                         0,       0xF,  1, 0, 0, 0, 2, 2, 0x200, 0},
    ExtendedAccessRow{{31},                                         0,       0xFA, 1, 0, 0, 0, 4, 4, 0x200, 0x3FF},
};

// The processor entries of code 23.
//            code index present upPres upExcl upPages upPage block  appStart flashEnd blValid fwValid echoOffset timeout echo
constexpr std::array kMcuEntries = {
    McuEntryRow{23, 0, 1, 1, 1, 1, 0x400, 0x1000, 0x2000, 0xFFFF, 1, 1, 0x100, 0x23, 0x20},
    McuEntryRow{23, 1, 1, 0, 1, 0, 0,     0x400,  0,      0x3FFF, 1, 1, 0x100, 0x23, 0x20},
};

// Module record.
//        codes                                      enabled +8 +12 +16   +20  +24   +28 revision                      +36     +40     +44    +48    +52   checkUart inject +68  +72
constexpr std::array kModule = {
    ModuleRow{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20, 21, 22, 23, 24, 25, 26, 27, 28, 31},
                                                      0, 0, 0, 0,    0,   0,    0, ModuleRevision::None,          0,      0,      0,     0,     0,    0, 0, 0,      0},
    ModuleRow{{18, 29, 30},                           1, 0, 0, 0x19, 0xA, 0x40, 0, ModuleRevision::FromBcdDevice, 0x1000, 0x1000, 0x100, 0x100, 0xFF, 1, 0, 0x1000, 4},
    ModuleRow{{19},                                   0, 0, 0, 0,    0,   0,    0, ModuleRevision::FromBcdDevice, 0,      0,      0,     0,     0,    0, 0, 0,      0},
};

// DEVICE_CAPS2.
//               code 1772 1778 appProductId 3101 3126 3231 3296
constexpr std::array kDeviceCaps2 = {
    DeviceCaps2Row{24, 1, 1, 0,      0xFF, 1, 1, 0x100},
    DeviceCaps2Row{25, 1, 0, 0xD011, 0xFF, 0, 1, 0x100},
    DeviceCaps2Row{31, 1, 1, 0x1002, 0xFF, 0, 0, 1},
};

// clang-format on

// Every code 1 to 31 in exactly one row.
constexpr ULONG kAllCodes = 0xFFFFFFFEu;
// Walks the rows in order, building the union of their code masks. Because it is constexpr, it
// runs inside the static_asserts below, so a table edit that drops or repeats a code stops the
// build instead of silently changing which row RowFor finds at run time.
template <typename Table>
constexpr bool coversEveryCodeOnce(const Table& table) {
    // Gathers one bit for each code that an earlier row has already claimed.
    ULONG seen = 0;
    for (const auto& row : table) {
        // A row overlapping earlier rows fails at once: rows {1, 3, 5} then {3} leave seen at 0x2A
        // after the first, and the second's mask 0x8 shares bit 3.
        if ((seen & row.codes.mask()) != 0) return false;
        seen |= row.codes.mask();
    }
    // kAllCodes has bits 1 to 31 set and bit 0 clear, since ProductCodes gives code 0 no bit. A
    // code outside 1 to 31 written in a row adds no bit and is ignored, but a code from 1 to 31
    // missing from every row leaves its bit clear and fails here.
    return seen == kAllCodes;
}
// Only these nine tables must cover every code; kWordStride and kSpace3 hold a single code each,
// and kMcuEntries and kDeviceCaps2 key rows by one productCode with no codes set.
static_assert(coversEveryCodeOnce(kIdentification));
static_assert(coversEveryCodeOnce(kChecksum));
static_assert(coversEveryCodeOnce(kFlash));
static_assert(coversEveryCodeOnce(kEeprom));
static_assert(coversEveryCodeOnce(kTransport));
static_assert(coversEveryCodeOnce(kExtendedRegion));
static_assert(coversEveryCodeOnce(kExtendedProtocol));
static_assert(coversEveryCodeOnce(kExtendedAccess));
// The three module rows together span codes 1 to 31, so every code has a module row even where the
// service is disabled.
static_assert(coversEveryCodeOnce(kModule));

// The module update counts its sectors as (appStartAddress AND sectorSize)
// + sectorSize × i, which is the sector holding the application's start
// only for values like these: every module product's records must keep it so.
constexpr bool moduleSectorsAlignDown() {
    // Only module rows with moduleServiceEnabled set are checked; in the table as written that is
    // the row of codes 18, 29 and 30, while the row of code 19 is skipped.
    for (const ModuleRow& module : kModule) {
        if (module.moduleServiceEnabled == 0) continue;
        for (const FlashRow& flash : kFlash) {
            // A flash row pairs with a module row when the two code sets share any code, so a
            // flash row that splits a module row's codes is still checked against it.
            if ((flash.codes.mask() & module.codes.mask()) == 0) continue;
            // For codes 18, 29 and 30, appStartAddress is 0x1100 and sectorSize is 0x1000: 0x1100
            // AND 0x1000 gives 0x1000, which is also 0x1100 rounded down to a multiple of 0x1000.
            if (!module_update::ModuleSectorAddressAlignsDown(flash.appStartAddress, module.sectorSize)) return false;
        }
    }
    // Also reached when no module row is enabled, since then nothing is checked.
    return true;
}
// Stops the build when an edit gives an enabled module product a flash appStartAddress that
// module_update::ModuleSectorAddressAlignsDown rejects for its sectorSize.
static_assert(moduleSectorsAlignDown());

}  // namespace

// Each accessor returns a span over an array with static storage, so the pointers stay valid for
// the whole program and the rows keep the order written above, which is the order RowFor searches.
std::span<const IdentificationRow> identificationProfiles() { return kIdentification; }
std::span<const ChecksumRow> checksumProfiles() { return kChecksum; }
std::span<const FlashRow> flashProfiles() { return kFlash; }
std::span<const EepromRow> eepromProfiles() { return kEeprom; }
std::span<const TransportRow> transportProfiles() { return kTransport; }
// Only code 4 has a row here, and only code 2 in the space-3 table below; RowFor on these spans
// returns null for any other code.
std::span<const WordStrideRow> wordStrideProfiles() { return kWordStride; }
std::span<const Space3Row> space3Profiles() { return kSpace3; }
std::span<const ExtendedRegionRow> extendedRegionProfiles() { return kExtendedRegion; }
std::span<const ExtendedProtocolRow> extendedProtocolProfiles() { return kExtendedProtocol; }
std::span<const ExtendedAccessRow> extendedAccessProfiles() { return kExtendedAccess; }
// The processor entries are keyed by productCode and index rather than a ProductCodes set, so
// RowFor cannot take this span; both entries belong to code 23, with indexes 0 and 1.
std::span<const McuEntryRow> mcuEntryProfiles() { return kMcuEntries; }
std::span<const ModuleRow> moduleProfiles() { return kModule; }
std::span<const DeviceCaps2Row> deviceCaps2Profiles() { return kDeviceCaps2; }

// DEVICE_CAPS2 rows carry one productCode each, so this is a linear search for an equal code
// rather than RowFor. Codes 24, 25 and 31 find their row, and every other code, including 0, gets
// null; a returned pointer refers to static storage.
const DeviceCaps2Row* DeviceCaps2RowFor(ULONG productCode) {
    for (const DeviceCaps2Row& row : kDeviceCaps2) {
        if (row.productCode == productCode) return &row;
    }
    return nullptr;
}

// Asks the identification table only. Because its static_assert makes it cover each of 1 to 31,
// the answer is true exactly for 1 to 31, and ProductCodes::contains rejects 0 and anything above
// 31.
bool HasCapabilityProfile(ULONG productCode) { return RowFor(identificationProfiles(), productCode) != nullptr; }

}  // namespace kx7bulk
