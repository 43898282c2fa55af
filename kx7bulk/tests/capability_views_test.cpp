// The views the transport, the commands and the reader read, derived from
// the capability record of a product: what each product's record says
// reaches the view, classic addresses only for the classic family, and a
// record without its sub-records reads as zeros.
#include <gtest/gtest.h>

#include "kx7bulk/identity/device_caps.h"
#include "kx7bulk/lifecycle/capability_views.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"

namespace {

using namespace kx7bulk;

// Checks the transport, command and reader views computed from capability records that
// kx7utils_GetBasicDeviceCaps builds for several product codes. recordOf builds a record from a
// synthetic full-speed descriptor with 64-byte bulk packets; each test reads the three views from
// it and then frees it with FreeDeviceCapsRecords. TearDown requires no live pool allocation
// afterwards, so a test that forgets to free a record, or a view that keeps memory, fails there.
// The last test frees the record first and reads the views after, to show that a record without
// its sub-records reads as zeros.
class CapabilityViews : public ::testing::Test {
protected:
    // The record of `code` as a start builds it for a full-speed device.
    BASIC_DEVICE_CAPS recordOf(ULONG code, USHORT productId) {
        USB_DEVICE_DESCRIPTOR descriptor{};
        descriptor.bLength = sizeof descriptor;
        descriptor.idVendor = 0x3A9C;
        descriptor.idProduct = productId;
        // bcdUSB 0x0110 is USB 1.1, the full-speed device that recordOf stands for.
        descriptor.bcdUSB = 0x0110;
        descriptor.bcdDevice = 0x0100;
        BASIC_DEVICE_CAPS caps{};
        // No device object is passed; the 64-byte IN and OUT packet sizes are what the second
        // family's answer length of 64 later comes from.
        EXPECT_EQ(kx7utils_GetBasicDeviceCaps(nullptr, &descriptor, code, u"x", 64, 64, &caps), STATUS_SUCCESS);
        return caps;
    }

    // Every record must have been freed by now, whatever path the test took.
    void TearDown() override { EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u); }

    // A seeded machine supplies the kernel pool that the records are allocated from and that
    // TearDown checks.
    sim::Machine machine{kt::seeded()};
};

TEST_F(CapabilityViews, AClassicProductCarriesItsFramesAndSixteenBitMemoryMap) {
    BASIC_DEVICE_CAPS caps = recordOf(1, 0x0401);
    const TRANSPORT_CAPABILITIES t = TransportCapabilitiesFromCaps(caps);
    const COMMAND_CAPABILITIES c = CommandCapabilitiesFromCaps(caps);
    const READER_CONFIGURATION r = ReaderConfigurationFromCaps(caps);
    EXPECT_TRUE(t.bulkBootloader && t.bulkWrite);
    EXPECT_FALSE(t.vendorRequestProtocol);
    EXPECT_EQ(c.flashStartAddress, 0u);
    EXPECT_EQ(c.appStartAddress, 0x1000u);
    EXPECT_EQ(c.flashEndAddress, 0x1FFFu);
    EXPECT_EQ(c.eepromStartAddress, 0x8000u);
    EXPECT_EQ(c.eepromEndAddress, 0x807Fu);
    EXPECT_EQ(c.firmwareVersionAddress, 0x1012u);
    EXPECT_EQ(c.serialAddress, 0x8003u);
    EXPECT_EQ(c.serialNumberBytes, 4u);
    EXPECT_EQ(r.productCode, 1u);
    EXPECT_EQ(r.answerLength, 12u);
    // The header and the largest flash transfer together fill exactly the 12-byte answer.
    EXPECT_EQ(r.frameHeaderLength + r.flashMaxTransfer, 12u);
    EXPECT_FALSE(r.captureEnabled);
    FreeDeviceCapsRecords(&caps);
}

TEST_F(CapabilityViews, SecondFamilyProductsCarryTheirProtocolAndCapture) {
    struct Case {
        ULONG code;
        USHORT productId;
        bool unlock;
        bool versionStream;
        ULONG extraMcus;
        bool dfuCompanion;
        ULONG firmwareAddress64;
    };
    // Each row gives a product code, its product id and what its extended record should turn on.
    const Case cases[] = {
        {6, 0xB663, true, true, 0, false, 0x1FBF8},
        {23, 0xB36F, false, false, 1, false, 0},
        {24, 0xDFFF, false, false, 0, true, 0x21F00},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        BASIC_DEVICE_CAPS caps = recordOf(k.code, k.productId);
        const TRANSPORT_CAPABILITIES t = TransportCapabilitiesFromCaps(caps);
        const COMMAND_CAPABILITIES c = CommandCapabilitiesFromCaps(caps);
        const READER_CONFIGURATION r = ReaderConfigurationFromCaps(caps);
        EXPECT_TRUE(t.vendorRequestProtocol);
        EXPECT_FALSE(t.bulkBootloader);
        EXPECT_TRUE(t.hasExtendedRecord);
        EXPECT_EQ(bool(t.unlockHandshake), k.unlock);
        EXPECT_EQ(bool(c.blVersionViaStream), k.versionStream);
        // The bootloader version register is set only for the product that reads its version
        // through a stream.
        EXPECT_EQ(c.blVersionRegister, k.versionStream ? 0x27FCu : 0u);
        EXPECT_EQ(c.extraMcuCount, k.extraMcus);
        EXPECT_EQ(bool(c.dfuRomCompanion), k.dfuCompanion);
        EXPECT_EQ(c.firmwareVersionAddress64, k.firmwareAddress64);
        // Their memory is addressed by vendor requests and streams, not by
        // sixteen-bit frames.
        EXPECT_EQ(c.flashEndAddress, 0u);
        EXPECT_EQ(c.appStartAddress, 0u);
        EXPECT_TRUE(r.captureEnabled);
        EXPECT_EQ(r.answerLength, 64u) << "the bulk IN packet size";
        FreeDeviceCapsRecords(&caps);
    }
}

TEST_F(CapabilityViews, TheModuleCaptureIdFollowsTheModulesPresence) {
    BASIC_DEVICE_CAPS caps = recordOf(29, 0xB371);
    ASSERT_NE(caps.btModuleCaps, nullptr);
    // The flag is toggled on the local record, and the capture id follows it: the module's answer
    // id while it is set, zero while it is clear.
    caps.btDisplayModule = 1;
    EXPECT_EQ(ReaderConfigurationFromCaps(caps).moduleCaptureId, ULONG(caps.btModuleCaps->answerId));
    EXPECT_NE(ReaderConfigurationFromCaps(caps).moduleCaptureId, 0u);
    caps.btDisplayModule = 0;
    EXPECT_EQ(ReaderConfigurationFromCaps(caps).moduleCaptureId, 0u);
    FreeDeviceCapsRecords(&caps);
}

TEST_F(CapabilityViews, ARecordWithoutItsSubRecordsReadsAsZeros) {
    BASIC_DEVICE_CAPS caps = recordOf(6, 0xB663);
    // The views are read after the free, from a record whose sub-records are gone.
    FreeDeviceCapsRecords(&caps);
    const TRANSPORT_CAPABILITIES t = TransportCapabilitiesFromCaps(caps);
    const COMMAND_CAPABILITIES c = CommandCapabilitiesFromCaps(caps);
    EXPECT_FALSE(t.hasExtendedRecord);
    EXPECT_FALSE(t.unlockHandshake);
    EXPECT_EQ(t.vendorAccessWidth, 0u);
    EXPECT_FALSE(c.blVersionViaStream);
    EXPECT_EQ(c.echoPayloadLength, 0u);
    EXPECT_FALSE(ReaderConfigurationFromCaps(caps).captureEnabled);
}

}  // namespace
