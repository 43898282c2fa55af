/*
 * Checks a second-family firmware file before anything is sent and returns 0 on a pass or the
 * tx_result code of the first rule that fails. ClassifyTxImage derives the image type from where
 * the image starts, and the other checks take that type. CheckTxVersionRules also yields the extra
 * length allowance that CheckTxPayload adds to its limit. MatchTxHeader compares the header
 * against a per-product rule table, with special cases for codes 19 and 23.
 */
#include "kx7bulk/update/update_tx_rules.h"

#include <array>
#include <cstring>

#include "kx7bulk/update/tx_update_results.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kLiftedVersionRules = 97812;
inline constexpr ULONG kUnknownBootloader = 0xDEAD;
inline constexpr ULONG kCode6Allowance = 1024;

// Both of these types start at flashStartAddress, so they are the types that write the bootloader
// area.
bool bootloaderArea(ULONG imageType) { return imageType == kImageBootloaderOnly || imageType == kImageFull; }

// One row per product code. The tag holds four characters plus a terminator, and only the first
// four bytes are compared.
struct HeaderRule {
    ULONG productCode;
    char tag[5];
    ULONG family;
    ULONG variant;
    bool applicationOnly;
};

// Codes 19 and 23 have rules of their own below.
constexpr std::array kHeaderRules = {
    HeaderRule{6, "LM4F", 4, 2, false},  HeaderRule{7, "LPCU", 4, 4, true},   HeaderRule{8, "LM4F", 4, 3, false},
    HeaderRule{10, "LPCB", 4, 6, true},  HeaderRule{11, "LPCB", 2, 3, true},  HeaderRule{12, "LM4F", 4, 7, false},
    HeaderRule{13, "LPCB", 2, 4, true},  HeaderRule{14, "LM4F", 4, 5, false}, HeaderRule{15, "LPCB", 2, 5, true},
    HeaderRule{16, "LM4F", 4, 8, false}, HeaderRule{17, "LPCB", 2, 6, true},  HeaderRule{20, "LPCB", 2, 7, true},
    HeaderRule{21, "LM4F", 4, 9, false},
};

bool tagIs(const firmware::FIRMWARE_FILE_HEADER& header, const char* tag) {
    return std::memcmp(header.processorTag, tag, 4) == 0;
}

// Family and variant are checked before the tag, so a header wrong in both reports kWrongFamily.
ULONG matchRule(const HeaderRule& rule, const firmware::FIRMWARE_FILE_HEADER& header, ULONG imageType) {
    if (header.family != rule.family || header.variant != rule.variant) return tx_result::kWrongFamily;
    if (!tagIs(header, rule.tag)) return tx_result::kWrongTag;
    if (rule.applicationOnly && imageType != kImageApplication) return tx_result::kImageTypeRefused;
    return 0;
}

}  // namespace

ULONG ClassifyTxImage(const TX_FLASH_VIEW& view, ULONG startAddress, ULONG payloadLength, ULONG* imageType) {
    *imageType = 0;
    // This is tested first, so a device whose appStartAddress equals flashStartAddress always
    // yields an application image. With flash at 0 and the application at 0x4000, a start of 0 and
    // a payload of 0x4000 gives a bootloader-only image, and any other length gives a full image.
    if (startAddress == view.appStartAddress) {
        *imageType = kImageApplication;
    } else if (startAddress == view.flashStartAddress) {
        *imageType = payloadLength == view.appStartAddress - view.flashStartAddress ? kImageBootloaderOnly : kImageFull;
    } else {
        return tx_result::kBadStartAddress;
    }
    return 0;
}

ULONG CheckTxVersionRules(ULONG productCode, ULONG bootloaderVersion, ULONG imageType, ULONG imageVersion,
                          ULONG sectorSizeParameter, ULONG* extraAllowance) {
    *extraAllowance = 0;
    // The lifted setting skips only the rules on bootloader and full images; the application rules
    // and the allowance still apply.
    const bool lifted = sectorSizeParameter == kLiftedVersionRules;
    const ULONG bv = bootloaderVersion;
    const ULONG v = imageVersion;
    if (productCode == 6) {
        if (!lifted && bootloaderArea(imageType)) {
            // Example: bootloader 8 with a full image of version 40 is refused here. Bootloader 9
            // with version 40 passes both rules and gets the allowance below.
            if ((bv == 8 || bv == kUnknownBootloader) && v < 45) return tx_result::kImageTypeRefused;
            if (bv >= 10) return tx_result::kImageTypeRefused;
        }
        // Example: bootloader 8 with an application image of version 238 is refused. The same
        // version as a full image passes and gets the 1024-byte allowance.
        if (bv >= 8 && imageType == kImageApplication && (v < 44 || v == 238)) return tx_result::kVersionRefused;
        if (v < 44 || (bv >= 8 && (v == 238 || v == 239))) *extraAllowance = kCode6Allowance;
        return 0;
    }
    // Code 8 has only this rule; other codes have no version rules and no allowance.
    if (productCode == 8 && !lifted && bv >= 10 && bootloaderArea(imageType)) return tx_result::kImageTypeRefused;
    return 0;
}

ULONG MatchTxHeader(ULONG productCode, const firmware::FIRMWARE_FILE_HEADER& header, ULONG imageType,
                    ULONG processor, ULONG moduleHardwareRevision) {
    if (productCode == 19) {
        if (moduleHardwareRevision != 1 && moduleHardwareRevision != 2) return tx_result::kModuleRevisionUnknown;
        const HeaderRule rule{19, "LPC1", 8, 1, true};
        // The table row is copied so that revision 2 can swap in its own tag, terminator included.
        HeaderRule revised = rule;
        if (moduleHardwareRevision == 2) std::memcpy(revised.tag, "LPC2", 5);
        return matchRule(revised, header, imageType);
    }
    if (productCode == 23) {
        // Code 23 does not check the image type; variant 3 is for processor 0 with tag LPCB, and
        // variant 4 is for processor 1 with tag LPCM.
        if (header.family != 8 || (header.variant != 3 && header.variant != 4)) return tx_result::kWrongFamily;
        const bool second = header.variant == 4;
        if (!tagIs(header, second ? "LPCM" : "LPCB")) return tx_result::kWrongTag;
        if (processor != (second ? 1u : 0u)) return tx_result::kOtherProcessorsFile;
        return 0;
    }
    // The first row with the code decides; a code with no row is refused as kWrongFamily.
    for (const HeaderRule& rule : kHeaderRules) {
        if (rule.productCode == productCode) return matchRule(rule, header, imageType);
    }
    return tx_result::kWrongFamily;
}

ULONG CheckTxPayload(const TX_FLASH_VIEW& view, ULONG imageType, ULONG payloadLength, ULONG extraAllowance) {
    if (payloadLength == 0) return tx_result::kBadLength;
    ULONGLONG limit = 0;
    switch (imageType) {
    case kImageBootloaderOnly:
        if (payloadLength != view.appStartAddress - view.flashStartAddress) return tx_result::kBadLength;
        limit = payloadLength;
        break;
    case kImageFull:
        // The limit is computed in 64 bits so that a flash end near the top of the address space
        // plus one plus the allowance cannot wrap. Example: flash from 0 to 0xFFFF with allowance
        // 1024 gives a limit of 66560.
        limit = ULONGLONG(view.flashEndAddress) - view.flashStartAddress + 1 + extraAllowance;
        break;
    default:
        limit = ULONGLONG(view.flashEndAddress) - view.appStartAddress + 1 + extraAllowance;
        break;
    }
    if (payloadLength > limit) return tx_result::kBadLength;
    const ULONG packet = view.bulkOutMaxPacket;
    // The zero test comes first so the modulo never divides by zero. With 64-byte packets, 4096
    // passes and 4100 fails.
    if (packet == 0 || payloadLength % packet != 0) return tx_result::kPayloadNotWholePackets;
    if (view.flashBlockSize % packet != 0) return tx_result::kBlockNotWholePackets;
    return 0;
}

}  // namespace kx7bulk
