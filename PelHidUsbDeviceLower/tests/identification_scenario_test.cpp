// The identification reads against the emulated controllers, one row per
// read kind: what each writes into the capability record, the serial
// fields and the device-ID record, and that a failed read leaves them as
// they were. Then the refresh and the wheel-type operations.
#include "PelHidUsbDeviceLower/tests/filter_fixture.h"

#include "PelHidUsbDeviceLower/identification/identification_reads.h"
#include "PelHidUsbDeviceLower/identification/wheel_type.h"

namespace filter_scenario {
namespace {

// The all-ones serial that several rows below expect.
constexpr ULONG64 kOnes = ~ULONG64(0);

// One row per read kind. report lists (offset, byte) pairs handed to identificationReport.
// wheelVersion, when set, is the device's answer to the version read. The numbered comments are
// byte offsets passed to capsAt.
struct ReadCase {
    const char* name;
    USHORT productId;
    USHORT bcdDevice;
    UCHAR reportId;  // the feature report the device answers (0xFF: none)
    std::vector<std::pair<int, UCHAR>> report;
    std::optional<std::vector<UCHAR>> wheelVersion;
    ULONG code;
    // Expected record fields and context.
    ULONG index;  // 3336
    ULONG detail;  // 3340
    ULONG version;  // 3152
    ULONG count;  // 3236
    ULONG word1;  // 3240
    ULONG word2;  // 3244
    UCHAR versionFlag;  // 3358
    ULONG64 serial;
    ULONG idType;  // the device-ID record
    UCHAR idByte;
    ULONG idLength;
    UCHAR firstData;
    ULONG captureType;
    ULONG captureLength;
};

// Tracing the first row: bytes 6 and 7 (0x02, 0x01) give the version 0x0102, and bytes 8 to 15
// little-endian give the serial 0x8070605040302010, whose low byte 0x10 is the record's first data
// byte. In the second row, the ID byte 0x42 is report byte 8 and the serial comes from bytes 9 to
// 16. In the third row, two words, 0x0405 and 0x0203, form 0x02030405.
const ReadCase kReads[] = {
    {"R1 code 7", 0xB370, 0x0100, 0xF2,
     {{3, 0x03}, {6, 0x02}, {7, 0x01}, {8, 0x10}, {9, 0x20}, {10, 0x30}, {11, 0x40}, {12, 0x50}, {13, 0x60},
      {14, 0x70}, {15, 0x80}},
     std::nullopt, 7, 7, 1, 0x0102, 1, 0x0102, 0, 0, 0x8070605040302010ull, 0, 0, 8, 0x10, 0, 0},
    {"R2 code 8 second product", 0x0406, 0x0100, 0xF2,
     {{6, 0x11}, {7, 0x22}, {8, 0x42}, {9, 1}, {10, 2}, {11, 3}, {12, 4}, {13, 5}, {14, 6}, {15, 7}, {16, 8}},
     std::nullopt, 8, 8, 1, 0x2211, 1, 0x2211, 0, 0, 0x0807060504030201ull, 1, 0x42, 8, 1, 0, 0},
    {"R3 code 16 second product", 0x040B, 0x0100, 0xF2, {{4, 0x03}, {5, 0x02}, {6, 0x05}, {7, 0x04}},
     std::nullopt, 16, 16, 2, 0x02030405, 2, 0x0405, 0x0203, 1, kOnes, 1, 0x80, 8, 0xFF, 0, 0},
    {"R4 code 21 two words", 0x0412, 0x0100, 0xF2, {{4, 0x02}, {5, 0x01}, {6, 0x04}, {7, 0x03}}, std::nullopt, 21,
     21, 0, 0x0102, 2, 0x0102, 0x0304, 0, 0x0000123400005678ull, 0, 0, 0, 0, 0, 0},
    {"R4 code 38 report F1", 0x0418, 0x0100, 0xF1, {{1, 0x09}, {2, 0x01}}, std::nullopt, 38, 38, 0, 0x0109, 1,
     0x0109, 0, 0, 0x0000123400005678ull, 0, 0, 0, 0, 0, 0},
    {"R5 code 5", 0xB678, 0x0100, 0x00, {{3, 0x07}, {6, 0x01}, {7, 0x02}}, std::nullopt, 5, 5, 7, 0x0102, 1, 0x0102,
     0, 0, kOnes, 0, 0, 8, 0xFF, 0, 0},
    {"W8 code 24", 0xB69E, 0x0100, 0xFF, {}, std::vector<UCHAR>{0x00, 0x05, 0x01, 0x07, 0x02, 0, 0, 0}, 24, 2, 0,
     0x02070105, 2, 0x0105, 0x0207, 1, kOnes, 0, 0, 8, 0xFF, 1, 8},
    {"W4 code 23", 0xB684, 0x0100, 0xFF, {}, std::vector<UCHAR>{0x00, 0x05, 0x01, 0x07, 0x02, 0, 0, 0}, 23, 23, 0,
     0x0105, 1, 0x0105, 0, 1, 0xFFFFFFFFull, 0, 0, 4, 0xFF, 0, 4},
    {"W4 code 26 before 0x0200", 0xB67F, 0x0100, 0xFF, {}, std::vector<UCHAR>{0, 0x03, 0x00, 0, 0, 0, 0, 0}, 26,
     26, 0, 0x0003, 1, 0x0003, 0, 1, 0xFFFFFFFFull, 0, 0, 4, 0xFF, 0, 4},
    {"W8 code 26 at 0x0200", 0xB67F, 0x0200, 0xFF, {}, std::vector<UCHAR>{0, 0x03, 0x00, 0, 0, 0, 0, 0}, 26, 26,
     0, 0x0003, 1, 0x0003, 0, 1, kOnes, 0, 0, 8, 0xFF, 1, 8},
    {"RIM code 30", 0xB6FF, 0x2002, 0xFF, {}, std::nullopt, 30, 30, 0, 0, 0, 0, 0, 0, kOnes, 0, 0, 8, 0xFF, 1, 8},
};

TEST_F(FilterScenario, IdentificationReadPerKind) {
    setParameter("CreateRawDevice", 0);  // the filter's own read, not the raw child's second one
    // Each row plugs its own device, checks it, and unplugs it before the next row. SCOPED_TRACE
    // names the row in any failure.
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        ControllerSetup setup;
        setup.productId = c.productId;
        setup.bcdDevice = c.bcdDevice;
        auto model = std::make_shared<HidController>(setup);
        // Rows with report ID 0xFF get no feature report at all. Report ID 0x00 (code 5) is a real
        // report.
        if (c.reportId != 0xFF) model->features[c.reportId] = identificationReport(c.reportId, c.report);
        model->wheelVersion = c.wheelVersion;
        ASSERT_NE(plug(model), nullptr);
        pelhid::PDEVICE_EXTENSION e = extension();
        EXPECT_EQ(e->productCode, c.code);
        EXPECT_EQ(flag(&e->prepared), 1);
        EXPECT_EQ(capsAt(3336, 4), c.index);
        EXPECT_EQ(capsAt(3340, 4), c.detail);
        EXPECT_EQ(capsAt(3152, 4), c.version);
        EXPECT_EQ(capsAt(3236, 4), c.count);
        EXPECT_EQ(capsAt(3240, 4), c.word1);
        EXPECT_EQ(capsAt(3244, 4), c.word2);
        EXPECT_EQ(capsAt(3358, 1), c.versionFlag);
        EXPECT_EQ(e->currentSerial, c.serial);
        EXPECT_EQ(caps().serialNumber, c.serial);
        // A row with an ID length of 0 expects the device-ID record to stay invalid.
        if (c.idLength != 0) {
            EXPECT_EQ(e->deviceId.valid, 1);
            EXPECT_EQ(e->deviceId.record.idType, c.idType);
            EXPECT_EQ(e->deviceId.record.idBytes[0], c.idByte);
            EXPECT_EQ(e->deviceId.record.dataLength, c.idLength);
            EXPECT_EQ(e->deviceId.record.data[0], c.firstData);
        } else {
            EXPECT_EQ(e->deviceId.valid, 0);
        }
        EXPECT_EQ(e->idCaptureType, c.captureType);
        EXPECT_EQ(e->idCaptureLength, c.captureLength);
        // Unplugging here keeps extension() referring to the next row's device alone.
        unplug();
    }
}

// The raw child's preparation reads a feature-report product again and
// writes the same fields by rules of its own: code 21's two words the other
// way round, the rims' versions and serial from report 0xF2, code 38's ID
// byte from byte 3, codes 16 and 35 keep their serial. Every report holds the
// same bytes: w1 = 0x0B0A, byte 3 = 2, w4 = 0x3344, w6 = 0x5566, ID byte 0x42
// and serial bytes 1..8 from byte 9. No new serials are drawn here (the
// report's serial is valid anyway).
struct RerunCase {
    USHORT productId;
    USHORT bcdDevice;
    UCHAR reportId;
    ULONG code;
    ULONG detail;  // 3340
    ULONG version;  // 3152
    ULONG count;
    ULONG word1;
    ULONG word2;
    UCHAR versionFlag;  // 3358
    // FromReport builds the serial from report bytes 9 onward, AllOnes expects kOnes, and
    // FromString expects the value the string-based serial gives.
    enum { FromReport, AllOnes, FromString } serial;
    LONG recordValid;
    ULONG idType;
    UCHAR idByte;
};

// Tracing code 21: bytes 4 and 5 give 0x3344 and bytes 6 and 7 give 0x5566, and the version puts
// 0x5566 in the high half, 0x55663344. Code 16 puts the words the other way round, 0x33445566.
// Code 38 takes its word 0x0B0A from bytes 1 and 2, and its ID byte 0x02 from byte 3.
const RerunCase kReruns[] = {
    {0xB678, 0x0100, 0x00, 5, 2, 0x6655, 1, 0x6655, 0, 0, RerunCase::AllOnes, 1, 0, 0x00},
    {0x0406, 0x0100, 0xF2, 8, 1, 0x5566, 1, 0x5566, 0, 0, RerunCase::FromReport, 1, 1, 0x42},
    {0xB10A, 0x0100, 0xF2, 10, 0, 0x5566, 1, 0x5566, 0, 0, RerunCase::FromReport, 1, 1, 0x42},
    {0x040B, 0x0100, 0xF2, 16, 2, 0x33445566, 2, 0x5566, 0x3344, 1, RerunCase::AllOnes, 1, 1, 0x80},
    {0x0412, 0x0100, 0xF2, 21, 0, 0x55663344, 2, 0x3344, 0x5566, 1, RerunCase::FromReport, 1, 1, 0x42},
    {0x0413, 0x0100, 0xF2, 28, 0, 0x3344, 1, 0x3344, 0, 0, RerunCase::FromReport, 1, 1, 0x42},
    {0x0415, 0x0100, 0xF2, 29, 0, 0x3344, 1, 0x3344, 0, 0, RerunCase::FromReport, 1, 1, 0x42},
    {0xB6FF, 0x2002, 0xF2, 30, 0, 0x55663344, 2, 0x5566, 0x3344, 1, RerunCase::FromReport, 1, 1, 0x42},
    {0xB6FF, 0x2000, 0xF2, 31, 0, 0x55663344, 2, 0x5566, 0x3344, 1, RerunCase::FromReport, 1, 1, 0x42},
    {0xB6FF, 0x2001, 0xF2, 34, 0, 0x55663344, 2, 0x5566, 0x3344, 1, RerunCase::FromReport, 1, 1, 0x42},
    {0x0417, 0x0100, 0xF2, 35, 1, 0x3344, 1, 0x3344, 0, 0, RerunCase::FromString, 0, 0, 0},
    {0x0418, 0x0100, 0xF1, 38, 0, 0x0B0A, 1, 0x0B0A, 0, 0, RerunCase::AllOnes, 1, 1, 0x02},
};

TEST_F(FilterScenario, RawChildReadsTheDeviceAgainByItsOwnRules) {
    setParameter("DoNotGenerateNewRandomSerialNumber", 1);
    for (const RerunCase& c : kReruns) {
        SCOPED_TRACE(fmt::format("code {} ({:04X} rev {:04X})", c.code, c.productId, c.bcdDevice));
        ControllerSetup setup;
        setup.productId = c.productId;
        setup.bcdDevice = c.bcdDevice;
        auto model = std::make_shared<HidController>(setup);
        // Every row gets the same report bytes, differing only in the report ID, so each
        // difference in the expected fields comes from the product's own rules.
        model->features[c.reportId] = identificationReport(
            c.reportId, {{1, 0x0A}, {2, 0x0B}, {3, 0x02}, {4, 0x44}, {5, 0x33}, {6, 0x66}, {7, 0x55}, {8, 0x42},
                         {9, 1}, {10, 2}, {11, 3}, {12, 4}, {13, 5}, {14, 6}, {15, 7}, {16, 8}});
        ASSERT_NE(plug(model), nullptr);
        pelhid::PDEVICE_EXTENSION e = extension();
        ASSERT_EQ(e->productCode, c.code);
        EXPECT_EQ(capsAt(3336, 4), c.code);
        EXPECT_EQ(capsAt(3340, 4), c.detail);
        EXPECT_EQ(capsAt(3152, 4), c.version);
        EXPECT_EQ(capsAt(3236, 4), c.count);
        EXPECT_EQ(capsAt(3240, 4), c.word1);
        EXPECT_EQ(capsAt(3244, 4), c.word2);
        EXPECT_EQ(capsAt(3358, 1), c.versionFlag);
        // Only up to eight serial bytes are counted, however many the capability record says.
        const ULONG bytes = std::min<ULONG>(caps().serialByteCount, 8);
        ULONG64 fromReport = 0;
        // Byte i of the report serial holds the value i + 1. Eight bytes give 0x0807060504030201
        // and four give 0x04030201.
        for (ULONG i = 0; i < bytes; ++i) fromReport |= ULONG64(i + 1) << (8 * i);
        const ULONG64 serial = c.serial == RerunCase::FromReport ? fromReport
                               : c.serial == RerunCase::AllOnes  ? kOnes
                                                                 : 0x0000123400005678ull;
        EXPECT_EQ(e->currentSerial, serial);
        EXPECT_EQ(e->serialAsRead, serial);
        EXPECT_EQ(caps().serialNumber, serial);
        EXPECT_EQ(e->deviceId.valid, c.recordValid);
        if (c.recordValid != 0) {
            EXPECT_EQ(e->deviceId.record.idType, c.idType);
            EXPECT_EQ(e->deviceId.record.idBytes[0], c.idByte);
            // When the record carries data, its first byte equals the low byte of the serial.
            if (e->deviceId.record.dataLength != 0) {
                EXPECT_EQ(e->deviceId.record.data[0], UCHAR(serial));
            }
        }
        unplug();
    }
}

// A read the device does not answer changes nothing it would have written,
// and the device still starts.
TEST_F(FilterScenario, FailedReadsLeaveTheirFieldsAndStillPrepare) {
    {
        auto model = std::make_shared<HidController>(ControllerSetup{});  // code 4, no report 0xF2
        ASSERT_NE(plug(model), nullptr);
        EXPECT_EQ(flag(&extension()->prepared), 1);
        EXPECT_EQ(capsAt(3152, 4), 0u);
        EXPECT_EQ(capsAt(3236, 4), 0u);
        // An 8-byte read at 3336 covers both the 3336 and 3340 fields at once.
        EXPECT_EQ(capsAt(3336, 8), 0u);
        EXPECT_EQ(extension()->currentSerial, 0x0000123400005678ull);  // from the serial string
        EXPECT_EQ(extension()->deviceId.valid, 0);
        unplug();
    }
    {
        ControllerSetup setup;
        setup.productId = 0xB69E;  // code 24, no answer to 0x56
        ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
        EXPECT_EQ(flag(&extension()->prepared), 1);
        EXPECT_EQ(capsAt(3236, 4), 0u);
        EXPECT_EQ(capsAt(3152, 4), 0u);
        EXPECT_EQ(capsAt(3358, 1), 0u);
        // Code 24 still ends with the all-ones serial even though its version read got no answer.
        EXPECT_EQ(extension()->currentSerial, kOnes);
    }
}

TEST_F(FilterScenario, WheelBaseRefinedByItsTypeOnlyFromAGoodAnswer) {
    setParameter("CreateRawDevice", 0);  // the raw child would ask a code-12 base again
    {
        ControllerSetup setup;
        setup.productId = 0xB696;
        auto model = std::make_shared<HidController>(setup);
        // The wheel-type answer is 16 bytes with byte 7 set to 8.
        model->wheelType = std::vector<UCHAR>{0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
        // The first two attempts fail, so the third succeeds, and exactly three queries are
        // counted.
        model->wheelTypeFailures = 2;
        // The version bytes 1 to 4 (05 01 07 02) give 0x02070105 once the base has been refined to
        // code 13.
        model->wheelVersion = std::vector<UCHAR>{0, 0x05, 0x01, 0x07, 0x02, 0, 0, 0};
        ASSERT_NE(plug(model), nullptr);
        EXPECT_EQ(extension()->productCode, 13u);
        EXPECT_EQ(extension()->wheelQueryDone, 1);
        EXPECT_EQ(model->wheelTypeQueries, 3);
        EXPECT_EQ(capsAt(1780, 4), 0xB69Au);
        EXPECT_EQ(capsAt(3152, 4), 0x02070105u);
        unplug();
    }
    {
        // Only 8 of the 16 bytes come back: no attempt is good, code 12 stays.
        ControllerSetup setup;
        setup.productId = 0xB696;
        auto model = std::make_shared<HidController>(setup);
        // An answer shorter than 16 bytes counts as a failed attempt every time.
        model->wheelType = std::vector<UCHAR>{0, 0, 0, 0, 0, 0, 0, 8};
        ASSERT_NE(plug(model), nullptr);
        EXPECT_EQ(extension()->productCode, 12u);
        EXPECT_EQ(extension()->wheelQueryDone, 0);
        // All 10 attempts are used up before code 12 is kept.
        EXPECT_EQ(model->wheelTypeQueries, 10);
    }
}

TEST_F(FilterScenario, WheelTypeQueryWaitsTwentyMillisecondsBetweenAttempts) {
    ControllerSetup setup;
    setup.productId = 0xB69E;
    auto model = std::make_shared<HidController>(setup);
    ASSERT_NE(plug(model), nullptr);
    model->wheelType = std::vector<UCHAR>(16, 0x0C);
    // Failures are counted against the running query total, so the next two attempts fail and the
    // third succeeds.
    model->wheelTypeFailures = model->wheelTypeQueries + 2;
    UCHAR answer[16];
    std::memset(answer, 0x77, sizeof answer);
    const auto before = machine.now();
    EXPECT_EQ(pelhid::GetDeviceSupportedExFFBWheel(filterDevice(), 0, 3, 500, answer), STATUS_SUCCESS);
    // Two failed attempts mean two 20 ms waits, which places the elapsed time between 40 and 60
    // ms.
    EXPECT_GE(machine.now() - before, std::chrono::milliseconds(40));
    EXPECT_LT(machine.now() - before, std::chrono::milliseconds(60));
    // Byte 7 of the successful 0x0C-filled reply reaches the caller's buffer.
    EXPECT_EQ(answer[7], 0x0C);

    // Zero attempts: nothing sent, a zeroed answer.
    const int queries = model->wheelTypeQueries;
    std::memset(answer, 0x77, sizeof answer);
    EXPECT_EQ(pelhid::GetDeviceSupportedExFFBWheel(filterDevice(), 0, 0, 500, answer), STATUS_SUCCESS);
    EXPECT_EQ(model->wheelTypeQueries, queries);
    // The buffer was filled with 0x77 beforehand, so a 0 here shows the answer was zeroed rather
    // than left alone.
    EXPECT_EQ(answer[0], 0);

    // Type 0 is refused without traffic; any other type is sent and succeeds.
    EXPECT_EQ(pelhid::SetDeviceTypeFFBWheel(filterDevice(), 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(pelhid::SetDeviceTypeFFBWheel(filterDevice(), 9), STATUS_SUCCESS);
    // Only the accepted type 9 reached the device.
    EXPECT_EQ(model->typesSet, std::vector<USHORT>{9});
}

TEST_F(FilterScenario, RefreshRewritesVersionsAndKeepsCapturedRimSerial) {
    ControllerSetup setup;
    setup.productId = 0xB696;
    auto model = std::make_shared<HidController>(setup);
    model->wheelType = std::vector<UCHAR>{0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};  // code 13
    model->wheelVersion = std::vector<UCHAR>{0, 0x01, 0x00, 0x02, 0x00, 0, 0, 0};
    ASSERT_NE(plug(model), nullptr);
    ASSERT_EQ(extension()->productCode, 13u);
    // A rim's serial as the interception captured it.
    extension()->currentSerial = 0x1122334455667788ull;
    caps().serialNumber = 0x1122334455667788ull;
    // The new bytes 1 to 4 (03 00 04 00) give the version 0x00040003.
    model->setWheelVersion(std::vector<UCHAR>{0, 0x03, 0x00, 0x04, 0x00, 0, 0, 0});
    EXPECT_EQ(pelhid::UpdateCapsBasedOnGetFeature(filterDevice()), STATUS_SUCCESS);
    EXPECT_EQ(capsAt(3152, 4), 0x00040003u);
    // The refresh rewrites the version but leaves the serial the capture had set.
    EXPECT_EQ(caps().serialNumber, 0x1122334455667788ull);
    EXPECT_EQ(extension()->currentSerial, 0x1122334455667788ull);
    // A failed vendor read still succeeds and changes nothing.
    model->setWheelVersion(std::nullopt);
    EXPECT_EQ(pelhid::UpdateCapsBasedOnGetFeature(filterDevice()), STATUS_SUCCESS);
    EXPECT_EQ(capsAt(3152, 4), 0x00040003u);
}

TEST_F(FilterScenario, RefreshOfFeatureProductsAndProductsWithoutARead) {
    auto model = std::make_shared<HidController>(ControllerSetup{});  // code 4
    // For code 4, byte 6 is the version and byte 8 becomes the low byte of the serial, so after
    // the update below they read 0x02 and 0xBB.
    model->features[0xF2] = identificationReport(0xF2, {{6, 0x01}, {8, 0xAA}});
    ASSERT_NE(plug(model), nullptr);
    model->setFeature(0xF2, identificationReport(0xF2, {{6, 0x02}, {8, 0xBB}}));
    // Captured before the refresh so the record can be shown to be unchanged afterwards.
    const int recordData = extension()->deviceId.record.data[0];
    EXPECT_EQ(pelhid::UpdateCapsBasedOnGetFeature(filterDevice()), STATUS_SUCCESS);
    EXPECT_EQ(capsAt(3152, 4), 0x02u);
    EXPECT_EQ(extension()->currentSerial & 0xFF, 0xBBu);
    EXPECT_EQ(extension()->deviceId.record.data[0], recordData);  // the refresh leaves the record
    // A failed feature read returns its status.
    model->clearFeatures();
    EXPECT_FALSE(NT_SUCCESS(pelhid::UpdateCapsBasedOnGetFeature(filterDevice())));
    EXPECT_EQ(capsAt(3152, 4), 0x02u);
    unplug();

    // These products use no feature read, so their refresh is refused with
    // STATUS_INVALID_DEVICE_REQUEST.
    for (auto [pid, bcd] : {std::pair<USHORT, USHORT>{0xB6FF, 0x2002}, {0xB69E, 0x0100}, {0xB684, 0x0100}}) {
        ControllerSetup setup;
        setup.productId = pid;
        setup.bcdDevice = bcd;
        ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
        EXPECT_EQ(pelhid::UpdateCapsBasedOnGetFeature(filterDevice()), STATUS_INVALID_DEVICE_REQUEST) << pid;
        unplug();
    }
}

}  // namespace
}  // namespace filter_scenario
