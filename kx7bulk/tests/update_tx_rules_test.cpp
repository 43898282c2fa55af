// The second-family update's file rules on their own: the image type from
// the start address, the bootloader-version table of code 6 (and 8) with the
// "SectorSize" override, the header table, and the payload limits.
#include "kx7bulk/update/update_tx_rules.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kx7bulk/update/tx_update_results.h"

namespace {

using namespace kx7bulk;

// The sectorSize value passed in the cases that are expected to lift refusals; the other cases
// pass 0, meaning no override.
constexpr ULONG kLifted = 97812;

// The application area runs from 0x2800 to 0x1FBFF, which is 0x1D400 bytes, in 1 KB blocks sent as
// 64-byte packets.
TX_FLASH_VIEW code6View() {
    TX_FLASH_VIEW view{};
    view.flashStartAddress = 0;
    view.appStartAddress = 0x2800;
    view.flashEndAddress = 0x1FBFF;
    view.upperRegionSize = 0x400;
    view.flashBlockSize = 0x400;
    view.bulkOutMaxPacket = 64;
    return view;
}

// The four tag characters are copied without a terminator, and every field not set here stays
// zero.
firmware::FIRMWARE_FILE_HEADER header(const char* tag, ULONG family, ULONG variant) {
    firmware::FIRMWARE_FILE_HEADER h{};
    std::memcpy(h.processorTag, tag, 4);
    h.family = family;
    h.variant = variant;
    return h;
}

TEST(UpdateTxRules, TheImageTypeFollowsTheStartAddress) {
    const TX_FLASH_VIEW view = code6View();
    struct Case {
        ULONG start;
        ULONG payload;
        ULONG result;
        ULONG type;
    };
    // A start at the application start is an application image. A start at 0 is a bootloader-only
    // image when its length, 0x2800, ends exactly at the application start, and a full image when
    // it is longer (0x3000). The start 0x1000 is neither.
    const Case cases[] = {
        {0x2800, 0x1000, 0, kImageApplication},
        {0, 0x2800, 0, kImageBootloaderOnly},
        {0, 0x3000, 0, kImageFull},
        {0x1000, 0x1000, tx_result::kBadStartAddress, 0},
    };
    for (const Case& c : cases) {
        // The preset 99 shows that the refused case writes 0 to type.
        ULONG type = 99;
        EXPECT_EQ(ClassifyTxImage(view, c.start, c.payload, &type), c.result) << std::hex << c.start;
        EXPECT_EQ(type, c.type);
    }
    // An application starting at the flash's start is an application image.
    TX_FLASH_VIEW flat = view;
    flat.appStartAddress = 0;
    ULONG type = 0;
    // Start 0 is also the application start here, and the test expects it to classify as an
    // application, not as a bootloader or full image.
    EXPECT_EQ(ClassifyTxImage(flat, 0, 0x2000, &type), 0u);
    EXPECT_EQ(type, ULONG(kImageApplication));
}

TEST(UpdateTxRules, Code6BootloaderVersionTable) {
    struct Case {
        ULONG bv;
        ULONG type;
        ULONG version;
        ULONG sectorSize;
        ULONG result;
        ULONG allowance;
    };
    // On bootloader 8, application versions 43 and 238 are refused, while 44 passes with no
    // allowance and 239 with 1024. Bootloader 7 gives the opposite allowances: 1024 for 43 and
    // none for 238. Full images on bootloader 8 need version 45 unless lifted, and bootloader 10
    // refuses version 50 unless lifted.
    const Case cases[] = {
        // Application images.
        {8, kImageApplication, 238, 0, tx_result::kVersionRefused, 0},
        {8, kImageApplication, 239, 0, 0, 1024},
        {8, kImageApplication, 43, 0, tx_result::kVersionRefused, 0},
        {8, kImageApplication, 44, 0, 0, 0},
        {7, kImageApplication, 43, 0, 0, 1024},
        {7, kImageApplication, 238, 0, 0, 0},
        // The override does not lift the application rule.
        {8, kImageApplication, 238, kLifted, tx_result::kVersionRefused, 0},
        // Bootloader and full images.
        {8, kImageFull, 44, 0, tx_result::kImageTypeRefused, 0},
        {0xDEAD, kImageBootloaderOnly, 44, 0, tx_result::kImageTypeRefused, 0},
        {8, kImageFull, 45, 0, 0, 0},
        {10, kImageFull, 50, 0, tx_result::kImageTypeRefused, 0},
        {10, kImageFull, 50, kLifted, 0, 0},
        {8, kImageFull, 44, kLifted, 0, 0},
        {7, kImageFull, 40, 0, 0, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bv " << c.bv << " type " << c.type << " v " << c.version
                                          << " SectorSize " << c.sectorSize);
        // The preset 77 is not checked for refusals; the allowance is compared only when the
        // result is 0.
        ULONG allowance = 77;
        EXPECT_EQ(CheckTxVersionRules(6, c.bv, c.type, c.version, c.sectorSize, &allowance), c.result);
        if (c.result == 0) {
            EXPECT_EQ(allowance, c.allowance);
        }
    }
    ULONG allowance = 0;
    // Product code 8 is expected to follow code 6's bootloader-10 rule, lift included. Code 10
    // accepts the same image with no allowance.
    EXPECT_EQ(CheckTxVersionRules(8, 10, kImageFull, 50, 0, &allowance), tx_result::kImageTypeRefused);
    EXPECT_EQ(CheckTxVersionRules(8, 10, kImageFull, 50, kLifted, &allowance), 0u);
    EXPECT_EQ(CheckTxVersionRules(10, 10, kImageFull, 40, 0, &allowance), 0u);
    EXPECT_EQ(allowance, 0u);
}

TEST(UpdateTxRules, TheHeaderMustNameTheProduct) {
    struct Case {
        const char* what;
        ULONG code;
        firmware::FIRMWARE_FILE_HEADER header;
        ULONG type;
        ULONG processor;
        ULONG revision;
        ULONG result;
    };
    // The processor index chooses the expected tag for code 23, and the revision chooses it for
    // code 19. Code 19 with revision 0 gives kModuleRevisionUnknown, and a code with no rule (24)
    // gives kWrongFamily.
    const Case cases[] = {
        {"code 6 full image", 6, header("LM4F", 4, 2), kImageFull, 0, 0, 0},
        {"code 6 wrong tag", 6, header("LPCB", 4, 2), kImageApplication, 0, 0, tx_result::kWrongTag},
        {"code 6 wrong variant", 6, header("LM4F", 4, 3), kImageApplication, 0, 0, tx_result::kWrongFamily},
        {"code 10 application only", 10, header("LPCB", 4, 6), kImageFull, 0, 0, tx_result::kImageTypeRefused},
        {"code 10 application", 10, header("LPCB", 4, 6), kImageApplication, 0, 0, 0},
        {"code 23 processor 0", 23, header("LPCB", 8, 3), kImageApplication, 0, 0, 0},
        {"code 23 processor 1", 23, header("LPCM", 8, 4), kImageFull, 1, 0, 0},
        {"code 23 the other processor's file", 23, header("LPCM", 8, 4), kImageFull, 0, 0,
         tx_result::kOtherProcessorsFile},
        {"code 23 wrong tag", 23, header("LPCB", 8, 4), kImageFull, 1, 0, tx_result::kWrongTag},
        {"code 19 revision 2", 19, header("LPC2", 8, 1), kImageApplication, 0, 2, 0},
        {"code 19 revision 1 with the other tag", 19, header("LPC2", 8, 1), kImageApplication, 0, 1,
         tx_result::kWrongTag},
        {"code 19 unknown revision", 19, header("LPC1", 8, 1), kImageApplication, 0, 0,
         tx_result::kModuleRevisionUnknown},
        {"a product without a rule", 24, header("LM4F", 4, 2), kImageApplication, 0, 0, tx_result::kWrongFamily},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchTxHeader(c.code, c.header, c.type, c.processor, c.revision), c.result) << c.what;
    }
}

TEST(UpdateTxRules, PayloadLimitsAndWholePackets) {
    const TX_FLASH_VIEW view = code6View();
    // 0x1FBFF - 0x2800 + 1 = 0x1D400, the whole application area.
    const ULONG application = 0x1FBFF - 0x2800 + 1;
    struct Case {
        const char* what;
        ULONG type;
        ULONG length;
        ULONG allowance;
        ULONG result;
    };
    // Overrunning the area by 64 bytes fails without an allowance, but 1024 bytes over passes with
    // an allowance of 1024. A bootloader image must be exactly 0x2800 bytes, and 0x1010 = 64 ×
    // 64.25 is not a whole number of packets.
    const Case cases[] = {
        {"empty", kImageApplication, 0, 0, tx_result::kBadLength},
        {"the whole application area", kImageApplication, application, 0, 0},
        {"past it", kImageApplication, application + 64, 0, tx_result::kBadLength},
        {"past it within the allowance", kImageApplication, application + 1024, 1024, 0},
        {"bootloader image of another length", kImageBootloaderOnly, 0x2000, 0, tx_result::kBadLength},
        {"not whole packets", kImageApplication, 0x1010, 0, tx_result::kPayloadNotWholePackets},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckTxPayload(view, c.type, c.length, c.allowance), c.result) << c.what;
    TX_FLASH_VIEW odd = view;
    // 0x420 = 1056 bytes is 4.125 packets of 256, while the payload 0x1000 is exactly 16 packets,
    // so only the block check can fail.
    odd.flashBlockSize = 0x420;
    odd.bulkOutMaxPacket = 0x100;
    EXPECT_EQ(CheckTxPayload(odd, kImageApplication, 0x1000, 0), tx_result::kBlockNotWholePackets);
}

}  // namespace
